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
  /// The pipe's descriptor, -1 once closed; it stays this writer's.
  int fd() const noexcept { return fd_.get(); }

 private:
  Result<Ok> send(std::string_view bytes);

  UniqueFd fd_;
  /// Bytes accepted but not yet sent; never grows beyond the capacity given.
  std::vector<char> buf_;
  std::size_t capacity_;
};

/// Reads a pipe in chunks of a fixed size, in the manner of fill-then-consume.
class BufferedReader {
 public:
  BufferedReader(UniqueFd fd, std::size_t capacity);

  /// The bytes buffered, reading once more when none are; empty at end of stream.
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
