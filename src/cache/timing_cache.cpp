#include "cache/timing_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <unordered_map>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include "cache/build_identity.h"
#include "cache/content_hash.h"
#include "cache/environ_key.h"
#include "python_ast/module.h"

#include "cache/buckets.h"

namespace quorvel::cache {

using types::OutcomeKind;
using types::TestItem;
using types::TestItemPtr;
using types::TestTiming;

std::filesystem::path cache_file_path(const std::filesystem::path& root) {
  return root / ".quorvel_cache" / "timings.json";
}

std::optional<std::uint64_t> file_mtime_secs(const std::filesystem::path& path) {
  // stat gives whole seconds since the epoch directly, without converting the file clock.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtime < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtime);
}

std::uint64_t file_clock_now_secs() {
  // The coarse clock is the one the kernel stamps files with; the precise clock can run a tick
  // ahead of it, so a write just after this call could otherwise get an older second.
  struct timespec ts {};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(ts.tv_sec);
}

SourceDependency source_dependency(std::string path) {
  SourceDependency out{std::move(path), std::nullopt, 0};
  // Only a regular file is read, without blocking at a pipe put where a conftest belongs; anything
  // else, or a file that cannot be read to its end, counts as absent: an entry that named it is
  // not served.
  std::string bytes;
  if (!python_ast::read_whole_file(out.path, bytes)) return out;
  out.size = bytes.size();
  out.content_hash = content_hash(bytes);
  return out;
}

SourceDependency environment_dependency(std::string name, const std::optional<std::string>& value) {
  SourceDependency out{std::move(name), std::nullopt, 0, SourceDependency::Kind::Environment};
  // Without the key even an unset variable's record is not made: an entry whose digests cannot be
  // checked is not served at all, rather than on the records that happen to need no key.
  out.known = user_environ_key() != nullptr;
  // The size field only says the variable was set: its length would tell something of a secret.
  if (value && out.known) {
    out.size = 0;
    out.content_hash = user_environ_digest(out.path, *value).value_or(0);
  }
  return out;
}

namespace {

/// The environment's variables, by name.
using Variables = std::map<std::string, std::string, std::less<>>;

Variables variables_now() {
  Variables out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    if (eq != std::string_view::npos) out.emplace(text.substr(0, eq), text.substr(eq + 1));
  }
  return out;
}

std::once_flag g_launch_once;
// Written once, under the flag, before any reader runs; read only afterwards.
std::optional<Variables> g_launch;

}  // namespace

void hold_launch_environment() {
  std::call_once(g_launch_once, [] { g_launch = variables_now(); });
}

SourceDependency launch_environment_dependency(std::string name) {
  const Variables now = g_launch ? Variables{} : variables_now();
  const Variables& vars = g_launch ? *g_launch : now;
  if (name == kWholeEnvironment) {
    std::string joined;
    bool first = true;
    for (const auto& [variable, value] : vars) {
      if (variable.starts_with(kRunOwnPrefix)) continue;
      if (!first) joined.push_back('\0');
      first = false;
      joined += variable;
    }
    return environment_dependency(std::move(name), joined);
  }
  auto found = vars.find(name);
  return environment_dependency(std::move(name),
                                found == vars.end() ? std::nullopt : std::optional<std::string>(found->second));
}

std::vector<SourceDependency> launch_environment_dependencies() {
  const Variables now = g_launch ? Variables{} : variables_now();
  const Variables& vars = g_launch ? *g_launch : now;
  std::vector<SourceDependency> out;
  out.push_back(launch_environment_dependency(std::string(kWholeEnvironment)));
  for (const auto& [variable, value] : vars)
    if (!variable.starts_with(kRunOwnPrefix)) out.push_back(environment_dependency(variable, value));
  return out;
}

SourceDependency dependency_now(const SourceDependency& dep) {
  if (dep.kind == SourceDependency::Kind::File) return source_dependency(dep.path);
  return launch_environment_dependency(dep.path);
}

TestCache TestCache::empty() { return TestCache{}; }

bool failed_last_time(const CacheEntry& entry) noexcept {
  if (!entry.last_outcome) return false;
  switch (*entry.last_outcome) {
    case OutcomeKind::Failed:
    case OutcomeKind::Error:
    case OutcomeKind::Timeout: return true;
    default: return false;
  }
}

const NodeIdSet& TestCache::last_failed_ids() const {
  // Asked for by several phases of a run; the walk over a large suite's entries is made once.
  if (last_failed_) return *last_failed_;
  NodeIdSet& out = last_failed_.emplace();
  for (const auto& [id, entry] : timings_)
    if (failed_last_time(entry)) out.insert(id);
  return out;
}

void TestCache::outcome_changed(std::string_view id, const CacheEntry* entry) {
  // Not worked out yet: the walk made when they are asked for sees the change.
  if (!last_failed_) return;
  if (entry && failed_last_time(*entry)) {
    if (!last_failed_->contains(id)) last_failed_->emplace(id);
  } else if (auto it = last_failed_->find(id); it != last_failed_->end()) {
    last_failed_->erase(it);
  }
}

void TestCache::note_failures(std::span<const std::string> ids) {
  NodeIdSet& out = last_failed_ ? *last_failed_ : last_failed_.emplace();
  for (const std::string& id : ids) {
    auto it = timings_.find(id);
    if (it != timings_.end() && failed_last_time(it->second)) out.insert(id);
  }
}

namespace {

// The timing entry of each of `count` node ids (`id_of(i)`), or null, looked up side by side: the
// lookups only read the map, and a large suite's cost here is in the memory each lookup touches.
template <typename Map, typename IdOf>
auto entries_by_id(Map& timings, std::size_t count, const IdOf& id_of) {
  std::vector<decltype(&timings.begin()->second)> out(count, nullptr);
  if (timings.empty()) return out;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 1024), [&](const auto& range) {
    for (std::size_t i = range.begin(); i < range.end(); ++i) {
      auto it = timings.find(id_of(i));
      if (it != timings.end()) out[i] = &it->second;
    }
  });
  return out;
}

template <typename Map>
auto entries_of(Map& timings, std::span<const TestItemPtr> items) {
  return entries_by_id(timings, items.size(), [&](std::size_t i) { return items[i]->node_id.view(); });
}

template <typename Map>
auto entries_of(Map& timings, std::span<const TestTiming> timed) {
  return entries_by_id(timings, timed.size(), [&](std::size_t i) { return timed[i].node_id.view(); });
}

// The entries found, each once, sorted by address for binary_search.
template <typename Entry>
std::vector<Entry*> distinct(std::vector<Entry*> found) {
  std::erase(found, nullptr);
  // Sorted side by side: at the end of a large run this sort is on the way to the saved file.
  tbb::parallel_sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

}  // namespace

void TestCache::record_timing_outcomes(std::span<const TestTiming> timings) {
  record_found(timings, entries_of(timings_, timings));
}

void TestCache::record_found(std::span<const TestTiming> timings, const std::vector<CacheEntry*>& found) {
  for (std::size_t i = 0; i < timings.size(); ++i) {
    CacheEntry* entry = found[i];
    if (!entry) continue;
    const TestTiming& t = timings[i];
    entry->raw = {};
    entry->last_outcome = t.recorded.value_or(t.kind);
    if (t.kind == OutcomeKind::Flaky && entry->flaky_count < std::numeric_limits<std::uint32_t>::max())
      ++entry->flaky_count;
    outcome_changed(t.node_id.view(), entry);
    dirty_ = true;
  }
}

void TestCache::invalidate(const std::unordered_set<std::string>& collected_files, std::span<const TestItemPtr> items) {
  // The entries this run's tests have; only when some other entry is left is the map walked.
  const std::vector<const CacheEntry*> kept = distinct(entries_of(std::as_const(timings_), items));
  if (kept.size() == timings_.size()) return;
  // The walk reads the map side by side, a share of its buckets each; the entries it finds gone
  // are removed after it. Whether the tests of a module path are gone is asked once per path in
  // each share: the file was collected in full (so its tests are all among `items`), or it cannot
  // be examined any more.
  struct Share {
    std::unordered_map<std::string_view, bool, TextHash> file_gone;
    std::vector<std::string_view> ids;
  };
  std::vector<Share> shares(share_count(timings_));
  walk_in_shares(timings_, shares.size(), [&](std::size_t s, const TimingMap::value_type& kv) {
    if (std::binary_search(kept.begin(), kept.end(), &kv.second)) return;
    Share& share = shares[s];
    const std::string_view id = kv.first;
    const std::string_view path = id.substr(0, id.find("::"));
    auto [it, added] = share.file_gone.try_emplace(path, false);
    if (added) {
      const std::string text(path);
      std::error_code ec;
      it->second = collected_files.contains(text) ||
                   !std::filesystem::exists(std::filesystem::status(std::filesystem::path(text), ec));
    }
    if (it->second) share.ids.push_back(id);
  });
  for (const Share& share : shares) {
    for (std::string_view id : share.ids) {
      outcome_changed(id, nullptr);
      gone_timings_.emplace_back(id);
      timings_.erase(timings_.find(id));
      dirty_ = true;
    }
  }
}

void TestCache::merge_timings(std::span<const TestTiming> timings, std::span<const TestItemPtr> selected,
                              std::uint32_t cache_max_age) {
  merge_found(timings, selected, cache_max_age);
}

void TestCache::merge_run(std::span<const TestTiming> timings, std::span<const TestItemPtr> selected,
                          std::uint32_t cache_max_age) {
  // The last failures are not asked for again before the file is written: kept up to date, they
  // would cost a lookup per test; left to be worked out, they cost nothing unless asked for.
  last_failed_.reset();
  record_found(timings, merge_found(timings, selected, cache_max_age));
}

std::vector<CacheEntry*> TestCache::merge_found(std::span<const TestTiming> timings,
                                                std::span<const TestItemPtr> selected, std::uint32_t cache_max_age) {
  const std::size_t before = timings_.size();
  // The selected tests' entries age first and the timed ones are then set back to 0: no record
  // of which entries were timed is needed, and a timed entry (age 0) never ages out below.
  // Entries of tests the run did not select are not touched: not running a test says nothing
  // about it.
  std::vector<CacheEntry*> aged = distinct(entries_of(timings_, selected));
  for (CacheEntry* entry : aged) {
    if (entry->age == std::numeric_limits<std::uint32_t>::max()) continue;
    ++entry->age;
    entry->raw = {};
  }
  // Looked up side by side before any is added; in the timings' order, a node id timed twice was
  // added by its first timing and its later duration wins.
  std::vector<CacheEntry*> found = entries_of(timings_, timings);
  for (std::size_t i = 0; i < timings.size(); ++i) {
    CacheEntry*& entry = found[i];
    if (!entry) entry = &timings_.try_emplace(std::string(timings[i].node_id.view())).first->second;
    entry->duration_ms = timings[i].duration;
    entry->age = 0;
    entry->raw = {};
  }
  // The pointers stay valid: the map only grew, and its nodes do not move.
  if (std::any_of(aged.begin(), aged.end(), [&](const CacheEntry* e) { return e->age > cache_max_age; })) {
    std::erase_if(timings_, [&](auto& kv) {
      if (kv.second.age <= cache_max_age || !std::binary_search(aged.begin(), aged.end(), &kv.second)) return false;
      outcome_changed(kv.first, nullptr);
      return true;
    });
  }
  if (!timings.empty() || timings_.size() != before) dirty_ = true;
  // Every timed test's entry, which only aged entries of untimed tests could have left.
  return found;
}

void TestCache::invalidate_modules() {
  const auto removed = std::erase_if(modules_, [this](const auto& kv) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::status(std::filesystem::path(kv.first), ec))) return false;
    gone_modules_.push_back(kv.first);
    return true;
  });
  if (removed > 0) dirty_ = true;
}

SumAndCount TestCache::sum_and_count(std::span<const TestItemPtr> items) const {
  SumAndCount out;
  if (timings_.empty()) return out;
  // Summed in the items' order, so that the total does not depend on how the lookups were shared.
  for (const CacheEntry* entry : entries_of(timings_, items)) {
    if (!entry) continue;
    out.sum_ms += entry->duration_ms;
    ++out.count;
  }
  return out;
}

std::optional<std::uint64_t> TestCache::suggested_timeout_secs(const TestItem& item, double multiplier) const {
  auto it = timings_.find(item.node_id.view());
  if (it == timings_.end()) return std::nullopt;
  const double secs = std::ceil(multiplier * (it->second.duration_ms / 1000.0));
  // 2^64 is exact as a double; anything at or beyond it does not fit.
  constexpr double kBeyond = 18446744073709551616.0;
  std::uint64_t whole = 0;
  if (std::isnan(secs) || secs <= 0.0) whole = 0;
  else if (secs >= kBeyond) whole = std::numeric_limits<std::uint64_t>::max();
  else whole = static_cast<std::uint64_t>(secs);
  return whole == 0 ? 1 : whole;
}

std::optional<std::vector<TestItemPtr>> TestCache::cached_module_items(std::string_view module_path,
                                                                       const FileStamp& stamp) const {
  auto it = modules_.find(module_path);
  if (it == modules_.end()) return std::nullopt;
  const ModuleCacheEntry& entry = it->second;
  // The time alone misses a file rewritten with its old time; an entry without size and hash
  // (an older version's) cannot tell, so it is never trusted. Nor is one another build stored:
  // it may collect the same file otherwise.
  if (entry.mtime_secs != stamp.mtime_secs || entry.size != stamp.size || entry.content_hash != stamp.content_hash ||
      entry.build != build_identity())
    return std::nullopt;
  // A project module the file imports may make its cases at import (it wraps quorvel's marks,
  // say), as may a variable of the environment its code reads: the entry holds while every file
  // its import may run, and every variable it read, is as it was.
  for (const SourceDependency& dep : entry.deps) {
    // A variable is looked up again each time: a lookup costs less than a map's.
    if (dep.kind == SourceDependency::Kind::Environment) {
      if (dependency_now(dep) != dep) return std::nullopt;
      continue;
    }
    auto now = sources_now_.find(dep.path);
    if (now == sources_now_.end()) now = sources_now_.emplace(dep.path, source_dependency(dep.path)).first;
    if (now->second != dep) return std::nullopt;
  }
  if (!entry.raw.empty()) {
    if (auto ahead = read_ahead_.find(module_path); ahead != read_ahead_.end()) {
      // Read from this very entry's text: served once, as reading the text now would give them.
      std::optional<std::vector<TestItemPtr>> items;
      if (ahead->second.raw == entry.raw.data()) items = std::move(ahead->second.items);
      read_ahead_.erase(ahead);
      if (items) return items;
    }
    return read_module_items(module_path, entry.raw);
  }
  return entry.items;
}

void TestCache::read_ahead(std::span<const std::pair<std::string, FileStamp>> modules) const {
  struct Job {
    const std::string* path;
    std::string_view raw;
    std::optional<std::vector<TestItemPtr>> items;
  };
  std::vector<Job> jobs;
  for (const auto& [path, stamp] : modules) {
    auto it = modules_.find(path);
    if (it == modules_.end() || it->second.raw.empty() || it->second.size != stamp.size ||
        it->second.content_hash != stamp.content_hash || it->second.build != build_identity() ||
        read_ahead_.contains(path))
      continue;
    jobs.push_back(Job{&path, it->second.raw, std::nullopt});
  }
  // A single module is read as fast when it is asked for.
  if (jobs.size() < 2) return;
  tbb::parallel_for(std::size_t{0}, jobs.size(),
                    [&](std::size_t i) { jobs[i].items = read_module_items(*jobs[i].path, jobs[i].raw); });
  for (Job& job : jobs)
    if (job.items) read_ahead_.insert_or_assign(*job.path, ReadAhead{job.raw.data(), std::move(*job.items)});
}

void TestCache::update_module_cache(std::string_view module_path, const FileStamp& stamp,
                                    std::span<const TestItemPtr> items, std::vector<SourceDependency> deps) {
  if (std::any_of(deps.begin(), deps.end(), [](const SourceDependency& dep) { return !dep.known; })) {
    // What the import depends on cannot be written down: the entry it replaces must not stand in
    // for it either.
    if (auto it = modules_.find(module_path); it != modules_.end()) {
      modules_.erase(it);
      gone_modules_.emplace_back(module_path);
      dirty_ = true;
    }
    return;
  }
  ModuleCacheEntry entry;
  entry.deps = std::move(deps);
  entry.mtime_secs = stamp.mtime_secs;
  entry.size = stamp.size;
  entry.content_hash = stamp.content_hash;
  entry.build = build_identity();
  entry.items.reserve(items.size());
  for (const TestItemPtr& item : items) {
    types::NodeId id = types::NodeId::make(module_path, item->fn_name.view(), item->param_id);
    if (item->node_id.view() == id.view()) {
      entry.items.push_back(item);
      continue;
    }
    auto copy = std::make_shared<TestItem>(*item);
    copy->node_id = std::move(id);
    entry.items.push_back(std::move(copy));
  }
  // A module imported on every run (it defines fixtures, say) mostly gives what is stored: the
  // file need not be written for it.
  auto it = modules_.find(module_path);
  if (it != modules_.end() && module_entry_text(it->second) == module_entry_text(entry)) return;
  modules_.insert_or_assign(std::string(module_path), std::move(entry));
  stored_modules_.emplace_back(module_path);
  dirty_ = true;
}

void TestCache::sort_groups(std::vector<types::ModuleGroup>& groups) const {
  if (groups.size() < 2) return;
  struct Key {
    bool cached;
    double total;
    std::size_t count;
  };
  // One pass of lookups up front, however many comparisons the sort makes, over every group's
  // items at once: one module's tests are fewer than a share of the pool's lookups, so that group
  // by group they would be looked up one after the other.
  std::size_t count = 0;
  for (const auto& g : groups) count += g.items.size();
  std::vector<const TestItem*> all;
  all.reserve(count);
  for (const auto& g : groups)
    for (const auto& item : g.items) all.push_back(item.get());
  const auto found = entries_by_id(timings_, all.size(), [&](std::size_t i) { return all[i]->node_id.view(); });
  std::vector<Key> keys;
  keys.reserve(groups.size());
  std::size_t at = 0;
  for (const auto& g : groups) {
    // Summed in the items' order, as `sum_and_count` sums them.
    SumAndCount sc;
    for (std::size_t end = at + g.items.size(); at < end; ++at) {
      if (!found[at]) continue;
      sc.sum_ms += found[at]->duration_ms;
      ++sc.count;
    }
    // A NaN total would break the ordering the sort relies on; it sorts as the smallest.
    double total = std::isnan(sc.sum_ms) ? -std::numeric_limits<double>::infinity() : sc.sum_ms;
    keys.push_back({sc.count > 0, total, g.items.size()});
  }
  std::vector<std::size_t> order(groups.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const Key& x = keys[a];
    const Key& y = keys[b];
    if (x.cached != y.cached) return x.cached;
    if (x.cached) return x.total > y.total;
    return x.count > y.count;
  });
  std::vector<types::ModuleGroup> sorted;
  sorted.reserve(groups.size());
  for (std::size_t i : order) sorted.push_back(std::move(groups[i]));
  groups = std::move(sorted);
}

}  // namespace quorvel::cache
