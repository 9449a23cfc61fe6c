// Reading timings.json straight into the cache's records. The file of a large suite holds a
// record per test; building a JSON tree of it first cost more memory and time than the run's
// other work on a warm start, so the reader's events are decoded as they come, each container
// by the record it belongs to. The rules are those of the file's records everywhere: any
// key order, unknown keys passed over, repeated fields and missing required fields refused,
// integers kept apart from numbers with a fraction, nesting limited; a stored test may also
// take its positional array form. Any breach leaves the whole file unread.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/timing_cache.h"
#include "json/events.h"
#include "json/value.h"

#include <tbb/parallel_for.h>

namespace quorvel::cache {

namespace {

using types::ArrangedEntry;
using types::TestItem;

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Field names of each record, in declaration order; a field's index is its bit in `seen`.
constexpr std::array<std::string_view, 3> kRootFields{"version", "timings", "modules"};
constexpr std::array<std::string_view, 4> kEntryFields{"duration_ms", "age", "last_outcome", "flaky_count"};
constexpr std::array<std::string_view, 4> kModuleFields{"mtime_secs", "size", "content_hash", "items"};
constexpr std::array<std::string_view, 9> kItemFields{
    "fn_name", "lineno", "markers", "param_id", "param_values", "is_async", "fixture_deps", "fixref_deps", "arranged"};
constexpr std::array<std::string_view, 2> kArrangedFields{"kind", "value"};

// Required fields as bit masks over the indexes above.
constexpr std::uint32_t kRootRequired = 0b011;
constexpr std::uint32_t kEntryRequired = 0b0011;
// A module entry without size and content hash is read (an earlier version wrote it) and never served.
constexpr std::uint32_t kModuleRequired = 0b1001;
constexpr std::uint32_t kItemRequired = 0b1'0111;
constexpr std::uint32_t kArrangedRequired = 0b11;
// The positional form of a stored test takes its first five fields at least, all nine at most.
constexpr std::size_t kItemPositionalMin = 5;

template <std::size_t N>
int field_index(const std::array<std::string_view, N>& fields, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i)
    if (fields[i] == key) return static_cast<int>(i);
  return -1;
}

/// One scalar event of the parser.
struct Scalar {
  enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Float, String };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t uint_value = 0;
  double number = 0.0;
  std::string* text = nullptr;

  bool is_number() const noexcept { return kind == Kind::Int || kind == Kind::Uint || kind == Kind::Float; }
};

// What an open container is, seen from the record it belongs to.
enum class At : std::uint8_t {
  Root,          // the file's object
  Skip,          // a value under an unknown key: checked by the parser, not kept
  Timings,       // node id -> CacheEntry
  Entry,         // one CacheEntry
  OutcomeName,   // a last_outcome in its one-key object form
  Modules,       // module path -> ModuleCacheEntry
  Module,        // one ModuleCacheEntry
  Items,         // the module's stored tests
  Item,          // one stored test (object or positional array)
  Markers,       // a stored test's marker names
  Pairs,         // param_values, fixture_deps or fixref_deps
  Pair,          // one two-text pair
  ArrangedList,  // a stored test's arranged entries
  Arranged,      // one arranged entry (object or positional array)
};

enum class PairsOf : std::uint8_t { ParamValues, FixtureDeps, FixrefDeps };

struct Frame {
  At at;
  bool object;
  // Object: the field index of the key being read (-1 for an unknown key).
  int field = -1;
  // Fields seen so far (objects), or elements so far (arrays).
  std::uint32_t seen = 0;
  std::size_t count = 0;
};

class Reader {
 public:
  explicit Reader(std::stop_token stop) : stop_(std::move(stop)) {}
  /// A reader of one module entry's text alone (its tests read), stored under `module_key`.
  Reader(std::stop_token stop, std::string module_key)
      : stop_(std::move(stop)), root_(At::Module), module_key_(std::move(module_key)) {}
  /// A reader that starts inside the timings or modules map (`map`), the file's fields in
  /// `root_seen` already read, where a member of the map comes next.
  Reader(std::stop_token stop, At map, std::uint32_t root_seen) : stop_(std::move(stop)) {
    stack_.push_back(Frame{At::Root, true, -1, root_seen});
    stack_.push_back(Frame{map, true});
  }

  /// With a cursor, each timing and module entry keeps the view of its text in the cursor's
  /// text, and the tests of a module entry are checked but not made.
  void keep_raw(const json::JsonCursor& cursor, std::string_view text) noexcept {
    cursor_ = &cursor;
    text_ = text;
  }

  /// Whether the reader stands where one made by the constructor above starts.
  bool stands_in(At map, std::uint32_t root_seen) const noexcept {
    return stack_.size() == 2 && stack_[0].at == At::Root && stack_[0].seen == root_seen && stack_[1].at == map;
  }

  /// The maps read so far; complete once the parse succeeded.
  TimingMap timings;
  ModuleMap modules;
  /// Node ids of the entries read with a failure as their last outcome (a later entry of the
  /// same id may say otherwise).
  std::vector<std::string> failed_ids;
  /// With a cursor, the timings members read, in order, while each is laid out as the writer
  /// lays it out and its key follows the one before in the writer's order (`members_in_order`).
  std::vector<TimingsMember> members;
  bool members_in_order = true;

  bool failed() const noexcept { return failed_; }
  std::uint32_t version() const noexcept { return version_; }
  bool version_read() const noexcept { return version_read_; }

  // ---- the parser's events ----
  bool null() { return scalar(Scalar{}); }
  bool boolean(bool b) {
    Scalar s;
    s.kind = Scalar::Kind::Bool;
    s.boolean = b;
    return scalar(s);
  }
  bool number_integer(std::int64_t n) {
    Scalar s;
    // A negative integer is refused by every unsigned field; zero written "-0" reads as 0.
    s.kind = n < 0 ? Scalar::Kind::Int : Scalar::Kind::Uint;
    s.uint_value = n < 0 ? 0 : static_cast<std::uint64_t>(n);
    s.number = static_cast<double>(n);
    return scalar(s);
  }
  bool number_unsigned(std::uint64_t n) {
    Scalar s;
    s.kind = Scalar::Kind::Uint;
    s.uint_value = n;
    s.number = static_cast<double>(n);
    return scalar(s);
  }
  bool number_float(double f, const std::string&) {
    Scalar s;
    s.kind = Scalar::Kind::Float;
    s.number = f;
    return scalar(s);
  }
  bool string(std::string& text) {
    Scalar s;
    s.kind = Scalar::Kind::String;
    s.text = &text;
    return scalar(s);
  }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    Frame& f = stack_.back();
    switch (f.at) {
      case At::Root: return field_key(f, kRootFields, k);
      case At::Timings: timing_key_ = std::move(k); return true;
      case At::Modules: module_key_ = std::move(k); return true;
      case At::Entry: return field_key(f, kEntryFields, k);
      case At::Module: return field_key(f, kModuleFields, k);
      case At::Item: return field_key(f, kItemFields, k);
      case At::Arranged: return field_key(f, kArrangedFields, k);
      case At::OutcomeName:
        // Exactly one member names the kind; its value must be null.
        if (f.count++ == 0) outcome_name_ = std::move(k);
        return true;
      default: return true;  // Skip
    }
  }

 private:
  bool fail() {
    failed_ = true;
    return false;
  }

  template <std::size_t N>
  bool field_key(Frame& f, const std::array<std::string_view, N>& fields, std::string_view k) {
    f.field = field_index(fields, k);
    if (f.field < 0) return true;
    const std::uint32_t bit = std::uint32_t{1} << f.field;
    if (f.seen & bit) return fail();  // a field given twice
    f.seen |= bit;
    return true;
  }

  // The position a new value takes in the innermost container: the field index of an object's
  // key, or the element index of an array (counted here).
  int position() {
    Frame& f = stack_.back();
    if (f.object) return f.field;
    return static_cast<int>(f.count++);
  }

  bool open(bool object) {
    if (stack_.size() + 1 > quorvel::json::kMaxNesting) return fail();
    if (stack_.empty()) {
      if (!object) return fail();
      if (root_ == At::Module) module_ = ModuleCacheEntry{};
      stack_.push_back(Frame{root_, true});
      return true;
    }
    if (stack_.back().at == At::Skip) return push(At::Skip, object);
    const At parent = stack_.back().at;
    const int pos = position();
    switch (parent) {
      case At::Root:
        if (pos < 0) return push(At::Skip, object);
        if (pos == 0 || !object) return fail();
        return push(pos == 1 ? At::Timings : At::Modules, true);
      case At::Timings:
        if (!object) return fail();
        entry_ = CacheEntry{};
        if (cursor_) entry_start_ = cursor_->position() - 1;
        return push(At::Entry, true);
      case At::Entry:
        if (pos < 0) return push(At::Skip, object);
        if (pos != 2 || !object) return fail();
        outcome_name_.clear();
        return push(At::OutcomeName, true);
      case At::OutcomeName: return fail();
      case At::Modules:
        if (!object) return fail();
        module_ = ModuleCacheEntry{};
        if (cursor_) module_start_ = cursor_->position() - 1;
        return push(At::Module, true);
      case At::Module:
        if (pos < 0) return push(At::Skip, object);
        if (pos != 3 || object) return fail();
        return push(At::Items, false);
      case At::Items:
        if (!cursor_) item_ = TestItem{};
        return push(At::Item, object);
      case At::Item: return open_item_field(pos, object);
      case At::Pairs:
        if (object) return fail();
        pair_[0].clear();
        pair_[1].clear();
        return push(At::Pair, false);
      case At::ArrangedList:
        arranged_ = ArrangedEntry{};
        arranged_kind_.clear();
        return push(At::Arranged, object);
      case At::Arranged:
        // Only the object form has unknown keys; the positional form holds two texts.
        if (pos < 0) return push(At::Skip, object);
        return fail();
      default: return fail();  // Markers, Pair: texts only
    }
  }

  bool open_item_field(int pos, bool object) {
    if (pos < 0) return push(At::Skip, object);
    if (object) return fail();
    switch (pos) {
      case 2: markers_.clear(); return push(At::Markers, false);
      case 4: pairs_of_ = PairsOf::ParamValues; return push(At::Pairs, false);
      case 6: pairs_of_ = PairsOf::FixtureDeps; return push(At::Pairs, false);
      case 7: pairs_of_ = PairsOf::FixrefDeps; return push(At::Pairs, false);
      case 8: return push(At::ArrangedList, false);
      default: return fail();
    }
  }

  bool push(At at, bool object) {
    stack_.push_back(Frame{at, object});
    return true;
  }

  bool scalar(const Scalar& s) {
    if (stack_.empty()) return fail();  // the file is one object
    if (stack_.back().at == At::Skip) return true;
    const At at = stack_.back().at;
    const int pos = position();
    switch (at) {
      case At::Root:
        if (pos < 0) return true;
        if (pos != 0 || s.kind != Scalar::Kind::Uint || s.uint_value > kU32Max) return fail();
        version_ = static_cast<std::uint32_t>(s.uint_value);
        version_read_ = true;
        return true;
      case At::Entry: return entry_field(pos, s);
      case At::OutcomeName: return s.kind == Scalar::Kind::Null || fail();
      case At::Module:
        if (pos < 0) return true;
        if (pos > 2 || s.kind != Scalar::Kind::Uint) return fail();
        (pos == 0   ? module_.mtime_secs
         : pos == 1 ? module_.size.emplace()
                    : module_.content_hash.emplace()) = s.uint_value;
        return true;
      case At::Item: return item_field(pos, s);
      case At::Markers:
        if (s.kind != Scalar::Kind::String) return fail();
        if (!cursor_) markers_.push_back(std::move(*s.text));
        return true;
      case At::Pair:
        if (pos > 1 || s.kind != Scalar::Kind::String) return fail();
        pair_[pos] = std::move(*s.text);
        return true;
      case At::Arranged:
        if (pos < 0) return true;
        if (pos > 1 || s.kind != Scalar::Kind::String) return fail();
        (pos == 0 ? arranged_kind_ : arranged_.value) = std::move(*s.text);
        return true;
      default: return fail();  // maps and lists whose members are records or pairs
    }
  }

  bool entry_field(int pos, const Scalar& s) {
    switch (pos) {
      case 0:
        if (!s.is_number()) return fail();
        entry_.duration_ms = s.number;
        return true;
      case 1: return read_u32(s, entry_.age);
      case 2:
        if (s.kind == Scalar::Kind::Null) return true;
        if (s.kind != Scalar::Kind::String) return fail();
        entry_.last_outcome = types::outcome_kind_from_name(*s.text);
        return true;
      case 3: return read_u32(s, entry_.flaky_count);
      default: return true;
    }
  }

  bool item_field(int pos, const Scalar& s) {
    switch (pos) {
      case 0:
        if (s.kind != Scalar::Kind::String) return fail();
        if (!cursor_) item_.fn_name = types::SharedText(*s.text);
        return true;
      case 1:
        if (s.kind != Scalar::Kind::Uint) return fail();
        item_.lineno = s.uint_value;
        return true;
      case 3:
        if (s.kind == Scalar::Kind::Null) return true;
        if (s.kind != Scalar::Kind::String) return fail();
        if (!cursor_) item_.param_id = std::move(*s.text);
        return true;
      case 5:
        if (s.kind != Scalar::Kind::Bool) return fail();
        item_.is_async = s.boolean;
        return true;
      default:
        // An unknown key of the object form is passed over; the positional form has no room
        // beyond its nine fields.
        return pos < 0 || fail();
    }
  }

  bool read_u32(const Scalar& s, std::uint32_t& out) {
    if (s.kind != Scalar::Kind::Uint || s.uint_value > kU32Max) return fail();
    out = static_cast<std::uint32_t>(s.uint_value);
    return true;
  }

  bool close() {
    Frame f = stack_.back();
    stack_.pop_back();
    switch (f.at) {
      case At::Root: return (f.seen & kRootRequired) == kRootRequired || fail();
      case At::Entry:
        if ((f.seen & kEntryRequired) != kEntryRequired || stop_.stop_requested()) return fail();
        if (cursor_) {
          entry_.raw = std::string_view(entry_start_, static_cast<std::size_t>(cursor_->position() - entry_start_));
          if (members_in_order) add_member();
        }
        if (failed_last_time(entry_)) failed_ids.push_back(timing_key_);
        timings.insert_or_assign(std::move(timing_key_), entry_);
        return true;
      case At::OutcomeName:
        if (f.count != 1) return fail();
        entry_.last_outcome = types::outcome_kind_from_name(outcome_name_);
        return true;
      case At::Module:
        if ((f.seen & kModuleRequired) != kModuleRequired) return fail();
        if (cursor_)
          module_.raw = std::string_view(module_start_, static_cast<std::size_t>(cursor_->position() - module_start_));
        modules.insert_or_assign(std::move(module_key_), std::move(module_));
        return true;
      case At::Item:
        if (f.object ? (f.seen & kItemRequired) != kItemRequired
                     : f.count < kItemPositionalMin || f.count > kItemFields.size())
          return fail();
        if (stop_.stop_requested()) return fail();
        if (cursor_) return true;
        item_.node_id = types::NodeId::make(module_key_, item_.fn_name.view(), item_.param_id);
        module_.items.push_back(std::make_shared<const TestItem>(std::move(item_)));
        return true;
      case At::Markers:
        if (!cursor_) item_.markers = types::MarkerSet::from(std::move(markers_));
        return true;
      case At::Pair: return close_pair(f);
      case At::Arranged: return close_arranged(f);
      default: return true;
    }
  }

  // The writer puts each timings member on a line of its own, its key unescaped where it needs
  // no escape: "\n    \"<key>\": <value>". Anything else ends the record of members.
  void add_member() {
    constexpr std::string_view kIndent = "\n    ";
    const std::string_view key = timing_key_;
    const std::size_t head = kIndent.size() + key.size() + 4;  // two quotes, a colon and a space
    const auto value_at = static_cast<std::size_t>(entry_.raw.data() - text_.data());
    if (value_at < head) {
      members_in_order = false;
      return;
    }
    const std::string_view lead = text_.substr(value_at - head, head);
    const std::string_view quoted = lead.substr(kIndent.size() + 1, key.size());
    if (!lead.starts_with(kIndent) || lead[kIndent.size()] != '"' || quoted != key || !lead.ends_with("\": ") ||
        (!members.empty() && !(members.back().key < quoted))) {
      members_in_order = false;
      return;
    }
    members.push_back(TimingsMember{text_.substr(value_at - head, head + entry_.raw.size()), quoted});
  }

  bool close_pair(const Frame& f) {
    if (f.count != 2) return fail();
    if (cursor_) return true;
    switch (pairs_of_) {
      case PairsOf::ParamValues:
        item_.param_values.push_back(types::ParamPair{std::move(pair_[0]), std::move(pair_[1])});
        break;
      case PairsOf::FixtureDeps: item_.fixture_deps.emplace_back(std::move(pair_[0]), std::move(pair_[1])); break;
      case PairsOf::FixrefDeps: item_.fixref_deps.emplace_back(std::move(pair_[0]), std::move(pair_[1])); break;
    }
    return true;
  }

  bool close_arranged(const Frame& f) {
    if (f.object ? (f.seen & kArrangedRequired) != kArrangedRequired : f.count != kArrangedFields.size()) return fail();
    if (arranged_kind_ == "Type") arranged_.kind = ArrangedEntry::Kind::Type;
    else if (arranged_kind_ == "Name") arranged_.kind = ArrangedEntry::Kind::Name;
    else return fail();
    if (!cursor_) item_.arranged.push_back(std::move(arranged_));
    return true;
  }

 private:
  std::stop_token stop_;
  At root_ = At::Root;
  const json::JsonCursor* cursor_ = nullptr;
  std::string_view text_;
  const char* entry_start_ = nullptr;
  const char* module_start_ = nullptr;
  std::uint32_t version_ = 0;
  bool version_read_ = false;
  std::vector<Frame> stack_;
  bool failed_ = false;
  // The record being read at each level; records of one kind never nest.
  std::string timing_key_;
  CacheEntry entry_;
  std::string outcome_name_;
  std::string module_key_;
  ModuleCacheEntry module_;
  TestItem item_;
  std::vector<std::string> markers_;
  PairsOf pairs_of_ = PairsOf::ParamValues;
  std::array<std::string, 2> pair_;
  ArrangedEntry arranged_;
  std::string arranged_kind_;
};

}  // namespace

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

bool read_laid_out_modules(std::string_view text, std::size_t start, const char* pause_at, ModuleMap& out,
                           const std::stop_token& stop);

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

}  // namespace

std::optional<TestCache> TestCache::parse_text(std::string_view text, std::stop_token stop, bool keep_raw) {
  const std::vector<Part> parts = split_parts(text);
  if (parts.size() > 1) {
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
    if (stop.stop_requested()) return std::nullopt;
    if (std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; })) {
      std::uint32_t version = 0;
      for (const Reader& r : readers)
        if (r.version_read()) version = r.version();
      if (version != kVersion) return std::nullopt;
      TestCache cache;
      cache.timings_ = merge_in_order(readers, &Reader::timings);
      cache.modules_ = merge_in_order(readers, &Reader::modules);
      for (const Reader& r : readers) cache.note_failures(r.failed_ids);
      if (keep_raw) cache.file_timings_ = ordered_members(readers);
      return cache;
    }
  }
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

}  // namespace quorvel::cache

namespace quorvel::cache {

namespace {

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

}  // namespace

std::optional<std::vector<types::TestItemPtr>> read_laid_out_items(std::string_view module_path, std::string_view raw) {
  return LaidOutItems(module_path, raw).read();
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
