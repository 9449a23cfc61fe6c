#include "process/pipe_io.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace quorvel::process {

BufferedWriter::BufferedWriter(UniqueFd fd, std::size_t capacity) : fd_(std::move(fd)), capacity_(capacity) {
  buf_.reserve(capacity_);
}

BufferedWriter& BufferedWriter::operator=(BufferedWriter&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = std::move(other.fd_);
    buf_ = std::move(other.buf_);
    capacity_ = other.capacity_;
  }
  return *this;
}

BufferedWriter::~BufferedWriter() { (void)close(); }

Result<Ok> BufferedWriter::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Never into another file that took the number of a pipe closed under this writer, also
    // after a short write: a write waiting on a full pipe lets test code here run meanwhile.
    if (!fd_.names_its_file()) return fail(std::string("the pipe was closed under the writer"));
    auto n = write_some(fd_.get(), bytes.data(), bytes.size());
    if (!n) return fail(os_error_text(n.error()));
    bytes.remove_prefix(*n);
  }
  return Ok{};
}

Result<Ok> BufferedWriter::write(std::string_view bytes) {
  if (!fd_) return fail(std::string("the pipe is closed"));
  if (buf_.size() + bytes.size() > capacity_) {
    auto flushed = flush();
    if (!flushed) return flushed;
  }
  // What cannot fit in an empty buffer goes straight to the pipe.
  if (bytes.size() >= capacity_) return send(bytes);
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  return Ok{};
}

Result<Ok> BufferedWriter::flush() {
  if (!fd_) return buf_.empty() ? Result<Ok>(Ok{}) : fail(std::string("the pipe is closed"));
  auto sent = send(std::string_view(buf_.data(), buf_.size()));
  // Bytes are dropped after a failed send too: the pipe is broken and retrying cannot help.
  buf_.clear();
  return sent;
}

Result<Ok> BufferedWriter::close() {
  if (!fd_) return Ok{};
  auto flushed = flush();
  fd_.reset();
  return flushed;
}

BufferedReader::BufferedReader(UniqueFd fd, std::size_t capacity) : fd_(std::move(fd)), buf_(capacity) {}

Result<Ok> BufferedReader::wait_readable() {
  for (;;) {
    if (!fd_.names_its_file()) return fail(std::string("the pipe was closed under the reader"));
    pollfd p{fd_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, kReaderLookEveryMs);
    if (ready < 0 && errno != EINTR) return fail(os_error_text(errno));
    // Readable, or closed meanwhile (POLLNVAL): the look above, once more, tells which.
    if (ready > 0 && fd_.names_its_file()) return Ok{};
  }
}

Result<std::string_view> BufferedReader::fill() {
  if (pos_ == end_) {
    pos_ = end_ = 0;
    if (auto ready = wait_readable(); !ready) return fail(std::move(ready).error());
    auto n = read_some(fd_.get(), buf_.data(), buf_.size());
    if (!n) return fail(os_error_text(n.error()));
    end_ = *n;
  }
  return std::string_view(buf_.data() + pos_, end_ - pos_);
}

void BufferedReader::consume(std::size_t n) { pos_ = std::min(end_, pos_ + n); }

}  // namespace quorvel::process
