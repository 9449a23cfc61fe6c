#include "util/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quorvel::util {
namespace {

void write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void write_stdout(std::string_view text) {
  std::fflush(stdout);
  write_fd(STDOUT_FILENO, text);
}

void write_stderr(std::string_view text) {
  std::fflush(stderr);
  write_fd(STDERR_FILENO, text);
}

}  // namespace quorvel::util
