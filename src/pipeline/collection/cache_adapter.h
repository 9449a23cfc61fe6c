#pragma once
// The timing cache as collection and the metadata filter use it. Written against the cache's
// operations by name, so the pipeline keeps building while the cache is a stand-in without them:
// then nothing is cached and no test counts as failed last time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "pipeline/collection/collect.h"
#include "types/item.h"

namespace quorvel::pipeline::collection {

/// Drops the module entries whose source file changed.
template <typename Cache>
void invalidate_modules(Cache& cache) {
  if constexpr (requires { cache.invalidate_modules(); }) cache.invalidate_modules();
}

/// The node ids whose last outcome was failed, error or timeout.
template <typename Cache>
std::unordered_set<std::string> last_failed_ids(const Cache& cache) {
  std::unordered_set<std::string> out;
  if constexpr (requires { cache.last_failed_ids(); }) {
    for (const auto& id : cache.last_failed_ids()) out.insert(std::string(std::string_view(id)));
  }
  return out;
}

/// The module entries of a timing cache behind the interface collection reads.
template <typename Cache>
class TimingModuleCache final : public ModuleCache {
 public:
  explicit TimingModuleCache(Cache& cache) : cache_(cache) {}

  std::optional<std::vector<types::TestItemPtr>> cached_module_items(const std::string& path,
                                                                    std::uint64_t mtime) override {
    if constexpr (requires { cache_.cached_module_items(path, mtime); }) {
      auto cached = cache_.cached_module_items(path, mtime);
      if (!cached) return std::nullopt;
      std::vector<types::TestItemPtr> out;
      for (auto& item : *cached) {
        if constexpr (std::is_same_v<std::decay_t<decltype(item)>, types::TestItemPtr>) out.push_back(item);
        else out.push_back(std::make_shared<const types::TestItem>(std::move(item)));
      }
      return out;
    } else {
      return std::nullopt;
    }
  }

  void update_module_cache(const std::string& path, std::uint64_t mtime,
                           const std::vector<types::TestItemPtr>& items) override {
    if constexpr (requires { cache_.update_module_cache(path, mtime, items); }) {
      cache_.update_module_cache(path, mtime, items);
    } else if constexpr (requires(std::vector<types::TestItem> copies) {
                           cache_.update_module_cache(path, mtime, copies);
                         }) {
      std::vector<types::TestItem> copies;
      for (auto& item : items) copies.push_back(*item);
      cache_.update_module_cache(path, mtime, copies);
    }
  }

 private:
  Cache& cache_;
};

}  // namespace quorvel::pipeline::collection
