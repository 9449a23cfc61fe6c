#include "query/extract.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <map>
#include <set>

#include "prescan/prescan.h"
#include "python_ast/module.h"
#include "query/eval.h"
#include "query/test_entry.h"

namespace quorvel::query {
namespace {

/// What one file yields: its test entries and the distinct marks on its tests.
struct FileEntries {
  std::vector<QueryEntry> tests;
  std::vector<std::string> marks;
  /// The reading may miss tests of the file altogether (prescan::Dynamism::Hidden).
  bool hides_tests = false;
  /// Beside each test entry: the fields of it the reading does not prove.
  std::vector<std::vector<std::string_view>> unknown;
};

// Whether the test may be one of the last failures: its node id is one, or, where the reading
// does not prove its id is its name alone, a failure's id is a case of it.
bool may_be_failure(const QueryEntry& entry, const std::vector<std::string_view>& unknown,
                    const types::NodeIdSet& failed) {
  const std::string* name = entry.get("name");
  if (name == nullptr) return true;
  if (failed.contains(*name)) return true;
  if (std::find(unknown.begin(), unknown.end(), std::string_view("name")) == unknown.end()) return false;
  for (const auto& id : failed)
    if (id.size() > name->size() && id.compare(0, name->size(), *name) == 0 && id[name->size()] == '[') return true;
  return false;
}

// Whether the reading proves everything a listing shows of the file's tests: which tests there
// are, their marks and whether each is async.
bool listing_proven(const prescan::PrescanPayload& payload) {
  if (payload.hides_tests) return false;
  for (const auto& item : payload.items)
    if (!item.marks || !item.is_async) return false;
  return true;
}

// Whether the reading cannot tell for some test of the file whether `expr` selects it. The
// fixtures a test uses the listing takes from the session, which judges the expression again
// with them: an answer that waits only on them is proven there. One that also waits on a fact
// the reading does not prove (`uses(db) and name("[3]")` of a test whose cases it does not know)
// is unknown, and unknown imports the file.
bool selection_unproven(const Expr& expr, std::string_view path, const std::vector<prescan::PrescanItem>& items) {
  for (const auto& item : items) {
    std::vector<std::string_view> unknown = unproven_fields(item);
    if (eval_maybe(expr, read_test_entry(path, item), unknown).has_value()) continue;
    std::erase(unknown, std::string_view("uses"));
    if (!unknown.empty()) return true;
  }
  return false;
}

// With `proven_only`, a file whose listing the reading does not prove gives nothing but
// `hides_tests`; without it (the inspector's first view, before anything is imported) it gives
// what the text shows.
std::optional<FileEntries> read_file(const std::filesystem::path& file, prescan::Trust trust, bool with_tests,
                                     bool with_marks, bool proven_only = true, const Expr* expr = nullptr) {
  auto module = python_ast::parse_file(file.string());
  if (!module) return std::nullopt;
  FileEntries out;
  auto read = prescan::prescan_module(std::move(*module), false, trust);
  auto* parsed = std::get_if<prescan::Parsed>(&read);
  if (parsed == nullptr) return out;  // proven to hold no test
  // Its tests come from its import: a partial reading would only be replaced.
  out.hides_tests = !listing_proven(parsed->payload);
  if (out.hides_tests && proven_only) return out;
  const std::string path = file.string();
  if (expr != nullptr && selection_unproven(*expr, path, parsed->payload.items)) {
    out.hides_tests = true;
    return out;
  }
  for (const auto& item : parsed->payload.items) {
    if (with_tests) {
      out.tests.push_back(read_test_entry(path, item));
      out.unknown.push_back(unproven_fields(item));
    }
    if (with_marks)
      for (const auto& m : item.marks.value_or(std::vector<std::string>{}))
        if (std::find(out.marks.begin(), out.marks.end(), m) == out.marks.end()) out.marks.push_back(m);
  }
  return out;
}

/// Mark name to the files using it, both in byte order.
using MarkMap = std::map<std::string, std::set<std::string>>;

MarkMap seed(const std::vector<std::string>& registered) {
  MarkMap map;
  for (const auto& name : registered) map.try_emplace(name);
  return map;
}

void add_marks(MarkMap& map, const std::string& path, const std::vector<std::string>& marks) {
  for (const auto& mark : marks) map[mark].insert(path);
}

std::vector<QueryEntry> mark_entries(const MarkMap& map) {
  std::vector<QueryEntry> out;
  out.reserve(map.size());
  for (const auto& [name, paths] : map) {
    std::string used_in;
    for (const auto& path : paths) {
      if (!used_in.empty()) used_in += ',';
      used_in += path;
    }
    QueryEntry entry;
    entry.set("name", name);
    entry.set("used_in", std::move(used_in));
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

std::vector<QueryEntry> extract_test_entries(const std::vector<std::filesystem::path>& files, prescan::Trust trust,
                                             std::vector<std::filesystem::path>* to_import, bool unreadable_too,
                                             const Expr* expr) {
  std::vector<QueryEntry> out;
  for (const auto& file : files) {
    auto found = read_file(file, trust, true, false, true, expr);
    if (!found || found->hides_tests) {
      if (to_import && (found || unreadable_too)) to_import->push_back(file);
      continue;
    }
    for (auto& entry : found->tests) out.push_back(std::move(entry));
  }
  return out;
}

std::vector<QueryEntry> extract_mark_entries(const std::vector<std::filesystem::path>& files, prescan::Trust trust,
                                             const std::vector<std::string>& registered,
                                             const std::vector<std::pair<std::string, std::string>>& imported) {
  MarkMap map = seed(registered);
  for (const auto& file : files) {
    auto found = read_file(file, trust, false, true);
    if (found) add_marks(map, file.string(), found->marks);
  }
  for (const auto& [path, marks] : imported) {
    std::string_view rest = marks;
    while (!rest.empty()) {
      std::string_view mark = rest.substr(0, rest.find(','));
      map[std::string(mark)].insert(path);
      rest.remove_prefix(std::min(rest.size(), mark.size() + 1));
    }
  }
  return mark_entries(map);
}

std::pair<std::vector<QueryEntry>, std::vector<QueryEntry>> extract_test_and_mark_entries(
    const std::vector<std::filesystem::path>& files, prescan::Trust trust, const std::vector<std::string>& registered,
    const Expr* expr, const types::NodeIdSet* failed) {
  std::vector<std::optional<FileEntries>> per_file(files.size());
  // Each task parses its own file and writes its own slot; the merge below runs in file order,
  // so the result never depends on scheduling.
  tbb::parallel_for(std::size_t{0}, files.size(),
                    [&](std::size_t i) { per_file[i] = read_file(files[i], trust, true, true, false); });

  std::vector<QueryEntry> tests;
  MarkMap map = seed(registered);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!per_file[i]) continue;
    FileEntries& found = *per_file[i];
    for (std::size_t j = 0; j < found.tests.size(); ++j) {
      if (expr != nullptr && !eval_maybe(*expr, found.tests[j], found.unknown[j]).value_or(true)) continue;
      if (failed != nullptr && !may_be_failure(found.tests[j], found.unknown[j], *failed)) continue;
      tests.push_back(std::move(found.tests[j]));
    }
    add_marks(map, files[i].string(), per_file[i]->marks);
  }
  return {std::move(tests), mark_entries(map)};
}

}  // namespace quorvel::query
