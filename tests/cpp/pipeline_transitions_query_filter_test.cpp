/*
 * Checks the query filter that narrows collected tests with a small expression language.
 * collected_test_entry turns a test item into named string fields, and apply_query_dsl_filter
 * evaluates an expression over those entries. The filter returns either the kept items or an exit
 * code. It reports expression errors through a reporter built by the factory it is given, so each
 * test passes a factory that makes an ErrorSink recording each error's text.
 */
#include <gtest/gtest.h>

#include <string>

#include "pipeline/transitions/query_filter.h"
#include "query/test_entry.h"
#include "reporter_records.h"

using namespace quorvel;
using namespace quorvel::pipeline::transitions;

namespace {

// Reporter that copies each collection error's rendered text into a vector owned by the test, so
// assertions can read it after the filter returns.
struct ErrorSink : reporter::Reporter {
  std::vector<std::string>* seen;
  explicit ErrorSink(std::vector<std::string>* s) : seen(s) {}
  types::ExitCode finish(const std::vector<types::CollectError>& errors, bool,
                         const reporter::ReporterSession&) override {
    for (auto& e : errors) seen->push_back(e.to_string());
    // Returns 3 when given any error and 255 otherwise; the error cases below expect exactly this
    // 3 as the filter's result.
    return errors.empty() ? 255 : 3;
  }
};

// Builds a shared immutable test item on top of reporter_records::item, with the given id, markers
// and async flag.
types::TestItemPtr test(std::string id, std::vector<std::string> marks = {}, bool is_async = false) {
  auto it = reporter_records::item(std::move(id));
  it.markers = types::MarkerSet::from(std::move(marks));
  it.is_async = is_async;
  return std::make_shared<const types::TestItem>(std::move(it));
}

}  // namespace

TEST(QueryFilter, EntryFields) {
  auto e = query::collected_test_entry(*test("tests/a.py::test_x[1]", {"slow", "skip"}, true));
  EXPECT_EQ("tests/a.py::test_x[1]", *e.get("name"));
  EXPECT_EQ("tests/a.py", *e.get("source"));
  // Markers passed as {slow, skip} come out as "skip,slow", so the field does not keep the order
  // they were given in.
  EXPECT_EQ("skip,slow", *e.get("mark"));
  EXPECT_EQ("true", *e.get("async"));
  auto bare = query::collected_test_entry(*test("no_colons"));
  EXPECT_EQ("", *bare.get("source"));
  EXPECT_EQ("", *bare.get("mark"));
  EXPECT_EQ("false", *bare.get("async"));
  EXPECT_EQ("", *bare.get("uses"));
  // An entry carries exactly five fields: name, source, mark, async and uses.
  EXPECT_EQ(5u, bare.fields.size());
  // The fixtures it asks for, then those they reach: what `query tests` gives as "uses".
  auto used = reporter_records::item("tests/a.py::test_db");
  used.fixture_deps = {{"db", "Database"}};
  used.fixref_deps = {{"engine", "Engine"}};
  // Fixture dependencies come before fixref dependencies: db, then engine.
  EXPECT_EQ("db,engine", *query::collected_test_entry(used).get("uses"));
}

TEST(QueryFilter, SelectsInOrder) {
  std::vector<std::string> seen;
  auto make = [&] { return reporter::ReporterPtr(std::make_unique<ErrorSink>(&seen)); };
  auto r =
      apply_query_dsl_filter({test("a.py::test_a", {"slow"}), test("a.py::test_b[2]"), test("b.py::test_c", {"slow"})},
                             "mark(slow) | name(/\\[2\\]/)", make);
  auto& kept = std::get<std::vector<types::TestItemPtr>>(r);
  // Each item matches one side of the or: test_a and test_c by mark, and test_b[2] by the
  // escaped-bracket regex, so all three stay.
  ASSERT_EQ(3u, kept.size());
  auto r2 = apply_query_dsl_filter({test("a.py::test_a", {"slow"}), test("a.py::test_b")}, "not mark(slow)", make);
  ASSERT_EQ(1u, std::get<std::vector<types::TestItemPtr>>(r2).size());
  EXPECT_EQ("a.py::test_b", std::get<std::vector<types::TestItemPtr>>(r2)[0]->node_id.str());
  // Neither expression was bad, so the sink never received an error.
  EXPECT_TRUE(seen.empty());
}

TEST(QueryFilter, BadExpressionIsTheRunsOneCollectionError) {
  struct Case {
    const char* expression;
    const char* first_line;
    const char* label;
  } cases[] = {
      {"", "error: empty expression", ""},
      {"mark(slow), name(x)", "error: parse error: unexpected character ','", ""},
      {"scope(x)", "error: predicate 'scope' is not valid for resource 'tests'", "valid predicates"},
      {"name('abc", "error: unterminated string literal", "string starts here"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    auto make = [&] { return reporter::ReporterPtr(std::make_unique<ErrorSink>(&seen)); };
    // The predicate check comes first: it fails even with nothing to filter.
    auto r = apply_query_dsl_filter({}, c.expression, make);
    ASSERT_TRUE(std::holds_alternative<types::ExitCode>(r)) << c.expression;
    // The sink returned 3 because it received an error, and that code is the filter's result.
    EXPECT_EQ(3, std::get<types::ExitCode>(r));
    ASSERT_EQ(1u, seen.size());
    // Only the first line of the rendered error is compared; the rest holds the display that the
    // label check below searches.
    EXPECT_EQ(c.first_line, seen[0].substr(0, seen[0].find('\n'))) << seen[0];
    // The rendered text shows the expression where a label points into it.
    if (*c.label) {
      EXPECT_NE(std::string::npos, seen[0].find(c.label)) << seen[0];
    }
  }
}
