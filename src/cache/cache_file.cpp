// Reading and writing timings.json: the file's JSON form, and the load and save around it.

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <utility>

#include "cache/atomic_write.h"
#include "cache/test_cache.h"
#include "json/value.h"
#include "json/writer.h"
#include "worker_result/item_json.h"
#include "worker_result/record.h"

namespace quorvel::cache {

namespace record = worker_result::record;
using record::Err;
using record::Field;
using json::JsonValue;
using json::JsonWriter;

namespace {

constexpr std::array<Field, 3> kRootFields{{{"version", true}, {"timings", true}, {"modules", false}}};
constexpr std::array<Field, 4> kEntryFields{
    {{"duration_ms", true}, {"age", true}, {"last_outcome", false}, {"flaky_count", false}}};
constexpr std::array<Field, 2> kModuleFields{{{"mtime_secs", true}, {"items", true}}};

const record::Shape kRootShape{kRootFields, "struct CacheFile", "struct CacheFile with 3 elements", 2};
const record::Shape kEntryShape{kEntryFields, "struct CacheEntry", "struct CacheEntry with 4 elements", 2};
const record::Shape kModuleShape{kModuleFields, "struct ModuleCacheEntry",
                                 "struct ModuleCacheEntry with 2 elements", 2};

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Every record of the file is an object; the positional array form that the record walker
// also knows is not part of this file.
template <typename F>
Err read_object(JsonValue& v, const record::Shape& shape, F&& read) {
  if (!v.is_object()) return record::invalid_type(v, shape.expecting);
  return record::read_record(v, shape, std::forward<F>(read));
}

Err read_u32(const JsonValue& v, std::uint32_t& out) {
  std::uint64_t n = 0;
  if (auto e = record::read_unsigned(v, kU32Max, "u32", n)) return e;
  out = static_cast<std::uint32_t>(n);
  return std::nullopt;
}

Err read_entry(JsonValue& v, CacheEntry& entry) {
  return read_object(v, kEntryShape, [&](std::size_t i, JsonValue& fv) -> Err {
    switch (i) {
      case 0: return record::read_f64(fv, entry.duration_ms);
      case 1: return read_u32(fv, entry.age);
      case 2: {
        if (fv.is_null()) return std::nullopt;
        auto kind = worker_result::read_outcome_kind(fv);
        if (!kind) return std::move(kind).error().message;
        entry.last_outcome = *kind;
        return std::nullopt;
      }
      default: return read_u32(fv, entry.flaky_count);
    }
  });
}

Err read_module(JsonValue& v, ModuleCacheEntry& entry) {
  return read_object(v, kModuleShape, [&](std::size_t i, JsonValue& fv) -> Err {
    if (i == 0) return record::read_unsigned(fv, kU64Max, "u64", entry.mtime_secs);
    auto items = worker_result::read_stored_items(fv);
    if (!items) return std::move(items).error().message;
    entry.items = std::move(items).value();
    return std::nullopt;
  });
}

// Within the two maps a repeated key is no error: the later entry replaces the earlier one.
template <typename Map, typename F>
Err read_map(JsonValue& v, Map& out, F&& read_value) {
  if (!v.is_object()) return record::invalid_type(v, "a map");
  out.reserve(v.members.size());
  for (auto& m : v.members) {
    typename Map::mapped_type value;
    if (auto e = read_value(m.value, value)) return e;
    out.insert_or_assign(std::move(m.key), std::move(value));
  }
  return std::nullopt;
}

// Leaves the root members the file does not name out of the tree, and refuses a root that
// is not an object before reading any further.
class RootHook : public json::TopLevelHook {
 public:
  std::optional<std::string> on_start(const JsonValue& value) override {
    if (value.is_object()) return std::nullopt;
    return record::invalid_type(value, kRootShape.expecting);
  }
  bool keep_member(std::string_view key) override {
    return std::any_of(kRootFields.begin(), kRootFields.end(), [&](const Field& f) { return f.name == key; });
  }
};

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

}  // namespace

std::optional<TestCache> TestCache::parse(std::string_view text) {
  RootHook hook;
  auto doc = json::parse_json(text, &hook);
  if (!doc) return std::nullopt;
  TestCache cache;
  Err e = read_object(*doc, kRootShape, [&](std::size_t i, JsonValue& v) -> Err {
    switch (i) {
      case 0: return read_u32(v, cache.version_);
      case 1: return read_map(v, cache.timings_, read_entry);
      default: return read_map(v, cache.modules_, read_module);
    }
  });
  if (e || cache.version_ != kVersion) return std::nullopt;
  return cache;
}

std::string TestCache::to_json() const {
  std::string out;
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

TestCache TestCache::load(const std::filesystem::path& root) {
  try {
    std::ifstream in(cache_file_path(root), std::ios::binary);
    if (!in) return empty();
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return empty();
    auto cache = parse(text);
    return cache ? std::move(*cache) : empty();
  } catch (const std::exception&) {
    // Loading never fails: whatever went wrong, the run starts without a cache.
    return empty();
  }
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
