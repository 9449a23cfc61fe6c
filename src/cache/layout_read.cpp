// Reading timings.json straight from its text where the writer laid it out: every byte matched
// against that layout, sparing the general reader's events (cache_reader.h); anything laid out
// otherwise is left to that reader. The timings and modules maps are read so for the read in parts
// (layout_read.h), a module entry's stored tests when the entry is served (read_laid_out_items).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/cache_reader.h"
#include "cache/layout_read.h"
#include "cache/timing_cache.h"
#include "json/events.h"

#include <tbb/parallel_for.h>

namespace quorvel::cache {

namespace {

using types::ArrangedEntry;
using types::TestItem;

// Takes `word` when the text at `p` starts with it.
bool take(const char*& p, const char* end, std::string_view word) noexcept {
  if (static_cast<std::size_t>(end - p) < word.size() || std::string_view(p, word.size()) != word) return false;
  p += word.size();
  return true;
}

// Whether only JSON white space stands from `p` to `end`.
bool only_white_space(const char* p, const char* end) noexcept {
  return std::all_of(p, end, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// A text without escapes, all printable ASCII, at `p` (its opening quote); `p` is left after it.
bool plain_text(const char*& p, const char* end, std::string_view& out) noexcept {
  if (p == end || *p != '"') return false;
  const char* start = ++p;
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      out = std::string_view(start, static_cast<std::size_t>(p - start));
      ++p;
      return true;
    }
    if (c < 0x20 || c >= 0x80 || c == '\\') return false;
  }
  return false;
}

// A module entry's stored tests read straight from the text as our writer lays it out: every
// byte is matched against that layout, texts are taken only when they hold no escape and no
// byte outside printable ASCII, and numbers only in their plain decimal form. Anything else
// gives up, and the general reader decides. A run that serves many modules from the cache
// spends far less on this than on events, keys and texts made one by one.
class LaidOutItems {
 public:
  /// With `make` false the tests are only checked: `read` then gives none, and the entry's
  /// other fields are in `entry()`.
  LaidOutItems(std::string_view module_path, std::string_view text, bool make = true)
      : path_(module_path), p_(text.data()), end_(text.data() + text.size()), make_(make) {}

  const ModuleCacheEntry& entry() const noexcept { return entry_; }

  std::optional<std::vector<types::TestItemPtr>> read() {
    if (!lit("{\n      \"mtime_secs\": ") || !uint(entry_.mtime_secs) || !lit(",")) return std::nullopt;
    if (lit("\n      \"size\": ") && (!uint(entry_.size.emplace()) || !lit(",\n      \"content_hash\": ") ||
                                      !uint(entry_.content_hash.emplace()) || !lit(",")))
      return std::nullopt;
    if (lit("\n      \"build\": \"")) {
      const char* start = p_;
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      if (p_ == end_ || *p_ != '"') return std::nullopt;
      entry_.build.assign(start, p_);
      if (!lit("\",")) return std::nullopt;
    }
    constexpr std::string_view kFirstRecord = "\n        [\n          ";
    constexpr std::string_view kNextRecord = ",\n        [\n          ";
    constexpr std::string_view kNextField = ",\n          ";
    constexpr std::string_view kRecordEnd = "\n        ]";
    if (lit("\n      \"deps\": [")) {
      for (bool first = true; first || !lit("\n      ],"); first = false) {
        if (!lit(first ? kFirstRecord : kNextRecord)) return std::nullopt;
        SourceDependency& dep = entry_.deps.emplace_back();
        std::string_view path;
        if (!plain_text(p_, end_, path)) return std::nullopt;
        dep.path = path;
        if (lit(kNextField) && (!uint(dep.size.emplace()) || !lit(kNextField) || !uint(dep.content_hash)))
          return std::nullopt;
        if (!lit(kRecordEnd)) return std::nullopt;
      }
    }
    if (lit("\n      \"environ\": [")) {
      for (bool first = true; first || !lit("\n      ],"); first = false) {
        if (!lit(first ? kFirstRecord : kNextRecord)) return std::nullopt;
        SourceDependency& dep = entry_.deps.emplace_back();
        dep.kind = SourceDependency::Kind::Environment;
        std::string_view name;
        if (!plain_text(p_, end_, name)) return std::nullopt;
        dep.path = name;
        // Set: the digest of its value alone.
        if (lit(kNextField)) {
          dep.size = 0;
          if (!uint(dep.content_hash)) return std::nullopt;
        }
        if (!lit(kRecordEnd)) return std::nullopt;
      }
    }
    if (!lit("\n      \"items\": [")) return std::nullopt;
    std::vector<types::TestItemPtr> items;
    if (lit("]\n    }")) return p_ == end_ ? std::optional(std::move(items)) : std::nullopt;
    constexpr std::string_view kTail = "\n      ]\n    }";
    const std::string_view body(p_, static_cast<std::size_t>(end_ - p_));
    if (!body.ends_with(kTail)) return std::nullopt;
    const char* const body_end = end_ - kTail.size();
    // A large module's tests are read in parts side by side. A part starts at a test's opening
    // line: a brace indented four steps after a comma, which nothing inside a test can be (texts
    // hold no line break, and a test's own braces stand deeper). Each part must be read to its
    // very end, so parts agree with a single read.
    // Each part but the first starts after the comma that ends the one before.
    std::vector<const char*> ends;
    constexpr std::string_view kNext = ",\n        {";
    const std::size_t parts = std::min<std::size_t>(kMaxItemParts, body.size() / kMinItemPart);
    for (std::size_t k = 1; k < parts; ++k) {
      const std::size_t after = ends.empty() ? 0 : static_cast<std::size_t>(ends.back() - body.data()) + 1;
      const std::size_t at = body.find(kNext, std::max(k * (body.size() / parts), after));
      if (at == std::string_view::npos || body.data() + at >= body_end) break;
      ends.push_back(body.data() + at);
    }
    ends.push_back(body_end);
    std::vector<std::vector<types::TestItemPtr>> read(ends.size());
    std::vector<char> ok(read.size(), 0);
    auto read_part = [&](std::size_t i) {
      const char* begin = i == 0 ? p_ : ends[i - 1] + 1;
      LaidOutItems part(path_, std::string_view(begin, static_cast<std::size_t>(ends[i] - begin)), make_);
      ok[i] = part.read_items(read[i]);
    };
    if (read.size() == 1) read_part(0);
    else tbb::parallel_for(std::size_t{0}, read.size(), read_part);
    if (!std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; })) return std::nullopt;
    if (read.size() == 1) return std::move(read[0]);
    std::size_t total = 0;
    for (const auto& some : read) total += some.size();
    items.reserve(total);
    for (auto& some : read)
      items.insert(items.end(), std::make_move_iterator(some.begin()), std::make_move_iterator(some.end()));
    return items;
  }

 private:
  static constexpr std::size_t kMinItemPart = std::size_t{128} << 10;
  static constexpr std::size_t kMaxItemParts = 16;

  // Tests one after the other, comma-separated, to the end of the text.
  bool read_items(std::vector<types::TestItemPtr>& out) {
    for (bool first = true; first || p_ != end_; first = false) {
      if (!lit(first ? std::string_view("\n        {") : std::string_view(",\n        {"))) return false;
      if (!make_) {
        if (!check_item() || !lit("\n        }")) return false;
        continue;
      }
      auto item = read_item();
      if (!item || !lit("\n        }")) return false;
      out.push_back(std::move(item));
    }
    return true;
  }

  // Each field's line of a stored test up to its value, with the comma that ends the line before.
  static constexpr std::string_view kLineno = ",\n          \"lineno\": ";
  static constexpr std::string_view kMarkers = ",\n          \"markers\": ";
  static constexpr std::string_view kParamId = ",\n          \"param_id\": ";
  static constexpr std::string_view kParamValues = ",\n          \"param_values\": ";
  static constexpr std::string_view kIsAsync = ",\n          \"is_async\": ";
  static constexpr std::string_view kFixtureDeps = ",\n          \"fixture_deps\": ";
  static constexpr std::string_view kFixrefDeps = ",\n          \"fixref_deps\": ";
  static constexpr std::string_view kArranged = ",\n          \"arranged\": ";
  static constexpr std::string_view kInner = "\n            ";  // an element of one of its lists
  static constexpr std::string_view kInner2 = "\n              ";
  static constexpr std::string_view kListEnd = "\n          ]";
  static constexpr std::string_view kElementEnd = "\n            ";

  types::TestItemPtr read_item() {
    auto item = std::make_shared<TestItem>();
    std::string_view fn_name, param_id;
    if (!fields(*item, fn_name, param_id)) return nullptr;
    // Consecutive tests of one function (its cases) share the name's text.
    if (fn_name == last_fn_name_.view()) item->fn_name = last_fn_name_;
    else item->fn_name = last_fn_name_ = types::SharedText(fn_name);
    if (param_id.data() != nullptr) item->param_id.emplace(param_id);
    item->node_id = types::NodeId::make(path_, item->fn_name.view(), item->param_id);
    return item;
  }

  // A test read into a record of its own that the next one reuses: nothing is kept.
  bool check_item() {
    scratch_.markers = {};
    scratch_.param_values.clear();
    scratch_.fixture_deps.clear();
    scratch_.fixref_deps.clear();
    scratch_.arranged.clear();
    std::string_view fn_name, param_id;
    return fields(scratch_, fn_name, param_id);
  }

  // A test's fields, all but its name and parameter id, which are given as views (the id's
  // empty without data when it is null).
  bool fields(TestItem& item, std::string_view& fn_name, std::string_view& param_id) {
    if (!lit("\n          \"fn_name\": ") || !text(fn_name)) return false;
    if (!lit(kLineno) || !uint(item.lineno)) return false;
    if (!lit(kMarkers) || !markers(item.markers)) return false;
    if (!lit(kParamId)) return false;
    if (!lit("null") && !text(param_id)) return false;
    if (!lit(kParamValues) || !pairs(item.param_values)) return false;
    if (!lit(kIsAsync)) return false;
    if (lit("true")) item.is_async = true;
    else if (!lit("false")) return false;
    if (!lit(kFixtureDeps) || !pairs(item.fixture_deps)) return false;
    if (!lit(kFixrefDeps) || !pairs(item.fixref_deps)) return false;
    return lit(kArranged) && arranged(item.arranged);
  }

  bool lit(std::string_view word) noexcept { return take(p_, end_, word); }

  // A text without escapes, all printable ASCII.
  bool text(std::string_view& out) noexcept { return plain_text(p_, end_, out); }

  // An unsigned integer as JSON writes it: no sign, no leading zero, no fraction; it must fit.
  bool uint(std::uint64_t& out) noexcept {
    const char* start = p_;
    std::uint64_t n = 0;
    for (; p_ < end_ && *p_ >= '0' && *p_ <= '9'; ++p_) {
      const auto digit = static_cast<std::uint64_t>(*p_ - '0');
      if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
      n = n * 10 + digit;
    }
    if (p_ == start || (*start == '0' && p_ - start > 1)) return false;
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    out = n;
    return true;
  }

  // "[]", or "[", each element on a line of its own one level in, and "]" on the field's level.
  template <typename Element>
  bool list(const Element& element) {
    if (lit("[]")) return true;
    if (!lit("[")) return false;
    for (bool first = true;; first = false) {
      if (!first && !lit(",")) return false;
      if (!lit(kInner) || !element()) return false;
      if (lit(kListEnd)) return true;
    }
  }

  bool markers(types::MarkerSet& out) {
    std::vector<std::string> names;
    if (!list([&] {
          std::string_view name;
          if (!text(name)) return false;
          names.emplace_back(name);
          return true;
        }))
      return false;
    if (!names.empty()) out = types::MarkerSet::from(std::move(names));
    return true;
  }

  bool pair(std::string_view& first, std::string_view& second) {
    return lit("[") && lit(kInner2) && text(first) && lit(",") && lit(kInner2) && text(second) && lit(kElementEnd) &&
           lit("]");
  }

  template <typename Pairs>
  bool pairs(Pairs& out) {
    return list([&] {
      std::string_view first, second;
      if (!pair(first, second)) return false;
      out.push_back({std::string(first), std::string(second)});
      return true;
    });
  }

  bool arranged(std::vector<ArrangedEntry>& out) {
    return list([&] {
      std::string_view kind, value;
      if (!lit("{") || !lit(kInner2) || !lit("\"kind\": ") || !text(kind) || !lit(",") || !lit(kInner2) ||
          !lit("\"value\": ") || !text(value) || !lit(kElementEnd) || !lit("}"))
        return false;
      ArrangedEntry entry;
      if (kind == "Type") entry.kind = ArrangedEntry::Kind::Type;
      else if (kind == "Name") entry.kind = ArrangedEntry::Kind::Name;
      else return false;
      entry.value = std::string(value);
      out.push_back(std::move(entry));
      return true;
    });
  }

  std::string_view path_;
  const char* p_;
  const char* end_;
  bool make_ = true;
  ModuleCacheEntry entry_;
  TestItem scratch_;
  types::SharedText last_fn_name_;
};

}  // namespace

namespace detail {

// The members of the timings map from `start` (the opening quote of a key) as the writer lays
// them out, into `reader` as its events would have put them there. They end at `pause_at`
// (where the next part starts, in the map `next`); or the map ends, and the modules map follows,
// read as `read_laid_out_modules` reads it. False when anything is laid out otherwise: the caller
// then reads the part with the general reader.
bool read_laid_out_timings(std::string_view text, std::size_t start, const char* pause_at, At next, Reader& reader,
                           const std::stop_token& stop) {
  constexpr std::string_view kDuration = "{\n      \"duration_ms\": ";
  constexpr std::string_view kAge = ",\n      \"age\": ";
  constexpr std::string_view kOutcome = ",\n      \"last_outcome\": ";
  constexpr std::string_view kFlaky = ",\n      \"flaky_count\": ";
  constexpr std::string_view kEntryEnd = "\n    }";
  constexpr std::string_view kNextMember = ",\n    \"";
  constexpr std::string_view kToModules = "\n  },\n  \"modules\": {";
  const char* const end = text.data() + text.size();
  const char* p = text.data() + start;
  auto lit = [&](std::string_view word) { return take(p, end, word); };
  json::JsonCursor::Number number;
  // An unsigned integer of 32 bits, as the general reader takes one.
  auto u32 = [&](std::uint32_t& out) {
    json::JsonCursor c(text, static_cast<std::size_t>(p - text.data()));
    if (!c.number(number) || number.kind != json::JsonCursor::Number::Kind::Unsigned || number.unsigned_value > kU32Max)
      return false;
    out = static_cast<std::uint32_t>(number.unsigned_value);
    p = c.position();
    return true;
  };
  for (std::size_t read = 0;; ++read) {
    if ((read & 1023) == 0 && stop.stop_requested()) return false;
    const char* const member = p - 5;  // the line break before the key
    std::string_view key;
    if (!plain_text(p, end, key) || !lit(": ")) return false;
    const char* const entry_start = p;
    CacheEntry entry;
    if (!lit(kDuration)) return false;
    json::JsonCursor c(text, static_cast<std::size_t>(p - text.data()));
    if (!c.number(number)) return false;
    switch (number.kind) {
      case json::JsonCursor::Number::Kind::Unsigned:
        entry.duration_ms = static_cast<double>(number.unsigned_value);
        break;
      case json::JsonCursor::Number::Kind::Integer: entry.duration_ms = static_cast<double>(number.integer); break;
      case json::JsonCursor::Number::Kind::Float: entry.duration_ms = number.floating; break;
    }
    p = c.position();
    if (!lit(kAge) || !u32(entry.age) || !lit(kOutcome)) return false;
    if (!lit("null")) {
      std::string_view name;
      if (!plain_text(p, end, name)) return false;
      entry.last_outcome = types::outcome_kind_from_name(name);
    }
    if (!lit(kFlaky) || !u32(entry.flaky_count) || !lit(kEntryEnd)) return false;
    entry.raw = std::string_view(entry_start, static_cast<std::size_t>(p - entry_start));
    if (reader.members_in_order) {
      if (reader.members.empty() || reader.members.back().key < key)
        reader.members.push_back(TimingsMember{std::string_view(member, static_cast<std::size_t>(p - member)), key});
      else reader.members_in_order = false;
    }
    if (failed_last_time(entry)) reader.failed_ids.emplace_back(key);
    reader.timings.insert_or_assign(std::string(key), entry);
    if (lit(kNextMember)) {
      --p;  // the next key's opening quote
      if (p == pause_at) return next == At::Timings;
      if (pause_at != nullptr && p > pause_at) return false;
      continue;
    }
    if (!lit(kToModules)) return false;
    if (lit("\n    \""))
      return read_laid_out_modules(text, static_cast<std::size_t>(p - 1 - text.data()), pause_at, reader.modules,
                                   stop) &&
             (pause_at == nullptr || next == At::Modules);
    // No modules: the file ends here.
    return pause_at == nullptr && lit("}\n}") && only_white_space(p, end);
  }
}

// The members of the modules map from `start` (the opening quote of a key) as the writer lays
// them out: a key without escapes on its own line, its entry's tests checked against the layout
// and its text kept. The members end at `pause_at` (where the next part starts), or, without it,
// the map and the file's object end and only white space follows. False, with nothing in `out`
// that counts, when anything is laid out otherwise.
bool read_laid_out_modules(std::string_view text, std::size_t start, const char* pause_at, ModuleMap& out,
                           const std::stop_token& stop) {
  constexpr std::string_view kNextMember = ",\n    \"";
  constexpr std::string_view kEntryEnd = "\n    }";
  constexpr std::string_view kFileEnd = "\n  }\n}";
  const char* const end = text.data() + text.size();
  const char* p = text.data() + start;
  for (;;) {
    std::string_view key;
    if (stop.stop_requested() || !plain_text(p, end, key) || !take(p, end, ": ")) return false;
    // No line of a test in this layout starts four spaces in, and no text holds a line break.
    const std::size_t close = std::string_view(p, static_cast<std::size_t>(end - p)).find(kEntryEnd);
    if (close == std::string_view::npos) return false;
    const std::string_view raw(p, close + kEntryEnd.size());
    LaidOutItems check(key, raw, false);
    if (!check.read()) return false;
    ModuleCacheEntry entry = check.entry();
    entry.raw = raw;
    out.insert_or_assign(std::string(key), std::move(entry));
    p += raw.size();
    if (take(p, end, kNextMember)) {
      --p;  // the next key's opening quote
      if (p == pause_at) return true;
      if (pause_at != nullptr && p > pause_at) return false;
      continue;
    }
    // White space may follow the file's object, nothing else.
    return pause_at == nullptr && take(p, end, kFileEnd) && only_white_space(p, end);
  }
}

}  // namespace detail

std::optional<std::vector<types::TestItemPtr>> read_laid_out_items(std::string_view module_path, std::string_view raw) {
  return LaidOutItems(module_path, raw).read();
}

}  // namespace quorvel::cache
