#include "filter/grouping.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <numeric>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>

#include "filter/node_ids.h"
#include "import_graph/import_graph.h"
#include "import_graph/reach.h"

namespace quorvel::filter {
namespace {

std::size_t component_count(const std::filesystem::path& p) {
  return static_cast<std::size_t>(std::distance(p.begin(), p.end()));
}

// Whole components: /pk does not contain /pkg/test_a.py.
bool contains(const std::filesystem::path& dir, const std::filesystem::path& path) {
  auto d = dir.begin(), p = path.begin();
  for (; d != dir.end(); ++d, ++p) {
    if (d->empty() && std::next(d) == dir.end()) break;  // a trailing "/" adds an empty component
    if (p == path.end() || *d != *p) return false;
  }
  return true;
}

// The text of a file, empty when it cannot be read.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// Whether a word of `text` (a run of letters, digits and underscores) is a key of `names`
// other than `own`: the cheap sign that a file may import another test module, so that
// only such files are parsed.
bool names_another(std::string_view text, const std::unordered_map<std::string, std::vector<std::size_t>>& names,
                   std::string_view own) {
  auto word_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  std::size_t i = 0;
  while (i < text.size()) {
    if (!word_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < text.size() && word_char(text[i])) ++i;
    std::string_view word = text.substr(start, i - start);
    if (word != own && names.contains(std::string(word))) return true;
  }
  return false;
}

// Whether the module at `path` (relative or absolute, ending in .py) can be the module `dotted`:
// its last components are the dotted name's parts.
/// The dotted names a file imports, each with its leading parts (`a.b.c` gives `a`, `a.b` and `a.b.c`).
std::vector<std::string> imported_names(const std::filesystem::path& file) {
  const import_graph::ModuleImports imports = import_graph::read_imports(file);
  std::vector<std::string> out;
  auto add = [&out](const std::string& name) {
    for (std::size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1))
      out.push_back(name.substr(0, dot));
    out.push_back(name);
  };
  for (const auto& name : imports.names) add(name);
  for (const auto& name : imports.members) add(name);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool is_module(const std::filesystem::path& path, std::string_view dotted) {
  std::filesystem::path file = path;
  file.replace_extension();
  auto part = std::prev(file.end());
  for (std::size_t end = dotted.size();;) {
    std::size_t dot = dotted.rfind('.', end == 0 ? 0 : end - 1);
    std::size_t begin = dot == std::string_view::npos ? 0 : dot + 1;
    if (part->native() != dotted.substr(begin, end - begin)) return false;
    if (dot == std::string_view::npos) return true;
    if (part == file.begin()) return false;
    --part;
    end = dot;
  }
}

}  // namespace

std::vector<types::ModuleGroup> group_by_module(const std::vector<types::TestItemPtr>& items) {
  std::vector<types::ModuleGroup> groups;
  std::unordered_map<std::filesystem::path, std::size_t, PathHash> index;
  // Items mostly come module by module: the group of the item before is found again by the
  // text of its module path, without making and hashing a path for every item.
  std::string_view last_text;
  std::size_t last = 0;
  for (const auto& item : items) {
    const std::string_view text = item->module_path();
    if (groups.empty() || text != last_text) {
      std::filesystem::path module{std::string(text)};
      auto [it, inserted] = index.try_emplace(module, groups.size());
      if (inserted) groups.push_back(types::ModuleGroup{std::move(module), {}});
      last = it->second;
      last_text = text;
    }
    groups[last].items.push_back(item);
  }
  return groups;
}

std::vector<types::TaskGroup> group_by_package(std::vector<types::ModuleGroup> groups,
                                               const std::vector<std::filesystem::path>& package_dirs) {
  std::vector<types::TaskGroup> result;
  if (package_dirs.empty()) {
    for (auto& group : groups) result.push_back(types::TaskGroup::single(std::move(group)));
    return result;
  }
  std::vector<types::TaskGroup> packages;
  std::unordered_map<std::filesystem::path, std::size_t, PathHash> index;
  for (auto& group : groups) {
    const std::filesystem::path* outermost = nullptr;
    for (const auto& dir : package_dirs)
      if (contains(dir, group.path) && (!outermost || component_count(dir) < component_count(*outermost)))
        outermost = &dir;
    if (!outermost) {
      result.push_back(types::TaskGroup::single(std::move(group)));
      continue;
    }
    auto [it, inserted] = index.try_emplace(*outermost, packages.size());
    if (inserted) packages.push_back(types::TaskGroup{{}, *outermost});
    packages[it->second].modules.push_back(std::move(group));
  }
  result.insert(result.end(), std::make_move_iterator(packages.begin()), std::make_move_iterator(packages.end()));
  return result;
}

std::vector<types::TaskGroup> keep_importers_together(std::vector<types::TaskGroup> tasks,
                                                      const std::filesystem::path& rootdir) {
  if (tasks.size() < 2) return tasks;
  // Every module of the run, by its place (task, module), and the modules of each file stem.
  struct Place {
    std::size_t task, module;
  };
  std::vector<Place> places;
  std::unordered_map<std::string, std::vector<std::size_t>> by_stem;
  for (std::size_t t = 0; t < tasks.size(); ++t)
    for (std::size_t m = 0; m < tasks[t].modules.size(); ++m) {
      by_stem[tasks[t].modules[m].path.stem().string()].push_back(places.size());
      places.push_back({t, m});
    }
  // The modules each module imports, and the tasks joined by them.
  std::vector<std::vector<std::size_t>> imports(places.size());
  std::vector<std::size_t> joined(tasks.size());
  std::iota(joined.begin(), joined.end(), std::size_t{0});
  auto find = [&](std::size_t t) {
    while (joined[t] != t) t = joined[t] = joined[joined[t]];
    return t;
  };
  bool any = false;
  for (std::size_t i = 0; i < places.size(); ++i) {
    const auto& path = tasks[places[i].task].modules[places[i].module].path;
    std::filesystem::path file = path.is_absolute() ? path : rootdir / path;
    if (!names_another(read_text(file), by_stem, path.stem().native())) continue;
    for (const auto& name : imported_names(file)) {
      auto found = by_stem.find(name.substr(name.rfind('.') + 1));
      if (found == by_stem.end()) continue;
      for (std::size_t j : found->second) {
        if (j == i || !is_module(tasks[places[j].task].modules[places[j].module].path, name)) continue;
        imports[i].push_back(j);
        joined[find(places[i].task)] = find(places[j].task);
        any = true;
      }
    }
  }
  if (!any) return tasks;

  // Each joined task holds its modules in the run's order, except that a module comes after
  // every module that imports it (in a cycle, the earliest first).
  std::vector<std::vector<std::size_t>> members(tasks.size());
  for (std::size_t i = 0; i < places.size(); ++i) members[find(places[i].task)].push_back(i);
  std::vector<std::size_t> importers(places.size(), 0);
  for (std::size_t i = 0; i < places.size(); ++i)
    for (std::size_t j : imports[i]) ++importers[j];
  std::vector<types::TaskGroup> out;
  std::vector<bool> emitted(tasks.size(), false);
  for (std::size_t t = 0; t < tasks.size(); ++t) {
    // A joined task takes the place of the first of the tasks it joins.
    std::size_t root = find(t);
    if (emitted[root]) continue;
    emitted[root] = true;
    auto& left = members[root];
    types::TaskGroup task;
    while (!left.empty()) {
      auto next = std::find_if(left.begin(), left.end(), [&](std::size_t i) { return importers[i] == 0; });
      if (next == left.end()) next = left.begin();
      std::size_t i = *next;
      left.erase(next);
      for (std::size_t j : imports[i])
        if (importers[j] > 0) --importers[j];
      auto& source = tasks[places[i].task];
      // Tasks of two packages joined: the package of the first.
      if (!task.package) task.package = source.package;
      task.modules.push_back(std::move(source.modules[places[i].module]));
    }
    out.push_back(std::move(task));
  }
  return out;
}

}  // namespace quorvel::filter
