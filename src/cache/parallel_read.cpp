// Reading a large timings.json in parts side by side, each part by the layout reading where the
// writer laid it out (layout_read.h), else by the general reader (cache_reader.h) started in the
// state the layout implies there.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/cache_reader.h"
#include "cache/layout_read.h"
#include "cache/timing_cache.h"
#include "json/events.h"

#include <tbb/parallel_for.h>

namespace quorvel::cache {

using detail::At;
using detail::read_laid_out_modules;
using detail::read_laid_out_timings;
using detail::Reader;

namespace {

// Parts of a large file are read side by side. A part starts at a member of the timings or
// modules map as the writer lays it out: a key on its own line, indented two steps (no line
// break can stand inside a JSON string, so such a line is always one). Each part's reader starts
// in the state the writer's layout implies there, and each part must end exactly in the state
// the next one assumed; a file laid out otherwise is read whole, so either way the result is
// the one a single read gives.
constexpr std::size_t kMinPart = std::size_t{256} << 10;
constexpr std::size_t kMaxParts = 32;
constexpr std::string_view kMemberLine = "\n    \"";
constexpr std::string_view kModulesLine = "\n  \"modules\": {";
constexpr std::uint32_t kBeforeModules = 0b011;
constexpr std::uint32_t kInModules = 0b111;

struct Part {
  std::size_t start = 0;  // the opening quote of the part's first key (0: the file's start)
  At map = At::Root;
  std::uint32_t root_seen = 0;
};

std::vector<Part> split_parts(std::string_view text) {
  std::vector<Part> parts{Part{}};
  if (text.size() < 2 * kMinPart) return parts;
  const std::size_t count = std::min(kMaxParts, text.size() / kMinPart);
  const std::size_t modules_at = text.find(kModulesLine);
  for (std::size_t k = 1; k < count; ++k) {
    const std::size_t line = text.find(kMemberLine, std::max(k * (text.size() / count), parts.back().start));
    if (line == std::string_view::npos) break;
    const std::size_t start = line + kMemberLine.size() - 1;
    if (start <= parts.back().start) continue;
    const bool in_modules = modules_at != std::string_view::npos && line > modules_at;
    parts.push_back(Part{start, in_modules ? At::Modules : At::Timings, in_modules ? kInModules : kBeforeModules});
  }
  return parts;
}

template <typename Map>
Map merge_in_order(std::vector<Reader>& readers, Map Reader::*field) {
  // Of a key given in two parts the later one wins, as in a single read: merging keeps what
  // the target holds, so the parts are merged from the last to the first.
  std::size_t total = 0;
  for (auto& r : readers) total += (r.*field).size();
  Map out = std::move(readers.back().*field);
  out.reserve(total);
  for (std::size_t i = readers.size() - 1; i-- > 0;) out.merge(readers[i].*field);
  return out;
}

// The timings members of the parts one after the other, when each part's are in the writer's
// order and so are the parts; else none.
std::vector<TimingsMember> ordered_members(std::vector<Reader>& readers) {
  std::vector<TimingsMember> out;
  for (Reader& r : readers) {
    if (!r.members_in_order) return {};
    if (r.members.empty()) continue;
    if (!out.empty() && !(out.back().key < r.members.front().key)) return {};
    out.insert(out.end(), r.members.begin(), r.members.end());
  }
  return out;
}

}  // namespace

bool TestCache::parse_parts(std::string_view text, const std::stop_token& stop, bool keep_raw,
                            std::optional<TestCache>& out) {
  const std::vector<Part> parts = split_parts(text);
  if (parts.size() < 2) return false;
  std::vector<Reader> readers;
  readers.reserve(parts.size());
  readers.emplace_back(stop);
  for (std::size_t i = 1; i < parts.size(); ++i) readers.emplace_back(stop, parts[i].map, parts[i].root_seen);
  std::vector<char> ok(parts.size(), 0);
  tbb::parallel_for(std::size_t{0}, parts.size(), [&](std::size_t i) {
    const bool last = i + 1 == parts.size();
    const char* pause_at = last ? nullptr : text.data() + parts[i + 1].start;
    // Module entries kept as text are only checked: where the writer laid them out, a check of
    // their bytes against that layout spares the general reader's events (the larger part of a
    // large file). Whatever it does not take is read as before.
    if (keep_raw && parts[i].map == At::Modules && (last || parts[i + 1].map == At::Modules)) {
      ModuleMap modules;
      if (read_laid_out_modules(text, parts[i].start, pause_at, modules, stop)) {
        readers[i].modules = std::move(modules);
        ok[i] = 1;
        return;
      }
    }
    if (keep_raw && parts[i].map == At::Timings) {
      Reader fast(stop, parts[i].map, parts[i].root_seen);
      if (read_laid_out_timings(text, parts[i].start, pause_at, last ? At::Root : parts[i + 1].map, fast, stop)) {
        readers[i] = std::move(fast);
        ok[i] = 1;
        return;
      }
    }
    json::JsonCursor c(text, parts[i].start);
    if (keep_raw) readers[i].keep_raw(c, text);
    if (i == 0 && !c.skip_bom()) return;
    std::vector<bool> open;
    if (i > 0) open = {true, true};
    const json::ReadEnd end = json::read_events_from(c, readers[i], open, i > 0, pause_at, 2);
    ok[i] = last ? end == json::ReadEnd::Done
                 : end == json::ReadEnd::Paused && readers[i].stands_in(parts[i + 1].map, parts[i + 1].root_seen);
  });
  // A stop leaves the file unread; parts that did not all read leave it to a read of the whole.
  if (stop.stop_requested()) return true;
  if (!std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; })) return false;
  std::uint32_t version = 0;
  for (const Reader& r : readers)
    if (r.version_read()) version = r.version();
  if (version != kVersion) return true;
  TestCache& cache = out.emplace();
  cache.timings_ = merge_in_order(readers, &Reader::timings);
  cache.modules_ = merge_in_order(readers, &Reader::modules);
  for (const Reader& r : readers) cache.note_failures(r.failed_ids);
  if (keep_raw) cache.file_timings_ = ordered_members(readers);
  return true;
}

}  // namespace quorvel::cache
