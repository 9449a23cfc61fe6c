#include "pipeline/collection/doctest_items.h"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <memory>
#include <string_view>
#include <unordered_set>

#include "doctest/scanner.h"

namespace quorvel::pipeline::collection {

std::vector<types::TestItemPtr> collect_doctest_items(const std::vector<std::filesystem::path>& files,
                                                      const SourceDecoder& decode) {
  // Reading and parsing dominate and each file stands alone: scan on the data-parallel pool,
  // then build the items in file order.
  std::vector<doctest::scanner::FileScan> scans(files.size());
  tbb::parallel_for(std::size_t{0}, files.size(),
                    [&](std::size_t i) { scans[i] = doctest::scanner::scan_file(files[i]); });
  std::vector<std::vector<doctest::scanner::DoctestLocation>> found(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    found[i] = std::move(scans[i].locations);
    // Rare, and the decoder may need the interpreter: one file after another on this thread.
    if (scans[i].foreign_encoding && decode)
      if (auto text = decode(files[i])) found[i] = doctest::scanner::scan_text(files[i], std::move(*text));
  }
  std::vector<types::TestItemPtr> items;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string module_path = files[i].string();
    // A name defined twice in one file is one object at run time, the later definition: the
    // earlier docstring can never run, and two items would share one node id.
    std::unordered_set<std::string_view> later;
    std::vector<const doctest::scanner::DoctestLocation*> kept;
    for (auto it = found[i].rbegin(); it != found[i].rend(); ++it)
      if (later.insert(it->name).second) kept.push_back(&*it);
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
      const auto& location = **it;
      auto item = std::make_shared<types::TestItem>();
      std::string fn_name = fmt::format("{}{}", types::kDoctestPrefix, location.name);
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
