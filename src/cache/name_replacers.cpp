#include "cache/name_replacers.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "cache/atomic_write.h"
#include "cache/timing_cache.h"
#include "json/value.h"
#include "json/writer.h"

namespace quorvel::cache {

std::filesystem::path name_replacers_path(const std::filesystem::path& root) {
  return cache_file_path(root).parent_path() / "name_replacers.json";
}

std::vector<std::string> read_name_replacers(const std::filesystem::path& root) {
  std::ifstream in(name_replacers_path(root), std::ios::binary);
  if (!in) return {};
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto parsed = json::parse_json(text);
  std::vector<std::string> files;
  if (!parsed || !parsed->is_array()) return files;
  for (const json::JsonValue& item : parsed->items)
    if (item.is_string()) files.push_back(item.string);
  return files;
}

bool write_name_replacers(const std::filesystem::path& root, const std::vector<std::string>& files) {
  const std::filesystem::path path = name_replacers_path(root);
  std::error_code ec;
  if (files.empty()) {
    std::filesystem::remove(path, ec);
    return !ec;
  }
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return false;
  std::string text;
  json::JsonWriter out(text);
  out.begin_array();
  for (const std::string& file : files) out.string(file);
  out.end_array();
  text += '\n';
  return write_file_atomically(path, text);
}

}  // namespace quorvel::cache
