// Writing timings.json, and the load and save around the file (the reader is cache_reader.cpp).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "cache/atomic_write.h"
#include "cache/test_cache.h"
#include "json/writer.h"
#include "process/fd.h"
#include "worker_result/item_json.h"

namespace quorvel::cache {

using json::JsonWriter;

namespace {

// JSON has no number for these; the nearest finite value keeps the file readable and keeps
// an endless test at the front of the longest-first order.
double finite_duration(double ms) {
  if (std::isnan(ms)) return 0.0;
  if (std::isinf(ms)) return ms > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
  return ms;
}

template <typename Map>
std::vector<typename Map::const_pointer> sorted_entries(const Map& map) {
  std::vector<typename Map::const_pointer> out;
  out.reserve(map.size());
  for (const auto& kv : map) out.push_back(&kv);
  std::sort(out.begin(), out.end(), [](auto a, auto b) { return a->first < b->first; });
  return out;
}

// The file's bytes in one buffer of its size, read with as few calls as the kernel allows.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  // Not blocking: a pipe put where the file belongs must not hold the run at its start.
  process::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  // One byte more than its size, so that a file that grew since is still read to its end.
  text.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == text.size()) text.resize(text.size() * 2);
    auto n = process::read_some(fd.get(), text.data() + used, text.size() - used);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    used += *n;
  }
  text.resize(used);
  return text;
}

}  // namespace

std::string TestCache::to_json() const {
  std::string out;
  // Near the final size, so that the text is not copied over and over as it grows.
  std::size_t items = 0;
  for (const auto& kv : modules_) items += kv.second.items.size();
  out.reserve(64 + timings_.size() * 192 + modules_.size() * 96 + items * 448);
  JsonWriter w(out, JsonWriter::Style::Pretty);
  w.begin_object();
  w.key("version");
  w.uint(version_);
  w.key("timings");
  w.begin_object();
  for (const auto* kv : sorted_entries(timings_)) {
    const CacheEntry& e = kv->second;
    w.key(kv->first);
    w.begin_object();
    w.key("duration_ms");
    worker_result::write_duration(w, finite_duration(e.duration_ms));
    w.key("age");
    w.uint(e.age);
    w.key("last_outcome");
    if (e.last_outcome) worker_result::write_outcome_kind(w, *e.last_outcome);
    else w.null();
    w.key("flaky_count");
    w.uint(e.flaky_count);
    w.end_object();
  }
  w.end_object();
  w.key("modules");
  w.begin_object();
  for (const auto* kv : sorted_entries(modules_)) {
    w.key(kv->first);
    w.begin_object();
    w.key("mtime_secs");
    w.uint(kv->second.mtime_secs);
    worker_result::write_stored_items(w, "items", kv->second.items);
    w.end_object();
  }
  w.end_object();
  w.end_object();
  return out;
}

TestCache TestCache::load(const std::filesystem::path& root) { return load(root, std::stop_token{}); }

TestCache TestCache::load(const std::filesystem::path& root, std::stop_token stop) {
  try {
    auto text = read_whole_file(cache_file_path(root));
    if (!text) return empty();
    auto cache = parse(*text, stop);
    return cache ? std::move(*cache) : empty();
  } catch (const std::exception&) {
    // Loading never fails: whatever went wrong, the run starts without a cache.
    return empty();
  }
}

struct PendingCache::Loading {
  TestCache result;
  // Last, so that it is joined before the result goes.
  std::jthread thread;
};

PendingCache::PendingCache() = default;
PendingCache::PendingCache(PendingCache&&) noexcept = default;
PendingCache& PendingCache::operator=(PendingCache&&) noexcept = default;
PendingCache::~PendingCache() = default;

PendingCache PendingCache::load(const std::filesystem::path& root) {
  PendingCache pending;
  auto loading = std::make_unique<Loading>();
  try {
    loading->thread = std::jthread(
        [&result = loading->result, root](std::stop_token stop) { result = TestCache::load(root, stop); });
  } catch (const std::system_error&) {
    // No thread to be had: read it here.
    pending.cache_ = TestCache::load(root);
    return pending;
  }
  pending.loading_ = std::move(loading);
  return pending;
}

TestCache& PendingCache::get() {
  if (loading_) {
    loading_->thread.join();
    cache_ = std::move(loading_->result);
    loading_.reset();
  }
  return cache_;
}

void TestCache::save(const std::filesystem::path& root) const {
  if (!dirty_) return;
  try {
    std::error_code ec;
    const std::filesystem::path file = cache_file_path(root);
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return;
    write_file_atomically(file, to_json());
  } catch (const std::exception&) {
    // A cache that cannot be written leaves the previous file in place, silently.
  }
}

}  // namespace quorvel::cache
