/*
 * Tests how one JSON wire line becomes an outcome. resolve parses the line with read_wire_result,
 * records a test failure with the message if parsing fails, and converts the result with
 * into_outcome. The RawOutcome test covers into_test_outcome, which does not filter line lists the
 * way the wire path does.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker_result/convert.h"
#include "worker_result/wire.h"

using namespace quorvel::worker_result;
using namespace quorvel::types;

namespace {

ResolvedOutcome resolve(const std::string& line) {
  auto r = read_wire_result(line);
  EXPECT_TRUE(r) << line << ": " << (r ? "" : r.error().message);
  return std::move(r).value().into_outcome();
}

}  // namespace

TEST(FilterTips, KeepsPositiveInOrder) {
  // Positive values keep their order and duplicates, while zero and negative values are dropped.
  EXPECT_EQ((std::vector<std::uint64_t>{3, 3, 7}), filter_tips({3, 0, -1, 3, 7}));
  EXPECT_TRUE(filter_tips({0, -2}).empty());
  EXPECT_TRUE(filter_tips({}).empty());
}

TEST(IntoOutcome, LineListsAreFilteredAndNeverEmpty) {
  struct Case {
    const char* line;
    LineList lines;
  };
  const std::vector<Case> cases = {
      {R"({"outcome":"passed","node_id":"n","duration_ms":1,"no_message_lines":[3,0,-1,3,7]})",
       std::vector<std::uint64_t>{3, 3, 7}},
      {R"({"outcome":"passed","node_id":"n","duration_ms":1,"no_message_lines":[0,-2]})", std::nullopt},
      {R"({"outcome":"passed","node_id":"n","duration_ms":1})", std::nullopt},
      {R"({"outcome":"warned","node_id":"n","duration_ms":1,"message":"w","no_message_lines":[0,-2]})", std::nullopt},
      {R"({"outcome":"warned","node_id":"n","duration_ms":1,"message":"w","no_message_lines":[5]})",
       std::vector<std::uint64_t>{5}},
  };
  // no_message_lines is filtered the way filter_tips filters. When nothing positive remains, or
  // the field is absent, lines is nullopt rather than an empty list, for both passed and warned
  // outcomes.
  for (auto& c : cases) {
    ResolvedOutcome r = resolve(c.line);
    if (auto* p = r.outcome.get_if<outcome::Passed>()) {
      EXPECT_EQ(c.lines, p->lines) << c.line;
    } else {
      auto* w = r.outcome.get_if<outcome::Warned>();
      ASSERT_NE(nullptr, w) << c.line;
      EXPECT_EQ("w", w->message);
      EXPECT_EQ(c.lines, w->lines) << c.line;
    }
  }
}

TEST(IntoOutcome, FailedAlwaysHasComparisonErrorNever) {
  // A failed outcome gets an empty ComparisonDetail even without comparison fields. lineno
  // defaults to 0, and the negative duration passes through unchanged.
  ResolvedOutcome failed = resolve(R"({"outcome":"failed","node_id":"x::y","duration_ms":-5,"message":"m"})");
  EXPECT_EQ("x::y", failed.node_id.view());
  EXPECT_EQ(-5.0, failed.duration);
  ASSERT_TRUE(failed.outcome.is<outcome::Failed>());
  const FailureDiagnostic* d = failed.outcome.diagnostic();
  ASSERT_TRUE(d->comparison);
  EXPECT_EQ(ComparisonDetail{}, *d->comparison);
  EXPECT_EQ(0u, d->lineno);
  EXPECT_EQ("m", d->message);

  ResolvedOutcome error =
      resolve(R"({"outcome":"error","node_id":"n","duration_ms":1e300,"lineno":9,"file":"f.py","source_line":"s",)"
              R"("frames":[{"file":"a.py","lineno":2,"name":"fn","line":"x = 1","locals":[["x","1"]]}]})");
  ASSERT_TRUE(error.outcome.is<outcome::Error>());
  EXPECT_EQ(1e300, error.duration);
  const FailureDiagnostic* e = error.outcome.diagnostic();
  EXPECT_FALSE(e->comparison);
  EXPECT_EQ(9u, e->lineno);
  ASSERT_EQ(1u, e->frames.size());
  EXPECT_EQ((Frame{"a.py", 2, "fn", "x = 1", {{"x", "1"}}}), e->frames[0]);

  ResolvedOutcome full =
      resolve(R"({"outcome":"failed","node_id":"n","duration_ms":1,"lineno":null,"left":"1","right":"2","op":"==",)"
              R"("field_diffs":[["a","1","2"]]})");
  const FailureDiagnostic* f = full.outcome.diagnostic();
  EXPECT_EQ(0u, f->lineno);
  EXPECT_EQ((ComparisonDetail{"1", "2", "==", {{"a", "1", "2"}}}), *f->comparison);
}

TEST(IntoOutcome, MessageKindsMapByName) {
  struct Case {
    const char* line;
    OutcomeKind kind;
    bool failing;
  };
  // xpassed counts as failing only when strict is true; without strict it does not. timeout counts
  // as failing, while skipped and xfailed do not.
  const std::vector<Case> cases = {
      {R"({"outcome":"skipped","node_id":"n","duration_ms":1,"message":"why"})", OutcomeKind::Skipped, false},
      {R"({"outcome":"xfailed","node_id":"n","duration_ms":1,"message":"why"})", OutcomeKind::XFailed, false},
      {R"({"outcome":"timeout","node_id":"n","duration_ms":1,"message":"why"})", OutcomeKind::Timeout, true},
      {R"({"outcome":"xpassed","node_id":"n","duration_ms":1,"strict":true})", OutcomeKind::XPassed, true},
      {R"({"outcome":"xpassed","node_id":"n","duration_ms":1})", OutcomeKind::XPassed, false},
  };
  for (auto& c : cases) {
    ResolvedOutcome r = resolve(c.line);
    EXPECT_EQ(c.kind, r.outcome.kind()) << c.line;
    EXPECT_EQ(c.failing, r.outcome.is_failing()) << c.line;
  }
  EXPECT_EQ("why", resolve(cases[0].line).outcome.get_if<outcome::Skipped>()->message);
}

TEST(RawOutcome, InProcessRoadKeepsLinesUnfiltered) {
  // Here zero is kept in {0, 4}, unlike the wire path, while an empty list still gives no lines.
  TestOutcome passed = RawOutcome{raw::Passed{{0, 4}}}.into_test_outcome();
  EXPECT_EQ((LineList{std::vector<std::uint64_t>{0, 4}}), passed.get_if<outcome::Passed>()->lines);
  TestOutcome empty = RawOutcome{raw::Warned{"w", {}}}.into_test_outcome();
  EXPECT_FALSE(empty.get_if<outcome::Warned>()->lines);
}
