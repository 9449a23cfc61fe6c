#include "reporter/report_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "cache/atomic_write.h"
#include "types/usage_error.h"
#include "util/output.h"

namespace quorvel::reporter {
namespace {

Result<Ok> write_through(const std::filesystem::path& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return fail(std::string(std::strerror(errno)));
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  int write_errno = errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    write_errno = errno;
  }
  if (!ok) return fail(std::string(std::strerror(write_errno)));
  return Ok{};
}

}  // namespace

Result<Ok> write_report_file(const std::filesystem::path& path, std::string_view bytes) {
  namespace fs = std::filesystem;
  // A device or a pipe (--json /dev/stdout) cannot be replaced by a rename: it is written to.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return write_through(path, bytes);
  // A failed write must leave the previous report whole, so the new one is renamed into place;
  // a link to the report stays a link, its target is what gets replaced.
  fs::path target = path;
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    fs::path resolved = fs::canonical(path, ec);
    if (!ec) target = std::move(resolved);
  }
  if (cache::write_file_atomically(target, bytes)) return Ok{};
  const int cause = errno;
  // A writable report in a directory that takes no new files can only be written in place.
  if (cause == EACCES && ::access(target.c_str(), W_OK) == 0) return write_through(target, bytes);
  return fail(std::string(std::strerror(cause)));
}

Result<Ok> prepare_report_file(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  if (path.empty()) return fail(std::string(std::strerror(ENOENT)));
  // "reports/" names a directory: nothing is made for it.
  if (!path.has_filename()) return fail(std::string(std::strerror(EISDIR)));
  fs::path dir = path.parent_path();
  std::error_code ec;
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(std::string(std::strerror(errno)));
    // A dangling link names a file that would be made; the write goes through it.
    if (::access((dir.empty() ? fs::path(".") : dir).c_str(), W_OK | X_OK) != 0)
      return fail(std::string(std::strerror(errno)));
    return Ok{};
  }
  if (S_ISDIR(st.st_mode)) return fail(std::string(std::strerror(EISDIR)));
  if (!S_ISREG(st.st_mode)) return Ok{};
  // Replaced through a new file beside it, or written in place when the directory takes none.
  if (::access((dir.empty() ? fs::path(".") : dir).c_str(), W_OK | X_OK) == 0 || ::access(path.c_str(), W_OK) == 0)
    return Ok{};
  return fail(std::string(std::strerror(EACCES)));
}

types::ExitCode save_report(const std::filesystem::path& path, std::string_view doc, std::string_view kind) {
  auto written = write_report_file(path, doc);
  if (!written)
    return types::usage_error(
        fmt::format("failed to write {} to {}: {}", kind, path.string(), written.error().message));
  return types::exit_code::kNoOpinion;
}

}  // namespace quorvel::reporter
