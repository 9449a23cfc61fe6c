// Reading timings.json: the entry points. A large file is read in parts side by side
// (parallel_read.cpp), a part laid out as the writer lays it out straight from its text
// (layout_read.cpp), any other by the general reader (cache_reader.h); a small file, or one whose
// parts did not all read, is read whole by the general reader.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/cache_reader.h"
#include "cache/timing_cache.h"
#include "json/events.h"

namespace quorvel::cache {

using detail::Reader;

std::optional<TestCache> TestCache::parse(std::string_view text) { return parse(text, std::stop_token{}); }

std::optional<TestCache> TestCache::parse(std::string_view text, std::stop_token stop) {
  return parse_text(text, std::move(stop), false);
}

std::optional<TestCache> TestCache::parse_kept(std::shared_ptr<const std::string> text, std::stop_token stop) {
  const std::string_view view = *text;
  return parse_kept(std::move(text), view, std::move(stop));
}

std::optional<TestCache> TestCache::parse_kept(std::shared_ptr<const void> owner, std::string_view text,
                                               std::stop_token stop) {
  auto cache = parse_text(text, std::move(stop), true);
  if (cache) cache->text_ = std::move(owner);
  return cache;
}

std::optional<TestCache> TestCache::parse_text(std::string_view text, std::stop_token stop, bool keep_raw) {
  if (std::optional<TestCache> cache; parse_parts(text, stop, keep_raw, cache)) return cache;
  Reader reader(std::move(stop));
  json::JsonCursor c(text);
  if (keep_raw) reader.keep_raw(c, text);
  std::vector<bool> open;
  const bool ok = c.skip_bom() && json::read_events_from(c, reader, open, false) == json::ReadEnd::Done;
  if (!ok || reader.failed() || reader.version() != kVersion) return std::nullopt;
  TestCache cache;
  cache.timings_ = std::move(reader.timings);
  cache.modules_ = std::move(reader.modules);
  cache.note_failures(reader.failed_ids);
  if (keep_raw && reader.members_in_order) cache.file_timings_ = std::move(reader.members);
  return cache;
}

std::optional<std::vector<types::TestItemPtr>> read_module_items(std::string_view module_path, std::string_view raw) {
  if (auto items = read_laid_out_items(module_path, raw)) return items;
  Reader reader(std::stop_token{}, std::string(module_path));
  if (!json::read_events(raw, reader) || reader.failed()) return std::nullopt;
  auto it = reader.modules.find(module_path);
  if (it == reader.modules.end()) return std::nullopt;
  return std::move(it->second.items);
}

}  // namespace quorvel::cache
