#include "query/extract.h"

#include <tbb/parallel_for.h>

#include <map>
#include <set>

#include "prescan/prescan.h"
#include "python_ast/module.h"
#include "query/test_entry.h"

namespace quorvel::query {
namespace {

/// What one file yields: its test entries and the distinct marks on its tests.
struct FileEntries {
  std::vector<QueryEntry> tests;
  std::vector<std::string> marks;
  /// The reading may miss tests of the file altogether (prescan::Dynamism::Hidden).
  bool hides_tests = false;
};

std::vector<QueryEntry> tests_of(const std::string& path, const python_ast::ParsedModule& module) {
  std::vector<QueryEntry> out;
  const auto lines = python_ast::build_line_index(module.source);
  python_ast::walk_test_defs(
      module.statements, [&](bool is_async, const python_ast::FunctionDef& f, const python_ast::ClassDef* cls) {
        std::vector<std::string> marks;
        for (const python_ast::Expr* d : f.decorator_list)
          if (auto name = python_ast::extract_mark_name(d)) marks.emplace_back(*name);
        std::optional<std::string_view> class_name;
        if (cls) class_name = cls->name;
        out.push_back(
            make_test_entry(path, f.name, class_name, python_ast::offset_to_line(lines, f.offset), is_async, marks));
      });
  return out;
}

std::optional<FileEntries> read_file(const std::filesystem::path& file, bool with_tests, bool with_marks,
                                     bool with_dynamism = false) {
  auto module = python_ast::parse_file(file.string());
  if (!module) return std::nullopt;
  FileEntries out;
  if (with_dynamism) {
    out.hides_tests = prescan::hides_tests(module->statements, prescan::stdlib_names());
    // Its tests come from its import: a partial reading would only be replaced.
    if (out.hides_tests) return out;
  }
  if (with_tests) out.tests = tests_of(file.string(), *module);
  if (with_marks) out.marks = python_ast::extract_decorator_marks(module->statements);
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

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out;
}

}  // namespace

QueryEntry make_test_entry(std::string_view path, std::string_view function, std::optional<std::string_view> class_name,
                           std::uint32_t lineno, bool is_async, const std::vector<std::string>& marks) {
  std::string name(path);
  name += "::";
  if (class_name) {
    name += *class_name;
    name += "::";
  }
  name += function;
  return test_entry({.name = std::move(name),
                     .source = std::string(path),
                     .lineno = lineno,
                     .is_async = is_async,
                     .marks = join(marks)});
}

std::vector<QueryEntry> extract_test_entries(const std::vector<std::filesystem::path>& files,
                                             std::vector<std::filesystem::path>* to_import) {
  std::vector<QueryEntry> out;
  for (const auto& file : files) {
    auto found = read_file(file, true, false, to_import != nullptr);
    if (!found || found->hides_tests) {
      if (to_import) to_import->push_back(file);
      continue;
    }
    for (auto& entry : found->tests) out.push_back(std::move(entry));
  }
  return out;
}

std::vector<QueryEntry> extract_mark_entries(const std::vector<std::filesystem::path>& files,
                                             const std::vector<std::string>& registered) {
  MarkMap map = seed(registered);
  for (const auto& file : files) {
    auto found = read_file(file, false, true);
    if (found) add_marks(map, file.string(), found->marks);
  }
  return mark_entries(map);
}

std::pair<std::vector<QueryEntry>, std::vector<QueryEntry>> extract_test_and_mark_entries(
    const std::vector<std::filesystem::path>& files, const std::vector<std::string>& registered) {
  std::vector<std::optional<FileEntries>> per_file(files.size());
  // Each task parses its own file and writes its own slot; the merge below runs in file order,
  // so the result never depends on scheduling.
  tbb::parallel_for(std::size_t{0}, files.size(),
                    [&](std::size_t i) { per_file[i] = read_file(files[i], true, true); });

  std::vector<QueryEntry> tests;
  MarkMap map = seed(registered);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!per_file[i]) continue;
    for (auto& entry : per_file[i]->tests) tests.push_back(std::move(entry));
    add_marks(map, files[i].string(), per_file[i]->marks);
  }
  return {std::move(tests), mark_entries(map)};
}

}  // namespace quorvel::query
