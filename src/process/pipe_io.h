#pragma once
// Buffered reading and writing over an owned pipe end.

#include <cstddef>
#include <string_view>
#include <vector>

#include "process/fd.h"
#include "util/result.h"

namespace quorvel::process {

/// Collects writes in a fixed buffer and sends them when it fills or on flush. Dropping it
/// flushes what is left (failure ignored) and closes the pipe.
class BufferedWriter {
 public:
  BufferedWriter(UniqueFd fd, std::size_t capacity);
  BufferedWriter(BufferedWriter&&) noexcept = default;
  BufferedWriter& operator=(BufferedWriter&& other) noexcept;
  ~BufferedWriter();

  /// Appends bytes, sending the buffer to the pipe whenever it is full.
  Result<Ok> write(std::string_view bytes);
  /// Sends everything buffered.
  Result<Ok> flush();
  /// Flushes, then closes the pipe whatever the flush gave.
  Result<Ok> close();
  /// The pipe's descriptor with the file it names (none once closed); it stays this writer's.
  const NamedFd& fd() const noexcept { return fd_.named(); }

 private:
  Result<Ok> send(std::string_view bytes);

  UniqueFd fd_;
  /// Bytes accepted but not yet sent; never grows beyond the capacity given.
  std::vector<char> buf_;
  std::size_t capacity_;
};

/// How often a reader waiting for its pipe looks that the descriptor still names it.
inline constexpr int kReaderLookEveryMs = 100;

/// Reads a pipe in chunks of a fixed size, in the manner of fill-then-consume. It reads only
/// while its descriptor names the pipe it was given: code in this process may close the pipe and
/// the number go to another file, whose bytes are not this reader's, and on which a read could
/// block for ever.
class BufferedReader {
 public:
  BufferedReader(UniqueFd fd, std::size_t capacity);

  /// Waits until the pipe has bytes or its end to read, looking every kReaderLookEveryMs that the
  /// descriptor still names it; an error once it does not.
  Result<Ok> wait_readable();
  /// The bytes buffered, reading once more when none are (after wait_readable); empty at end of
  /// stream.
  Result<std::string_view> fill();
  /// Marks the first n buffered bytes as used.
  void consume(std::size_t n);

 private:
  UniqueFd fd_;
  std::vector<char> buf_;
  /// The unread bytes are buf_[pos_, end_).
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

}  // namespace quorvel::process
