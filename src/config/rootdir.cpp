#include "config/rootdir.h"

#include <fstream>
#include <iterator>
#include <string>

#include "config/pyproject.h"
#include "util/toml.h"
#include "util/toml_parse.h"
#include "util/utf8.h"

namespace quorvel::config {

std::filesystem::path find_rootdir(const std::optional<std::filesystem::path>& start_arg) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path start = start_arg ? *start_arg : fs::path(".");
  if (fs::is_regular_file(start, ec)) {
    start = start.parent_path();
    if (start.empty()) start = ".";
  }
  fs::path canonical = fs::canonical(start, ec);
  if (!ec && util::is_valid_utf8(canonical.native())) start = canonical;
  // Deeper than the limit on path length nothing resolves: the markers are looked for above the
  // absolute path, as for any other start.
  else if (ec == std::errc::filename_too_long) start = fs::absolute(start, ec).lexically_normal();

  for (fs::path dir = start;;) {
    if (holds_root_marker(dir)) return dir.empty() ? "." : dir;
    if (dir.empty()) break;
    fs::path parent = dir.parent_path();
    // The last ancestor of a relative path is the current directory ("").
    if (parent == dir) break;
    if (!dir.has_relative_path() && dir.has_root_directory()) break;
    dir = parent;
  }
  return start;
}

bool holds_root_marker(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  static constexpr const char* kMarkers[] = {"pyproject.toml", "setup.cfg", "tox.ini"};
  for (const char* marker : kMarkers) {
    std::error_code probe;
    // Any entry counts, also a directory or a link to an existing target; only its existence matters.
    if (fs::exists(fs::status(dir.empty() ? fs::path(marker) : dir / marker, probe))) return true;
  }
  return false;
}

bool has_plugins_configured(const std::filesystem::path& rootdir) {
  std::error_code ec;
  // A directory of that name opens as a stream and throws from its first read; a pipe waits for
  // a writer. Only a regular file is read.
  if (!std::filesystem::is_regular_file(rootdir / "pyproject.toml", ec)) return false;
  try {
    std::ifstream in(rootdir / "pyproject.toml", std::ios::binary);
    if (!in) return false;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!util::is_valid_utf8(text)) return false;
    auto doc = util::parse_toml(text, nullptr);
    if (!doc) return false;
    auto plugins = (*doc)["tool"]["quorvel"]["plugins"].as_array();
    return plugins && !plugins->empty();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace quorvel::config
