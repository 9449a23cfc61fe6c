#include "filter/grouping.h"

#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>

#include "filter/node_ids.h"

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

}  // namespace quorvel::filter
