#pragma once
// Keys from the terminal: a decoder from bytes to key events (UTF-8, Ctrl letters, CSI and SS3
// arrows; mouse, paste and focus reports are swallowed whole, unknown sequences dropped whole)
// and a reader that waits on the terminal with a time limit.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quorvel::inspect::term {

enum class KeyCode : std::uint8_t { Char, Backspace, Enter, Left, Right, Up, Down, Tab, Esc };

struct Key {
  KeyCode code = KeyCode::Char;
  /// The character of a Char key.
  char32_t ch = 0;
  bool ctrl = false;
  bool alt = false;

  static Key character(char32_t c) { return Key{KeyCode::Char, c, false, false}; }
  static Key of(KeyCode code) { return Key{code, 0, false, false}; }
  static Key control(char c) { return Key{KeyCode::Char, static_cast<char32_t>(c), true, false}; }
  friend bool operator==(const Key&, const Key&) = default;
};

/// Bytes in, keys out. Input may stop anywhere: an unfinished sequence waits for more bytes.
class Decoder {
 public:
  /// Appends bytes and returns the keys they complete.
  std::vector<Key> feed(std::string_view bytes);
  /// Ends a pause in the input: a lone ESC becomes the Esc key, any other unfinished
  /// sequence is dropped.
  std::vector<Key> flush();
  /// True while bytes wait for the rest of a sequence.
  bool pending() const { return !buf_.empty(); }

 private:
  std::vector<Key> decode(bool at_pause);
  std::string buf_;
  /// Inside a bracketed paste: everything is swallowed until its end marker.
  bool in_paste_ = false;
};

class InputReader {
 public:
  /// `esc_wait` is how long a lone ESC waits for the rest of a split sequence before it counts
  /// as the Esc key.
  explicit InputReader(int fd, std::chrono::milliseconds esc_wait = std::chrono::milliseconds(25))
      : fd_(fd), esc_wait_ms_(static_cast<int>(esc_wait.count())) {}
  /// The next key, waiting at most `timeout` for one; none when the time passed. End of
  /// input or a read error is an error: the terminal is gone.
  Result<std::optional<Key>> next(std::chrono::milliseconds timeout);

 private:
  /// Waits up to `ms` for bytes and decodes them; false when none came.
  Result<bool> read_some(int ms);
  int fd_;
  int esc_wait_ms_;
  Decoder decoder_;
  std::deque<Key> queue_;
};

}  // namespace quorvel::inspect::term
