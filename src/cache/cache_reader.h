#pragma once
// The general reader of timings.json: the parser's events (json/events.h) decoded as they come,
// straight into the cache's records. The file of a large suite holds a record per test; building
// a JSON tree of it first cost more memory and time than the run's other work on a warm start, so
// each container is decoded by the record it belongs to. The rules are those of the file's
// records everywhere: any key order, unknown keys passed over, repeated fields and missing
// required fields refused, integers kept apart from numbers with a fraction, nesting limited; a
// stored test may also take its positional array form. Any breach leaves the whole file unread.
//
// Private to the cache's readers: the whole read and the entry (cache_reader.cpp), the read in
// parts (parallel_read.cpp) and the layout reading (layout_read.cpp) share it. Its events are
// written in the class so that they are inlined into the parser's loop wherever it runs.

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

namespace quorvel::cache::detail {

using types::ArrangedEntry;
using types::TestItem;

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Field names of each record, in declaration order; a field's index is its bit in `seen`.
constexpr std::array<std::string_view, 3> kRootFields{"version", "timings", "modules"};
constexpr std::array<std::string_view, 4> kEntryFields{"duration_ms", "age", "last_outcome", "flaky_count"};
constexpr std::array<std::string_view, 7> kModuleFields{"mtime_secs", "size", "content_hash", "items",
                                                        "build",      "deps", "environ"};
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
  Deps,          // the files a module's import may run
  Dep,           // one of them: its path, or its path, size and content hash
  Environ,       // the environment variables a module's import read
  EnvironRead,   // one of them: its name, or its name and its value's hash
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
        if (object || (pos != 3 && pos != 5 && pos != 6)) return fail();
        return push(pos == 3 ? At::Items : pos == 5 ? At::Deps : At::Environ, false);
      case At::Deps:
      case At::Environ:
        if (object) return fail();
        module_.deps.emplace_back();
        if (parent == At::Environ) module_.deps.back().kind = SourceDependency::Kind::Environment;
        return push(parent == At::Deps ? At::Dep : At::EnvironRead, false);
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
        if (pos == 4) {
          if (s.kind != Scalar::Kind::String) return fail();
          module_.build = std::move(*s.text);
          return true;
        }
        if (pos > 2 || s.kind != Scalar::Kind::Uint) return fail();
        (pos == 0   ? module_.mtime_secs
         : pos == 1 ? module_.size.emplace()
                    : module_.content_hash.emplace()) = s.uint_value;
        return true;
      case At::Item: return item_field(pos, s);
      case At::Dep: {
        SourceDependency& dep = module_.deps.back();
        if (pos == 0 && s.kind == Scalar::Kind::String) dep.path = std::move(*s.text);
        else if (pos == 1 && s.kind == Scalar::Kind::Uint) dep.size = s.uint_value;
        else if (pos == 2 && s.kind == Scalar::Kind::Uint) dep.content_hash = s.uint_value;
        else return fail();
        return true;
      }
      case At::EnvironRead: {
        // A name, and the hash of the value it had when it was set.
        SourceDependency& dep = module_.deps.back();
        if (pos == 0 && s.kind == Scalar::Kind::String) dep.path = std::move(*s.text);
        else if (pos == 1 && s.kind == Scalar::Kind::Uint) dep.size = 0, dep.content_hash = s.uint_value;
        else return fail();
        return true;
      }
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
      case At::Dep: return f.count == 1 || f.count == 3 || fail();
      case At::EnvironRead: return f.count == 1 || f.count == 2 || fail();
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

}  // namespace quorvel::cache::detail
