/*
 * Stores test items as JSON and reads them back, and writes and reads durations and outcome kinds.
 * write_stored_item always emits all nine fields of a TestItem under fixed keys, writing an absent
 * param_id as null. The readers hand each value to record::read_record with a Shape and fill each
 * field by its index through read_item_field, which returns a message string on the first
 * mismatch. read_stored_items turns that message into a JsonError and stops at the first bad item.
 */
#include "worker_result/item_json.h"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "worker_result/record.h"

namespace quorvel::worker_result {

using record::Err;
using record::Field;
using types::ArrangedEntry;
using types::TestItem;

namespace {

// Each pair becomes a two-element array, so a list of pairs is an array of arrays such as
// [["a","b"]]; read_pairs reads this form back.
void write_pairs(json::JsonWriter& w, const std::vector<types::TextPair>& pairs) {
  w.begin_array();
  for (auto& [a, b] : pairs) {
    w.begin_array();
    w.string(a);
    w.string(b);
    w.end_array();
  }
  w.end_array();
}

// Listed in the order the writer emits keys. read_item_field's case numbers follow this order, so
// adding or moving an entry needs both changed.
constexpr std::array<Field, 9> kItemFields{{{"fn_name", true},
                                            {"lineno", true},
                                            {"markers", true},
                                            {"param_id", false},
                                            {"param_values", true},
                                            {"is_async", false},
                                            {"fixture_deps", false},
                                            {"fixref_deps", false},
                                            {"arranged", false}}};

constexpr std::array<Field, 2> kArrangedFields{{{"kind", true}, {"value", true}}};

const record::Shape kItemShape{kItemFields, "struct TestItem", "struct TestItem with 9 elements", 5};
const record::Shape kArrangedShape{kArrangedFields, "struct ArrangedEntry", "a tuple of size 2", 2};

// Pairs read before a bad element stay appended to `out` when the error is returned.
Err read_pairs(json::JsonValue& v, std::vector<types::TextPair>& out) {
  return record::read_array(v, [&](json::JsonValue& item) -> Err {
    types::TextPair p;
    if (auto e = record::read_pair(item, p.first, p.second)) return e;
    out.push_back(std::move(p));
    return std::nullopt;
  });
}

// The kind is read as text first and matched afterwards, so a well-formed record with an unknown
// kind such as "Other" still fails, with an error naming the two accepted variants.
Err read_arranged(json::JsonValue& v, ArrangedEntry& out) {
  std::string kind;
  if (auto e = record::read_record(v, kArrangedShape, [&](std::size_t i, json::JsonValue& fv) {
        return record::read_string(fv, i == 0 ? kind : out.value);
      }))
    return e;
  if (kind == "Type") out.kind = ArrangedEntry::Kind::Type;
  else if (kind == "Name") out.kind = ArrangedEntry::Kind::Name;
  else return fmt::format("unknown variant `{}`, expected `Type` or `Name`", kind);
  return std::nullopt;
}

// Fills one TestItem field from the record's field `i`; returning std::nullopt means the field was
// read.
Err read_item_field(std::size_t i, json::JsonValue& v, TestItem& item) {
  switch (i) {
    case 0: {
      if (!v.is_string()) return record::invalid_type(v, "a string");
      item.fn_name = types::SharedText(v.string);
      return std::nullopt;
    }
    // The bound is the largest u64, so any unsigned value that read_unsigned accepts is taken.
    case 1: return record::read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64", item.lineno);
    case 2: {
      // Names are gathered in order and then given to MarkerSet::from as one list.
      std::vector<std::string> names;
      if (auto e = record::read_array(v, [&](json::JsonValue& n) -> Err {
            names.emplace_back();
            return record::read_string(n, names.back());
          }))
        return e;
      item.markers = types::MarkerSet::from(std::move(names));
      return std::nullopt;
    }
    case 3: {
      // A null param_id leaves the item's param_id unset, matching what the writer emits for an
      // absent one.
      if (v.is_null()) return std::nullopt;
      std::string id;
      if (auto e = record::read_string(v, id)) return e;
      item.param_id = std::move(id);
      return std::nullopt;
    }
    case 4:
      return record::read_array(v, [&](json::JsonValue& p) -> Err {
        types::ParamPair pair;
        if (auto e = record::read_pair(p, pair.name, pair.value)) return e;
        item.param_values.push_back(std::move(pair));
        return std::nullopt;
      });
    case 5: return record::read_bool(v, item.is_async);
    case 6: return read_pairs(v, item.fixture_deps);
    case 7: return read_pairs(v, item.fixref_deps);
    // Index 8, `arranged`, and any higher index land here.
    default:
      return record::read_array(v, [&](json::JsonValue& a) -> Err {
        ArrangedEntry entry;
        if (auto e = read_arranged(a, entry)) return e;
        item.arranged.push_back(std::move(entry));
        return std::nullopt;
      });
  }
}

}  // namespace

void write_stored_item(json::JsonWriter& w, const TestItem& item) {
  w.begin_object();
  w.key("fn_name");
  w.string(item.fn_name.view());
  w.key("lineno");
  w.uint(item.lineno);
  w.key("markers");
  w.begin_array();
  item.markers.for_each([&](std::string_view name) { w.string(name); });
  w.end_array();
  w.key("param_id");
  if (item.param_id) w.string(*item.param_id);
  else w.null();
  w.key("param_values");
  w.begin_array();
  for (auto& p : item.param_values) {
    w.begin_array();
    w.string(p.name);
    w.string(p.value);
    w.end_array();
  }
  w.end_array();
  w.key("is_async");
  w.boolean(item.is_async);
  w.key("fixture_deps");
  write_pairs(w, item.fixture_deps);
  w.key("fixref_deps");
  write_pairs(w, item.fixref_deps);
  w.key("arranged");
  w.begin_array();
  for (auto& a : item.arranged) {
    w.begin_object();
    w.key("kind");
    // Kinds are written as "Type" or "Name", the two names read_arranged accepts.
    w.string(a.kind == ArrangedEntry::Kind::Type ? "Type" : "Name");
    w.key("value");
    w.string(a.value);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

void write_stored_items(json::JsonWriter& w, std::string_view key, const std::vector<TestItem>& items) {
  w.key(key);
  w.begin_array();
  for (auto& item : items) write_stored_item(w, item);
  w.end_array();
}

// Gives the same output as the overload above, for items held by pointer; each pointer is
// dereferenced, so none may be null.
void write_stored_items(json::JsonWriter& w, std::string_view key, const std::vector<types::TestItemPtr>& items) {
  w.key(key);
  w.begin_array();
  for (auto& item : items) write_stored_item(w, *item);
  w.end_array();
}

Result<TestItem, json::JsonError> read_stored_item(json::JsonValue& value) {
  TestItem item;
  // A field error becomes a JsonError carrying its message.
  if (auto e = record::read_record(value, kItemShape,
                                   [&](std::size_t i, json::JsonValue& v) { return read_item_field(i, v, item); }))
    return fail(json::JsonError{std::move(*e), false});
  return item;
}

Result<std::vector<TestItem>, json::JsonError> read_stored_items(json::JsonValue& value) {
  // A non-array is an error. Items are read in order, and the first failing one ends the read with
  // its error, returning none of the items before it.
  if (!value.is_array()) return fail(json::JsonError{record::invalid_type(value, "a sequence"), false});
  std::vector<TestItem> items;
  items.reserve(value.items.size());
  for (auto& v : value.items) {
    auto item = read_stored_item(v);
    if (!item) return fail(std::move(item).error());
    items.push_back(std::move(item).value());
  }
  return items;
}

Result<std::vector<TestItem>, json::JsonError> read_stored_items(std::string_view text) {
  // A parse failure returns the parser's own error unchanged.
  auto doc = json::parse_json(text);
  if (!doc) return fail(std::move(doc).error());
  return read_stored_items(*doc);
}

void write_duration(json::JsonWriter& w, types::DurationMs duration) { w.f64(duration); }

void write_outcome_kind(json::JsonWriter& w, types::OutcomeKind kind) { w.string(types::outcome_kind_name(kind)); }

Result<types::OutcomeKind, json::JsonError> read_outcome_kind(const json::JsonValue& value) {
  if (value.is_string()) return types::outcome_kind_from_name(value.string);
  // Besides a bare name string, an object with exactly one member whose value is null is read as
  // that member's key: {"K": null} gives the kind named "K". Anything else fails.
  if (value.is_object() && value.members.size() == 1 && value.members[0].value.is_null())
    return types::outcome_kind_from_name(value.members[0].key);
  return fail(json::JsonError{record::invalid_type(value, "enum OutcomeKind"), false});
}

}  // namespace quorvel::worker_result
