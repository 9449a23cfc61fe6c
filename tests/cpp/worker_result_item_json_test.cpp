/*
 * Checks the stored JSON form of collected test items and two small stored values. The pretty
 * writer must give an exact byte layout with a fixed key order, and its output must read back to
 * an equal item. The reader takes keyed objects or positional arrays, fills defaults for optional
 * keys, and refuses repeated keys, wrong types and malformed entries. Duration and outcome-kind
 * helpers are checked against their written text and against the spellings the reader maps or
 * refuses.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "worker_result/item_json.h"

using namespace quorvel::worker_result;
using namespace quorvel::json;
using namespace quorvel::types;

namespace {

// Turns a parse failure into the same error type as a bad item, so each case below needs only one
// check.
quorvel::Result<TestItem, JsonError> read_one(const std::string& text) {
  auto doc = parse_json(text);
  if (!doc) return quorvel::fail(std::move(doc).error());
  return read_stored_item(*doc);
}

}  // namespace

TEST(StoredItem, WritesExactPrettyLayout) {
  TestItem item;
  // The name mixes an escaped quote, a tab, a control byte and a non-ASCII letter, so the expected
  // text pins down every escape rule at once.
  item.fn_name = SharedText("test_\"q\"\t\x01é");
  item.lineno = 12;
  item.markers = MarkerSet::from({"slow", "skip"});
  item.param_values = {{"a", "1"}};
  item.fixture_deps = {{"db", "x"}};
  item.arranged = {{ArrangedEntry::Kind::Type, "Cls"}, {ArrangedEntry::Kind::Name, "n"}};

  std::string out;
  // The third argument starts the writer at depth 3. With two-space steps, the closing bracket
  // sits at six spaces and each element at eight, while the key line itself starts at column zero.
  JsonWriter w(out, JsonWriter::Style::Pretty, 3);
  write_stored_items(w, "items", std::vector<TestItem>{item});
  // Every key is written even when empty or default: param_id as null, is_async as false,
  // fixref_deps as []. Markers given as slow, skip come out as skip, slow.
  const std::string expected = R"("items": [
        {
          "fn_name": "test_\"q\"\t\u0001é",
          "lineno": 12,
          "markers": [
            "skip",
            "slow"
          ],
          "param_id": null,
          "param_values": [
            [
              "a",
              "1"
            ]
          ],
          "is_async": false,
          "fixture_deps": [
            [
              "db",
              "x"
            ]
          ],
          "fixref_deps": [],
          "arranged": [
            {
              "kind": "Type",
              "value": "Cls"
            },
            {
              "kind": "Name",
              "value": "n"
            }
          ]
        }
      ])";
  EXPECT_EQ(expected, out);

  // What is written reads back to the same test.
  auto back = read_stored_items(out.substr(out.find('[')));
  // The reader gets the text from the first '[' on, because the "items": prefix is not a JSON
  // value by itself.
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(1u, back->size());
  const TestItem& r = (*back)[0];
  EXPECT_EQ(item.fn_name, r.fn_name);
  EXPECT_EQ(12u, r.lineno);
  EXPECT_EQ(item.markers.to_vec(), r.markers.to_vec());
  EXPECT_FALSE(r.param_id);
  EXPECT_EQ(item.param_values, r.param_values);
  EXPECT_EQ(item.fixture_deps, r.fixture_deps);
  EXPECT_EQ(item.arranged, r.arranged);
  // node_id is not among the written keys, so it stays empty after reading.
  EXPECT_TRUE(r.node_id.empty());
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string text;
    const char* json;
  };
  // The NUL case is built with an explicit length of 2, since a C string would end at the NUL.
  const std::vector<Case> cases = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x1f", 2), R"("\u0000\u001f")"},
      {"\x7f/é€", "\"\x7f/é€\""},
      {"", R"("")"},
  };
  for (auto& c : cases) {
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(c.json, out);
  }
}

// An empty list stays on the key line as [], while the enclosing object still breaks lines and
// indents by two. Pointer vectors are accepted as well as values.
TEST(StoredItem, EmptyListIsWrittenOnTheKeyLine) {
  std::string out;
  JsonWriter w(out, JsonWriter::Style::Pretty);
  w.begin_object();
  write_stored_items(w, "items", std::vector<TestItemPtr>{});
  w.end_object();
  EXPECT_EQ("{\n  \"items\": []\n}", out);
}

// Only fn_name, lineno, markers and param_values are required. A missing or null param_id reads as
// absent, but "" is a present id, which NodeId::make shows by adding empty brackets.
TEST(StoredItem, ReadsDefaultsAndOptionalKeys) {
  auto minimal = read_one(R"({"fn_name":"t","lineno":3,"markers":[],"param_values":[]})");
  ASSERT_TRUE(minimal) << minimal.error().message;
  EXPECT_FALSE(minimal->param_id);
  EXPECT_FALSE(minimal->is_async);
  EXPECT_TRUE(minimal->fixture_deps.empty() && minimal->fixref_deps.empty() && minimal->arranged.empty());
  EXPECT_TRUE(minimal->markers.empty());

  auto null_id =
      read_one(R"({"fn_name":"t","lineno":3,"markers":[],"param_values":[],"param_id":null,"node_id":{"any":[1]}})");
  ASSERT_TRUE(null_id);
  EXPECT_FALSE(null_id->param_id);

  auto empty_id = read_one(R"({"fn_name":"t","lineno":3,"markers":[],"param_values":[],"param_id":""})");
  ASSERT_TRUE(empty_id);
  ASSERT_TRUE(empty_id->param_id);
  EXPECT_EQ("f.py::t[]", NodeId::make("f.py", empty_id->fn_name.view(), empty_id->param_id).view());

  // Repeated markers collapse, so ["db","skip","db"] yields two markers, listed skip then db.
  auto markers = read_one(R"({"fn_name":"t","lineno":3,"markers":["db","skip","db"],"param_values":[]})");
  ASSERT_TRUE(markers);
  EXPECT_EQ((std::vector<std::string>{"skip", "db"}), markers->markers.to_vec());

  // Five positional values map in the written key order: fn_name, lineno, markers, param_id,
  // param_values.
  auto positional = read_one(R"(["t",3,[],null,[]])");
  ASSERT_TRUE(positional);
  EXPECT_EQ("t", positional->fn_name.view());
  EXPECT_EQ(3u, positional->lineno);

  // An arranged entry may be an object with keys in any order and extra keys, or a two-element
  // [kind, value] array.
  auto arranged = read_one(
      R"({"fn_name":"t","lineno":1,"markers":[],"param_values":[],"arranged":[{"value":"C","kind":"Type","x":1},["Name","n"]]})");
  ASSERT_TRUE(arranged);
  EXPECT_EQ((std::vector<ArrangedEntry>{{ArrangedEntry::Kind::Type, "C"}, {ArrangedEntry::Kind::Name, "n"}}),
            arranged->arranged);
}

// Each text breaks one rule: a missing key or value, a repeated key, a negative, fractional or
// quoted lineno, a null where none is allowed, a one-element pair, a wrong positional length, a
// lowercase kind, or a bare string.
TEST(StoredItem, Refuses) {
  const std::vector<const char*> bad = {
      R"({"fn_name":"t","lineno":3,"param_values":[]})",                          // no markers
      R"({"fn_name":"t","lineno":3,"lineno":3,"markers":[],"param_values":[]})",  // repeated key
      R"({"fn_name":"t","lineno":-1,"markers":[],"param_values":[]})",
      R"({"fn_name":"t","lineno":3.0,"markers":[],"param_values":[]})",
      R"({"fn_name":"t","lineno":"3","markers":[],"param_values":[]})",
      R"({"fn_name":"t","lineno":3,"markers":[],"param_values":[],"is_async":null})",
      R"({"fn_name":"t","lineno":3,"markers":null,"param_values":[]})",
      R"({"fn_name":"t","lineno":3,"markers":[],"param_values":[["a"]]})",
      R"(["t",3,[],null])",
      R"(["t",3,[],null,[],false,[],[],[],"extra"])",
      R"({"fn_name":"t","lineno":1,"markers":[],"param_values":[],"arranged":[{"kind":"name","value":"x"}]})",
      R"({"fn_name":"t","lineno":1,"markers":[],"param_values":[],"arranged":[{"kind":"Name"}]})",
      R"({"fn_name":"t","lineno":1,"markers":[],"param_values":[],"arranged":[{"kind":"Name","kind":"Name","value":"v"}]})",
      R"("t")",
  };
  for (auto* text : bad) EXPECT_FALSE(read_one(text)) << text;
}

// Finite durations always carry a fractional digit, so 3.0 is written and not 3. NaN and both
// infinities are written as null, since JSON has no literal for them.
TEST(StoredForms, DurationAndOutcomeKind) {
  struct Case {
    double value;
    const char* text;
  };
  const std::vector<Case> durations = {{12.5, "12.5"},
                                       {3.0, "3.0"},
                                       {0.1, "0.1"},
                                       {std::nan(""), "null"},
                                       {std::numeric_limits<double>::infinity(), "null"},
                                       {-std::numeric_limits<double>::infinity(), "null"}};
  for (auto& c : durations) {
    std::string out;
    JsonWriter w(out);
    write_duration(w, c.value);
    EXPECT_EQ(c.text, out);
  }

  std::string kind_text;
  JsonWriter kw(kind_text);
  kw.begin_array();
  write_outcome_kind(kw, OutcomeKind::XPassed);
  write_outcome_kind(kw, OutcomeKind::Unknown);
  kw.end_array();
  EXPECT_EQ(R"(["xpassed","unknown"])", kind_text);

  struct KindCase {
    const char* json;
    std::optional<OutcomeKind> kind;  // nullopt: refused
  };
  // Unrecognised strings, including "FAILED" and "", map to Unknown. An object needs exactly one
  // key with a null value, and its key is mapped the same way. Numbers, null, a non-null member or
  // two keys are refused.
  const std::vector<KindCase> kinds = {{R"("failed")", OutcomeKind::Failed},
                                       {R"("flaky")", OutcomeKind::Flaky},
                                       {R"("unknown")", OutcomeKind::Unknown},
                                       {R"("FAILED")", OutcomeKind::Unknown},
                                       {R"("")", OutcomeKind::Unknown},
                                       {R"({"timeout":null})", OutcomeKind::Timeout},
                                       {R"({"Timeout":null})", OutcomeKind::Unknown},
                                       {"1", std::nullopt},
                                       {"null", std::nullopt},
                                       {R"({"passed":1})", std::nullopt},
                                       {R"({"passed":null,"failed":null})", std::nullopt}};
  for (auto& c : kinds) {
    auto doc = parse_json(c.json);
    ASSERT_TRUE(doc) << c.json;
    auto kind = read_outcome_kind(*doc);
    if (c.kind) {
      ASSERT_TRUE(kind) << c.json;
      EXPECT_EQ(*c.kind, *kind) << c.json;
    } else {
      EXPECT_FALSE(kind) << c.json;
    }
  }
}
