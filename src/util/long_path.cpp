#include "util/long_path.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace quorvel::util {
namespace {

// Each stretch opened at once stays well below the limit.
constexpr std::size_t kStretch = PATH_MAX / 2;

bool fits(const std::string& path) { return path.size() < PATH_MAX; }

// The directory fd from which `path` minus its returned tail can be opened; the tail is under
// the stretch. -1 with errno set when a directory on the way cannot be opened.
int open_prefix(std::string_view path, std::string_view& tail) {
  int dir = ::open(path.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::size_t at = 0;
  for (;;) {
    while (at < path.size() && path[at] == '/') ++at;
    if (dir < 0 || path.size() - at < kStretch) break;
    std::size_t cut = path.rfind('/', at + kStretch);
    if (cut == std::string_view::npos || cut <= at) {
      ::close(dir);
      errno = ENAMETOOLONG;
      return -1;
    }
    std::string stretch(path.substr(at, cut - at));
    int next = ::openat(dir, stretch.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int saved = errno;
    ::close(dir);
    errno = saved;
    dir = next;
    at = cut + 1;
  }
  tail = path.substr(at);
  return dir;
}

}  // namespace

int open_any_length(const std::string& path, int flags) {
  if (fits(path)) return ::open(path.c_str(), flags);
  std::string_view tail;
  int dir = open_prefix(path, tail);
  if (dir < 0) return -1;
  int fd = ::openat(dir, std::string(tail).c_str(), flags);
  int saved = errno;
  ::close(dir);
  errno = saved;
  return fd;
}

namespace {

int stat_at(const std::string& path, struct stat& st, int flags) {
  std::string_view tail;
  int dir = open_prefix(path, tail);
  if (dir < 0) return -1;
  int done = ::fstatat(dir, std::string(tail).c_str(), &st, flags);
  int saved = errno;
  ::close(dir);
  errno = saved;
  return done;
}

}  // namespace

int lstat_any_length(const std::string& path, struct stat& st) {
  if (fits(path)) return ::lstat(path.c_str(), &st);
  return stat_at(path, st, AT_SYMLINK_NOFOLLOW);
}

int stat_any_length(const std::string& path, struct stat& st) {
  if (fits(path)) return ::stat(path.c_str(), &st);
  return stat_at(path, st, 0);
}

}  // namespace quorvel::util
