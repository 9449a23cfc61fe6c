#include "cache/environ_key.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "process/fd.h"
#include "util/output.h"

namespace quorvel::cache {

namespace fs = std::filesystem;

namespace {

std::string reason(int error) { return std::generic_category().message(error); }

/// Whether what `st` describes is the user's own and nobody else may change (nor, for the key
/// itself, read) it: the key is only as secret as its file, and only as sound as the directory
/// that holds it, where someone else could otherwise put a key of their choosing.
std::optional<std::string> unsafe(const struct stat& st, bool key) {
  if (st.st_uid != ::geteuid()) return std::string("it belongs to another user");
  if (key && (st.st_mode & 077) != 0) return fmt::format("others may read or change it (mode {:o})", st.st_mode & 0777);
  if (!key && (st.st_mode & 022) != 0) return fmt::format("others may change it (mode {:o})", st.st_mode & 0777);
  return std::nullopt;
}

/// Makes `dir` and its missing parents, each of mode 0700, as the base directory of a user's
/// cache is made.
std::optional<std::string> make_directories(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) return std::nullopt;
  if (errno != ENOENT) return fmt::format("{}: {}", dir.string(), reason(errno));
  if (dir.has_relative_path() && dir.parent_path() != dir)
    if (auto failed = make_directories(dir.parent_path())) return failed;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fmt::format("{}: {}", dir.string(), reason(errno));
  return std::nullopt;
}

/// Reads the key from an open file, refusing one that is not a plain file of the user's, private
/// and of the key's size.
Result<EnvironKey> read_key(const process::UniqueFd& fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(reason(errno));
  if (!S_ISREG(st.st_mode)) return fail(std::string("it is not a regular file"));
  if (auto why = unsafe(st, true)) return fail(std::move(*why));
  if (st.st_size != static_cast<off_t>(kEnvironKeySize))
    return fail(fmt::format("it holds {} bytes, not {}", st.st_size, kEnvironKeySize));
  EnvironKey key{};
  std::size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(reason(errno));
    if (n == 0) return fail(fmt::format("it holds {} bytes, not {}", got, kEnvironKeySize));
    got += static_cast<std::size_t>(n);
  }
  return key;
}

/// Puts a new key at `path` unless one is there already: written whole under a name of its own,
/// then linked into place, so that a run never reads half a key and of two runs making one at
/// once both use the one that won.
std::optional<std::string> make_key(const fs::path& path) {
  EnvironKey key{};
  for (std::size_t got = 0; got < key.size();) {
    const ssize_t n = ::getrandom(key.data() + got, key.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fmt::format("no random bytes: {}", reason(errno));
    got += static_cast<std::size_t>(n);
  }
  std::string temp = path.string() + ".XXXXXX";
  // mkstemp makes the file with mode 0600 and O_EXCL.
  process::UniqueFd fd(::mkstemp(temp.data()));
  if (!fd) return fmt::format("{}: {}", temp, reason(errno));
  std::optional<std::string> failed;
  std::size_t put = 0;
  while (!failed && put < key.size()) {
    const ssize_t n = ::write(fd.get(), key.data() + put, key.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = fmt::format("{}: {}", temp, reason(errno));
    else put += static_cast<std::size_t>(n);
  }
  if (!failed && ::fsync(fd.get()) != 0) failed = fmt::format("{}: {}", temp, reason(errno));
  if (!failed && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST)
    failed = fmt::format("{}: {}", path.string(), reason(errno));
  ::unlink(temp.c_str());
  return failed;
}

}  // namespace

std::optional<fs::path> environ_key_path() {
  // A relative $XDG_CACHE_HOME is to be ignored, as the base directory convention says.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/')
    return fs::path(xdg) / "quorvel" / "environ.key";
  fs::path home;
  if (const char* env = std::getenv("HOME"); env != nullptr && env[0] == '/') {
    home = env;
  } else {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
      home = found->pw_dir;
  }
  if (home.empty()) return std::nullopt;
  return home / ".cache" / "quorvel" / "environ.key";
}

Result<EnvironKey> load_or_make_environ_key(const fs::path& path) {
  const fs::path dir = path.parent_path();
  if (auto failed = make_directories(dir)) return fail(std::move(*failed));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(fmt::format("{}: {}", dir.string(), reason(errno)));
  if (S_ISLNK(st.st_mode)) return fail(fmt::format("{}: it is a symbolic link", dir.string()));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{}: it is not a directory", dir.string()));
  if (auto why = unsafe(st, false)) return fail(fmt::format("{}: {}", dir.string(), *why));
  for (int attempt = 0; attempt < 2; ++attempt) {
    // O_NOFOLLOW: a key that is a link may point at anything, another user's file among them.
    process::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd) {
      auto key = read_key(fd);
      if (!key) return fail(fmt::format("{}: {}", path.string(), key.error().message));
      return key;
    }
    if (errno == ELOOP) return fail(fmt::format("{}: it is a symbolic link", path.string()));
    if (errno != ENOENT || attempt > 0) return fail(fmt::format("{}: {}", path.string(), reason(errno)));
    if (auto failed = make_key(path)) return fail(std::move(*failed));
  }
  return fail(fmt::format("{}: {}", path.string(), reason(ENOENT)));
}

std::uint64_t environ_digest(const EnvironKey& key, std::string_view name, std::string_view value) {
  std::string message;
  message.reserve(name.size() + 1 + value.size());
  message.append(name);
  // No name holds a NUL: the pair reads back one way only.
  message.push_back('\0');
  message.append(value);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (::HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length) == nullptr ||
      length < 8)
    return 0;
  std::uint64_t out = 0;
  for (int i = 0; i < 8; ++i) out = (out << 8) | mac[i];
  return out;
}

namespace {

std::once_flag g_key_once;
// Set once, under the flag, before any reader uses it.
std::optional<EnvironKey> g_key;

}  // namespace

const EnvironKey* user_environ_key() {
  std::call_once(g_key_once, [] {
    const auto path = environ_key_path();
    if (!path) {
      util::write_stderr(
          "warning: no home directory to keep the timing cache's key in: test modules whose import reads "
          "environment variables are imported on every run\n");
      return;
    }
    auto key = load_or_make_environ_key(*path);
    if (key) {
      g_key = *key;
      return;
    }
    util::write_stderr(fmt::format(
        "warning: the timing cache's key is not used ({}): test modules whose import reads environment variables "
        "are imported on every run\n",
        key.error().message));
  });
  return g_key ? &*g_key : nullptr;
}

std::optional<std::uint64_t> user_environ_digest(std::string_view name, std::string_view value) {
  const EnvironKey* key = user_environ_key();
  if (key == nullptr) return std::nullopt;
  // A warm run checks the same few variables for many entries: each HMAC is made once.
  static std::mutex mutex;
  static std::unordered_map<std::string, std::uint64_t> made;
  std::string at;
  at.reserve(name.size() + 1 + value.size());
  at.append(name).push_back('\0');
  at.append(value);
  const std::lock_guard lock(mutex);
  auto [it, added] = made.try_emplace(std::move(at), 0);
  if (added) it->second = environ_digest(*key, name, value);
  return it->second;
}

}  // namespace quorvel::cache
