#include "pipeline/collection/doctest_items.h"

#include <fmt/format.h>

#include <memory>

#include "doctest/scanner.h"

namespace quorvel::pipeline::collection {

std::vector<types::TestItemPtr> collect_doctest_items(const std::vector<std::filesystem::path>& files) {
  std::vector<types::TestItemPtr> items;
  for (const auto& path : files) {
    std::string module_path = path.string();
    for (auto& location : doctest::scanner::scan_doctests(path)) {
      auto item = std::make_shared<types::TestItem>();
      std::string fn_name = fmt::format("{}{}", kDoctestPrefix, location.name);
      item->node_id = types::NodeId::make(module_path, fn_name, std::nullopt);
      item->fn_name = types::SharedText(fn_name);
      item->lineno = location.line;
      // An ordinary marker, so selection expressions can include or exclude doctests.
      item->markers = types::MarkerSet::from({"doctest"});
      items.push_back(std::move(item));
    }
  }
  return items;
}

}  // namespace quorvel::pipeline::collection
