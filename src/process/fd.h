#pragma once
// Owned file descriptors and close-on-exec pipes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.h"

namespace quorvel::process {

/// A descriptor's number and the file it named when it was taken. Code in this process (a test
/// run here) may close the descriptor and the number be handed to another file: whoever holds
/// the number looks before each use that it still names that file, and leaves another alone.
class NamedFd {
 public:
  NamedFd() = default;
  /// Takes note of the file `fd` names now (none, for a descriptor that is not open).
  explicit NamedFd(int fd) noexcept;

  int get() const noexcept { return fd_; }
  /// Whether the descriptor still names the file it named when taken (false once it was closed
  /// under its holder, or its number names another file).
  bool names_its_file() const noexcept;

 private:
  int fd_ = -1;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

/// Owns one file descriptor and closes it when dropped. It remembers the file the descriptor
/// named when it was taken (see NamedFd): one closed under it is not closed, nor written to, in
/// its name.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, NamedFd())) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_.get(); }
  bool valid() const noexcept { return fd_.get() >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  /// The number with the file it names, for another thread that must look before it uses it;
  /// it stays this owner's, who may close it meanwhile.
  const NamedFd& named() const noexcept { return fd_; }
  /// Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd_, NamedFd()).get(); }
  /// Whether the descriptor still names the file it named when taken.
  bool names_its_file() const noexcept { return fd_.names_its_file(); }
  /// Closes the descriptor held, if any (parent-only no more).
  void reset() noexcept;

 private:
  NamedFd fd_;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

/// Creates a pipe whose both ends are close-on-exec and numbered 3 or above, so that no
/// other child ever inherits them and they never alias a standard stream, and parent-only
/// (below); errno on failure. A fork on another thread waits until both ends are marked, so
/// that no child is made between the pipe's creation and its marking.
Result<Pipe, int> make_pipe();

/// Makes `fd` parent-only: a child forked from this process without exec (by a test's code, in
/// the run's own process) lets go of it, as exec would. A child that held the run's pipes to its
/// workers would keep each worker from reading the end of its input, and the run waiting for
/// them, for as long as it lived. In the child the descriptor is pointed at the null device, so
/// that its number stays taken; one that no longer names what it named here (the test closed it
/// and opened a file of its own under its number) is left alone. Async-signal-safe in the child.
/// UniqueFd::reset takes the descriptor off and closes it as one step for a fork. Does nothing for a standard stream,
/// a descriptor that is not open, or when the table of such descriptors is full.
void make_parent_only(int fd);

/// Writes up to `size` bytes once (retrying on EINTR) and returns how many were written, or
/// the errno value. A reader that has gone away gives EPIPE, never a SIGPIPE for the host.
Result<std::size_t, int> write_some(int fd, const char* data, std::size_t size);

/// Writes all of `bytes`, retrying on EINTR and after short writes; false on failure, with
/// errno telling why. Plain write(2) calls only, so the caller decides what SIGPIPE does.
bool write_all(int fd, std::string_view bytes);

/// Sends all of `bytes` on a connected Unix socket, with `fds` attached to the first byte;
/// the errno value on failure. Never raises SIGPIPE.
Result<Ok, int> send_with_fds(int socket, std::string_view bytes, std::span<const int> fds);

/// Reads up to `size` bytes once (retrying on EINTR); 0 means end of stream.
Result<std::size_t, int> read_some(int fd, char* data, std::size_t size);

/// The system's text for an errno value.
std::string os_error_text(int code);

}  // namespace quorvel::process
