/*
 * Turns terminal bytes into keys. Decoder keeps undecoded bytes in buf_ between calls; decode
 * consumes from the front, stops at an incomplete sequence unless at a pause, then erases what it
 * consumed. InputReader polls the descriptor, reads up to 4096 bytes, feeds them to its decoder
 * and queues the resulting keys. next() hands those keys out one at a time, and when bytes are
 * left pending it waits esc_wait_ms_ more before flushing.
 */
#include "inspect/term/input.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <utf8proc.h>

namespace quorvel::inspect::term {
namespace {

// A paste starts with ESC [ 200 ~, which decode recognises among CSI sequences.
constexpr std::string_view kPasteEnd = "\x1b[201~";

// Length from the UTF-8 lead byte; a continuation or invalid lead counts as 1, so 0xE2 gives 3 and
// 0x9F gives 1.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

std::optional<KeyCode> arrow(char final) {
  switch (final) {
    case 'A': return KeyCode::Up;
    case 'B': return KeyCode::Down;
    case 'C': return KeyCode::Right;
    case 'D': return KeyCode::Left;
    default: return std::nullopt;
  }
}

}  // namespace

std::vector<Key> Decoder::feed(std::string_view bytes) {
  buf_.append(bytes);
  return decode(false);
}

std::vector<Key> Decoder::flush() { return decode(true); }

std::vector<Key> Decoder::decode(bool at_pause) {
  std::vector<Key> keys;
  std::size_t i = 0;
  const std::size_t n = buf_.size();
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(buf_[k]); };
  while (i < n) {
    if (in_paste_) {
      // With 10 bytes left, keep is min(10, 5) = 5, enough for the prefix ESC [ 2 0 1; at a pause
      // nothing is kept.
      auto end = buf_.find(kPasteEnd, i);
      if (end == std::string::npos) {
        // Keep a tail that may be the start of the end marker.
        std::size_t keep = std::min(n - i, kPasteEnd.size() - 1);
        i = n - keep;
        if (at_pause) i = n;
        break;
      }
      i = end + kPasteEnd.size();
      in_paste_ = false;
      continue;
    }
    unsigned char c = b(i);
    if (c == 0x1b) {
      // A trailing ESC may begin a sequence, so it waits unless the input has paused.
      if (i + 1 >= n) {
        if (!at_pause) break;
        keys.push_back(Key::of(KeyCode::Esc));
        ++i;
        continue;
      }
      unsigned char k = b(i + 1);
      if (k == '[') {
        // X10 mouse report: ESC [ M and three raw bytes.
        if (i + 2 < n && b(i + 2) == 'M') {
          // ESC [ M plus three bytes is six in all; an incomplete report is dropped at a pause.
          if (i + 6 > n) {
            if (!at_pause) break;
            i = n;
            continue;
          }
          i += 6;
          continue;
        }
        std::size_t j = i + 2;
        while (j < n && !(b(j) >= 0x40 && b(j) <= 0x7E)) ++j;
        if (j >= n) {
          if (!at_pause) break;
          i = n;  // an unfinished sequence is dropped whole
          continue;
        }
        std::string_view params(buf_.data() + i + 2, j - i - 2);
        char final = static_cast<char>(b(j));
        i = j + 1;
        if (final == '~' && params == "200") {
          in_paste_ = true;
          continue;
        }
        // An arrow is accepted with any parameters not containing '<', so ESC [ 1 ; 5 A is a plain
        // Up and its modifier is not kept.
        if (auto a = arrow(final); a && (params.empty() || params.find('<') == std::string_view::npos)) {
          Key key = Key::of(*a);
          keys.push_back(key);
        }
        continue;  // mouse, focus and everything unknown: swallowed
      }
      if (k == 'O') {
        if (i + 2 >= n) {
          if (!at_pause) break;
          i = n;
          continue;
        }
        // SS3 is always three bytes; a third byte that is not an arrow is consumed without a key.
        if (auto a = arrow(static_cast<char>(b(i + 2)))) keys.push_back(Key::of(*a));
        i += 3;
        continue;
      }
      if (k == 0x1b) {  // ESC ESC: the first one is a key of its own
        keys.push_back(Key::of(KeyCode::Esc));
        ++i;
        continue;
      }
      // Alt plus a key: the key, marked.
      std::size_t len = utf8_length(k);
      if (i + 1 + len > n) {
        if (!at_pause) break;
        i = n;
        continue;
      }
      std::string saved = buf_.substr(i + 1, len);
      Decoder inner;
      // A fresh decoder maps the one character, so Alt with Enter, Tab or a Ctrl letter keeps its
      // code and gains alt.
      auto inner_keys = inner.feed(saved);
      for (auto key : inner_keys) {
        key.alt = true;
        keys.push_back(key);
      }
      i += 1 + len;
      continue;
    }
    if (c == '\r' || c == '\n') {
      keys.push_back(Key::of(KeyCode::Enter));
      ++i;
    } else if (c == '\t') {
      keys.push_back(Key::of(KeyCode::Tab));
      ++i;
    } else if (c == 0x7f || c == 0x08) {
      keys.push_back(Key::of(KeyCode::Backspace));
      ++i;
    } else if (c >= 0x01 && c <= 0x1a) {
      keys.push_back(Key::control(static_cast<char>('a' + c - 1)));
      ++i;
    } else if (c < 0x20) {
      ++i;  // other control bytes mean nothing here
    } else {
      std::size_t len = utf8_length(c);
      if (i + len > n) {
        if (!at_pause) break;
        i = n;
        continue;
      }
      utf8proc_int32_t cp = 0;
      auto got = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(buf_.data() + i),
                                  static_cast<utf8proc_ssize_t>(len), &cp);
      // A sequence that utf8proc rejects is consumed whole without producing a key.
      if (got > 0) keys.push_back(Key::character(static_cast<char32_t>(cp)));
      i += len;
    }
  }
  // Only consumed bytes go, so pending() reports exactly what awaits completion.
  buf_.erase(0, i);
  return keys;
}

Result<bool> InputReader::read_some(int ms) {
  struct pollfd p {
    fd_, POLLIN, 0
  };
  int r;
  do {
    r = ::poll(&p, 1, ms);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(std::string("cannot poll the terminal: ") + strerror(errno));
  if (r == 0) return false;
  // A hang-up alone is left to read, which then returns 0 and fails below.
  if (p.revents & (POLLERR | POLLNVAL)) return fail(std::string("terminal input failed"));
  char bytes[4096];
  // A read cut short by a signal (the resume after a stop, whose input the shell may have
  // taken meanwhile) comes back to the caller, which draws before it waits again.
  ssize_t got = ::read(fd_, bytes, sizeof bytes);
  if (got < 0 && errno == EINTR) return false;
  if (got < 0) return fail(std::string("cannot read the terminal: ") + strerror(errno));
  if (got == 0) return fail(std::string("the terminal closed its input"));
  for (auto& k : decoder_.feed(std::string_view(bytes, static_cast<std::size_t>(got)))) queue_.push_back(k);
  return true;
}

Result<std::optional<Key>> InputReader::next(std::chrono::milliseconds timeout) {
  // Keys from one read are handed out across several calls without touching the descriptor.
  if (queue_.empty()) {
    auto got = read_some(static_cast<int>(timeout.count()));
    if (!got) return fail(std::move(got).error());
    // A sequence split across reads: give its rest a moment before deciding.
    while (queue_.empty() && decoder_.pending()) {
      auto more = read_some(esc_wait_ms_);
      if (!more) return fail(std::move(more).error());
      // Nothing came within esc_wait_ms_, so flush turns a lone ESC into Esc and drops other
      // fragments.
      if (!*more) {
        for (auto& k : decoder_.flush()) queue_.push_back(k);
        break;
      }
    }
  }
  // A timeout with no key is an empty optional, not an error.
  if (queue_.empty()) return std::optional<Key>{};
  Key k = queue_.front();
  queue_.pop_front();
  return std::optional<Key>{k};
}

}  // namespace quorvel::inspect::term
