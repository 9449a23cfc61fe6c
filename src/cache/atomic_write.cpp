#include "cache/atomic_write.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "process/fd.h"

namespace quorvel::cache {

namespace {

// The room a temporary name takes beyond its base: two dots before and between, the pid (ten
// digits at most), eight hex digits and ".tmp".
constexpr std::size_t kTemporaryExtra = 1 + 1 + 10 + 1 + 8 + 4;

// The longest file name the directory takes.
std::size_t name_max(const std::filesystem::path& dir) {
  long got = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
  return got > 0 ? static_cast<std::size_t>(got) : NAME_MAX;
}

// The base of the temporary names for `base`: `base` itself while the names fit in `limit`
// bytes; else its first bytes (whole characters) and "~" with a hash of the whole, so that a
// file whose own name the file system takes gets temporaries it takes too, and two long names
// that start alike get different ones.
std::string temporary_base(std::string_view base, std::size_t limit) {
  if (base.size() + kTemporaryExtra <= limit) return std::string(base);
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (char c : base) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  constexpr std::size_t kHashPart = 1 + 8;
  std::size_t keep = limit > kTemporaryExtra + kHashPart ? limit - kTemporaryExtra - kHashPart : 0;
  keep = std::min(keep, base.size());
  // Cut before a continuation byte would split a character.
  while (keep > 0 && keep < base.size() && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
  return fmt::format("{}~{:08x}", base.substr(0, keep), hash);
}

// A temporary name of `base` as the writer below makes them: ".{base}.{pid}.{8 hex digits}.tmp".
bool is_temporary_of(std::string_view name, std::string_view base) {
  const std::string prefix = fmt::format(".{}.", base);
  constexpr std::string_view suffix = ".tmp";
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  auto dot = middle.find('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view pid = middle.substr(0, dot), rand = middle.substr(dot + 1);
  auto all_of = [](std::string_view text, auto pred) {
    for (char c : text)
      if (!pred(static_cast<unsigned char>(c))) return false;
    return true;
  };
  return all_of(pid, ::isdigit) && rand.size() == 8 && all_of(rand, ::isxdigit);
}

// Temporary files of earlier saves that never reached their rename (the process was killed)
// would pile up. Only those older than a minute go: a younger one may be a concurrent save.
void remove_stale_temporaries(const std::filesystem::path& dir, std::string_view file_name) {
  constexpr auto kStaleAfter = std::chrono::minutes(1);
  const std::string base = temporary_base(file_name, name_max(dir));
  std::error_code ec;
  const auto now = std::filesystem::file_time_type::clock::now();
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_temporary_of(name, base)) continue;
    std::error_code stat_ec;
    if (!it->is_regular_file(stat_ec) || stat_ec) continue;
    auto written = it->last_write_time(stat_ec);
    if (stat_ec || now - written < kStaleAfter) continue;
    ::unlink(it->path().c_str());
  }
}

// A write past the file-size limit (RLIMIT_FSIZE) raises SIGXFSZ, whose default action ends the
// process, without a word, before the run has said how it ended. The interpreter ignores the
// signal, but a test or a plugin may have put the default back. Held back from this thread
// while it writes, the signal leaves the write to fail with EFBIG, which the caller reports and
// survives; one raised meanwhile is taken before the thread's mask is put back.
class FileSizeSignalHeld {
 public:
  FileSizeSignalHeld() { held_ = ::pthread_sigmask(SIG_BLOCK, &signal_set(), &previous_) == 0; }
  ~FileSizeSignalHeld() {
    if (!held_) return;
    const int cause = errno;
    if (sigismember(&previous_, SIGXFSZ) == 0) {
      const timespec now{0, 0};
      while (::sigtimedwait(&signal_set(), nullptr, &now) == SIGXFSZ) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    errno = cause;
  }
  FileSizeSignalHeld(const FileSizeSignalHeld&) = delete;
  FileSizeSignalHeld& operator=(const FileSizeSignalHeld&) = delete;

 private:
  static const sigset_t& signal_set() {
    static const sigset_t set = [] {
      sigset_t s;
      sigemptyset(&s);
      sigaddset(&s, SIGXFSZ);
      return s;
    }();
    return set;
  }
  sigset_t previous_{};
  bool held_ = false;
};

// A large file is handed to the disk in stretches of this size while the rest is written, so
// that the flush before the rename finds most of it on its way already.
constexpr std::size_t kFlushStretch = std::size_t{4} << 20;

// Writes the parts in order, as many in one call as the system takes.
bool write_parts(int fd, std::span<const std::string_view> parts) {
  std::vector<struct iovec> iov;
  iov.reserve(parts.size());
  for (std::string_view part : parts)
    if (!part.empty()) iov.push_back({const_cast<char*>(part.data()), part.size()});
  std::size_t next = 0;
  std::size_t written = 0, flushed = 0;
  while (next < iov.size()) {
    // About one stretch a call.
    std::size_t count = 0, bytes = 0;
    while (next + count < iov.size() && count < IOV_MAX && (count == 0 || bytes < kFlushStretch))
      bytes += iov[next + count++].iov_len;
    const ssize_t n = ::writev(fd, iov.data() + next, static_cast<int>(count));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
    if (written - flushed >= kFlushStretch) {
      // Only a start: whether it succeeds is the flush's to tell.
      ::sync_file_range(fd, static_cast<off_t>(flushed), static_cast<off_t>(written - flushed), SYNC_FILE_RANGE_WRITE);
      flushed = written;
    }
    // Past the parts written whole, into the one written in part.
    auto left = static_cast<std::size_t>(n);
    while (next < iov.size() && left >= iov[next].iov_len) left -= iov[next++].iov_len;
    if (left > 0) {
      iov[next].iov_base = static_cast<char*>(iov[next].iov_base) + left;
      iov[next].iov_len -= left;
    }
  }
  return true;
}

// Room made ahead for a write: an unnamed file beside the target, filled with zeros by a thread
// of its own until the write takes it.
struct Preparation {
  std::filesystem::path target;
  process::UniqueFd file;
  // Last, so that it is stopped and joined before the file goes.
  std::jthread filling;
};

struct Prepared {
  std::mutex mutex;
  std::optional<Preparation> slot;
};

Prepared& prepared() {
  static Prepared instance;
  return instance;
}

// The file of the preparation for `path`, its filling stopped where it had got to; an invalid
// descriptor when there is none.
process::UniqueFd take_prepared(const std::filesystem::path& path) {
  std::optional<Preparation> taken;
  {
    Prepared& all = prepared();
    std::lock_guard lock(all.mutex);
    if (!all.slot || all.slot->target != path) return {};
    taken.swap(all.slot);
  }
  taken->filling.request_stop();
  if (taken->filling.joinable()) taken->filling.join();
  return std::move(taken->file);
}

// A temporary name beside `path`, as the stale-file sweep above recognises them.
std::filesystem::path temporary_name(const std::filesystem::path& dir, const std::string& file_name,
                                     std::random_device& entropy) {
  return dir / fmt::format(".{}.{}.{:08x}.tmp", temporary_base(file_name, name_max(dir)), static_cast<long>(::getpid()),
                           entropy());
}

// Renames the written temporary `tmp` over `path`; on failure the temporary goes, errno kept.
bool publish(const std::filesystem::path& tmp, const std::filesystem::path& path) {
  if (std::rename(tmp.c_str(), path.c_str()) == 0) {
    const std::filesystem::path dir = path.parent_path();
    remove_stale_temporaries(dir.empty() ? std::filesystem::path(".") : dir, path.filename().string());
    return true;
  }
  const int cause = errno;
  ::unlink(tmp.c_str());
  errno = cause;
  return false;
}

// Writes the parts over the prepared file, flushes it, names it and renames it over `path`.
// Empty when the file could not be written or named: the caller then writes a new one.
std::optional<bool> write_prepared(process::UniqueFd file, const std::filesystem::path& path,
                                   std::span<const std::string_view> parts) {
  std::size_t total = 0;
  for (std::string_view part : parts) total += part.size();
  const int fd = file.get();
  if (::lseek(fd, 0, SEEK_SET) != 0 || !write_parts(fd, parts) || ::ftruncate(fd, static_cast<off_t>(total)) != 0 ||
      ::fsync(fd) != 0)
    return std::nullopt;
  // An unnamed file gets a name through its descriptor's entry in /proc.
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  const std::filesystem::path dir = path.parent_path();
  std::random_device entropy;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::filesystem::path tmp = temporary_name(dir, path.filename().string(), entropy);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    file.reset();
    return publish(tmp, path);
  }
  return std::nullopt;
}

}  // namespace

bool write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  return write_file_atomically(path, std::span<const std::string_view>(&bytes, 1));
}

bool write_file_atomically(const std::filesystem::path& path, std::span<const std::string_view> parts) {
  const FileSizeSignalHeld held;
  if (process::UniqueFd room = take_prepared(path)) {
    if (auto written = write_prepared(std::move(room), path, parts)) return *written;
  }
  const std::filesystem::path dir = path.parent_path();
  const std::string base = path.filename().string();
  std::random_device entropy;
  // Two runs may save at once: each takes a name of its own, and O_EXCL refuses a clash.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::filesystem::path tmp = temporary_name(dir, base, entropy);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST || errno == EINTR) continue;
      return false;
    }
    // Flushed before the rename, so that after a power cut the name holds old or new bytes.
    bool ok = write_parts(fd, parts) && ::fsync(fd) == 0;
    int cause = errno;
    if (::close(fd) != 0 && ok) {
      ok = false;
      cause = errno;
    }
    if (ok) return publish(tmp, path);
    ::unlink(tmp.c_str());
    errno = cause;  // the caller may name the cause; the clean-up's own errno is of no interest
    return false;
  }
  return false;
}

void prepare_atomic_write(const std::filesystem::path& path, std::size_t size) {
  const std::filesystem::path dir = path.parent_path();
  // Unnamed, so that a process killed before its write leaves nothing behind.
  process::UniqueFd file(::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
  if (!file) return;
  Prepared& all = prepared();
  std::lock_guard lock(all.mutex);
  // One at a time: an earlier one nobody took is dropped by the assignment.
  all.slot.reset();
  Preparation& room = all.slot.emplace();
  room.target = path;
  room.file = std::move(file);
  try {
    room.filling = std::jthread([fd = room.file.get(), size](std::stop_token stop) {
      const FileSizeSignalHeld held;
      static const std::vector<char> zeros(std::size_t{1} << 20, '\0');
      for (std::size_t done = 0; done < size && !stop.stop_requested();) {
        const ssize_t n = ::write(fd, zeros.data(), std::min(zeros.size(), size - done));
        if (n < 0 && errno == EINTR) continue;
        // A full disk: the write finds what there is.
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: the write makes its file as it would without.
    all.slot.reset();
  }
}

void drop_prepared_writes() {
  std::optional<Preparation> dropped;
  Prepared& all = prepared();
  {
    std::lock_guard lock(all.mutex);
    dropped.swap(all.slot);
  }
  // Stopped and joined here, outside the lock, before the file is closed.
}

}  // namespace quorvel::cache
