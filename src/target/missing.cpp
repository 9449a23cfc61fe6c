#include "target/missing.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "util/long_path.h"

namespace quorvel::target {

std::vector<std::filesystem::path> missing_paths(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::filesystem::path> missing;
  for (const auto& p : paths) {
    // Step by step past the limit on path length: a deep file exists, and what cannot read it
    // says so by its name.
    struct stat st;
    if (util::stat_any_length(p.native(), st) != 0) missing.push_back(p);
  }
  return missing;
}

std::string render_missing_paths(const std::vector<std::filesystem::path>& paths) {
  std::string out = "error: no such path\n";
  for (const auto& p : paths) out += fmt::format("  {}\n", p.native());
  out += "\nA path that does not exist is a usage error, not an empty run.\n"
         "Nothing ran. See docs/user/reference/exit-codes.md.\n";
  return out;
}

std::string render_missing_testpaths(const std::vector<std::filesystem::path>& entries) {
  std::string out = "error: no such path in testpaths\n";
  for (const auto& p : entries) out += fmt::format("  {}\n", p.native());
  out += "\nEach testpaths entry is a path below the root directory, not a pattern: one that names\n"
         "nothing would collect nothing. Nothing ran. See docs/user/configuration.md.\n";
  return out;
}

}  // namespace quorvel::target
