/*
 * Keeps a list of file names in name_replacers.json beside the cache file. read_name_replacers
 * gives the strings of the record's JSON array, and gives nothing when the record is missing,
 * unreadable or not an array. write_name_replacers merges one run's view into the record: `read`
 * is what the caller saw before and `files` what it wants now.
 */
#include "cache/name_replacers.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "cache/atomic_write.h"
#include "cache/dir_lock.h"
#include "cache/timing_cache.h"
#include "json/value.h"
#include "json/writer.h"
#include "process/fd.h"

namespace quorvel::cache {

std::filesystem::path name_replacers_path(const std::filesystem::path& root) {
  return cache_file_path(root).parent_path() / "name_replacers.json";
}

namespace {
// The record's text, when it is a file that can be read. Not blocking: a pipe put where it belongs
// must not hold the run at its start, and whatever else stands there is no record.
std::optional<std::string> record_text(const std::filesystem::path& path) {
  process::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  // The check is made on the opened descriptor. Anything that is not a regular file counts as no
  // record.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    auto n = process::read_some(fd.get(), buffer, sizeof buffer);
    // A failed read gives no text at all, never a partial one.
    if (!n) return std::nullopt;
    if (*n == 0) return text;
    text.append(buffer, *n);
  }
}
}  // namespace

std::vector<std::string> read_name_replacers(const std::filesystem::path& root) {
  const std::optional<std::string> text = record_text(name_replacers_path(root));
  if (!text) return {};
  auto parsed = json::parse_json(*text);
  std::vector<std::string> files;
  if (!parsed || !parsed->is_array()) return files;
  for (const json::JsonValue& item : parsed->items)
    if (item.is_string()) files.push_back(item.string);
  return files;
}

bool write_name_replacers(const std::filesystem::path& root, const std::vector<std::string>& read,
                          const std::vector<std::string>& files) {
  const std::filesystem::path path = name_replacers_path(root);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return false;
  // Under the lock the record is read afresh, so names added by others since `read` was taken are
  // kept rather than overwritten.
  const CacheDirLock lock(path.parent_path());
  std::vector<std::string> now = read_name_replacers(root);
  auto holds = [](const std::vector<std::string>& list, const std::string& file) {
    return std::find(list.begin(), list.end(), file) != list.end();
  };
  // Say read={a,b}, files={b,c} and the record now holds {a,b,d}. Then a is dropped, d stays and c
  // is appended, giving {b,d,c}.
  std::erase_if(now, [&](const std::string& file) { return holds(read, file) && !holds(files, file); });
  for (const std::string& file : files)
    if (!holds(read, file) && !holds(now, file)) now.push_back(file);
  // An empty list removes the file. Removing a file that is already gone is no error.
  if (now.empty()) {
    std::filesystem::remove(path, ec);
    return !ec;
  }
  std::string text;
  json::JsonWriter out(text);
  out.begin_array();
  for (const std::string& file : now) out.string(file);
  out.end_array();
  text += '\n';
  return write_file_atomically(path, text);
}

}  // namespace quorvel::cache
