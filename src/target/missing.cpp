#include "target/missing.h"

#include <fmt/format.h>

namespace quorvel::target {

std::vector<std::filesystem::path> missing_paths(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::filesystem::path> missing;
  for (const auto& p : paths) {
    std::error_code ec;
    auto status = std::filesystem::status(p, ec);
    if (ec || status.type() == std::filesystem::file_type::not_found) missing.push_back(p);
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

}  // namespace quorvel::target
