#include "import_graph/import_graph.h"

namespace quorvel::import_graph {
std::vector<std::string> file_to_modules(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (parts.empty()) return {};
  // The extension goes as a file name's extension would: a leading dot alone is no extension.
  std::string& last = parts.back();
  if (auto dot = last.rfind('.'); dot != std::string::npos && dot != 0) last.erase(dot);
  if (last == "__init__") parts.pop_back();

  std::vector<std::string> names;
  std::string joined;
  for (const auto& part : parts) {
    if (!joined.empty()) joined += '.';
    joined += part;
    names.push_back(joined);
  }
  return {names.rbegin(), names.rend()};
}

}  // namespace quorvel::import_graph
