/*
 * Tests the core value types: node ids, marker sets, test items, outcomes and collection errors.
 * Several checks assert that copies share their text buffers (same_buffer), while owned data such
 * as parameter values and failure diagnostics is copied deeply. Other checks pin the exact
 * messages of the sentinel outcomes and of error displays.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <unordered_set>

#include <fmt/format.h>

#include "types/exit.h"
#include "types/item.h"
#include "types/node_id.h"
#include "types/outcome.h"

using namespace quorvel::types;

TEST(NodeId, Compose) {
  EXPECT_EQ("tests/test_a.py::test_x", NodeId::make("tests/test_a.py", "test_x", std::nullopt).view());
  // An empty parameter string still adds the brackets; only nullopt leaves them off.
  EXPECT_EQ("tests/test_a.py::test_x[1-2]", NodeId::make("tests/test_a.py", "test_x", "1-2").view());
  EXPECT_EQ("tests/test_a.py::test_x[]", NodeId::make("tests/test_a.py", "test_x", "").view());
}

TEST(NodeId, EqualityHashDisplayAndModulePath) {
  NodeId composed = NodeId::make("tests/test_a.py", "test_x", "p");
  // An id composed from parts and one built from the full text compare equal and hash alike, so
  // either one finds the other in an unordered set.
  NodeId reported("tests/test_a.py::test_x[p]");
  EXPECT_EQ(reported, NodeId(std::string("tests/test_a.py::test_x[p]")));
  EXPECT_EQ(composed, reported);
  EXPECT_EQ(std::hash<NodeId>()(composed), std::hash<NodeId>()(reported));
  std::unordered_set<NodeId> set{composed};
  EXPECT_EQ(1u, set.count(reported));

  // A width of 80 adds no padding to a NodeId, while LineNo is right-aligned to width 5.
  EXPECT_EQ("tests/test_a.py::test_x[p]", fmt::format("{:>80}", composed));
  EXPECT_EQ("NodeId(\"a\\\"b\\n\")", NodeId(std::string_view("a\"b\n")).debug());
  EXPECT_EQ("   42", fmt::format("{:>5}", LineNo{42}));

  // module_path is the text before the first "::", or empty when the id has no separator.
  EXPECT_EQ("tests/test_a.py", NodeId(std::string_view("tests/test_a.py::TestCls::test_m")).module_path());
  EXPECT_EQ("", NodeId(std::string_view("no_separator")).module_path());

  // Copies share the text instead of copying it.
  NodeId copy = composed;
  EXPECT_TRUE(copy.text().same_buffer(composed.text()));
}

TEST(MarkerSet, BuildsFromNames) {
  // Only the exact names skip and xfail become flag bits. The capitalised name, the space-prefixed
  // name and any other name go into custom, with duplicates collapsed. to_vec lists skip and then
  // xfail first, followed by the three custom names, five in total.
  MarkerSet set = MarkerSet::from({"xfail", "slow", "skip", "Skip", "slow", " skip", "skip"});
  EXPECT_EQ(marker_bit::kSkip | marker_bit::kXfail, set.flags);
  EXPECT_EQ((std::unordered_set<SharedText>{"slow", "Skip", " skip"}), set.custom);
  auto names = set.to_vec();
  ASSERT_EQ(5u, names.size());
  EXPECT_EQ("skip", names[0]);
  EXPECT_EQ("xfail", names[1]);

  MarkerSet empty = MarkerSet::from({});
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ("", empty.join(","));
  EXPECT_TRUE(empty.to_vec().empty());

  // join does not follow input order: inprocess, given first, comes out last.
  EXPECT_EQ("timeout,inprocess", MarkerSet::from({"inprocess", "timeout"}).join(","));
  EXPECT_EQ("only", MarkerSet::from({"only"}).join(", "));
  // An empty name is still kept as one custom marker.
  MarkerSet with_empty = MarkerSet::from({""});
  EXPECT_EQ(1u, with_empty.custom.size());
}

TEST(TestItem, CopySharesTextsAndOwnsLists) {
  TestItem item;
  item.node_id = NodeId::make("a.py", "t", std::nullopt);
  item.fn_name = SharedText("t");
  item.markers = MarkerSet::from({"db"});
  item.param_values = {{"x", "1"}};
  // The copy shares the id, function name and marker texts, but param_values gets its own storage,
  // so changing the copy leaves the original at "1".
  TestItem copy = item;
  EXPECT_TRUE(copy.fn_name.same_buffer(item.fn_name));
  EXPECT_TRUE(copy.node_id.text().same_buffer(item.node_id.text()));
  EXPECT_TRUE(copy.markers.custom.begin()->same_buffer(*item.markers.custom.begin()));
  copy.param_values[0].value = "2";
  EXPECT_EQ("1", item.param_values[0].value);
  EXPECT_EQ("a.py", item.module_path());
}

TEST(TestOutcome, Sentinels) {
  TestOutcome crashed = TestOutcome::crashed_sentinel();
  EXPECT_EQ(OutcomeKind::Error, crashed.kind());
  EXPECT_TRUE(crashed.is_failing());
  const FailureDiagnostic* d = crashed.diagnostic();
  ASSERT_NE(nullptr, d);
  EXPECT_EQ("Worker subprocess exited unexpectedly", d->message);
  EXPECT_TRUE(d->frames.empty());
  EXPECT_FALSE(d->comparison);
  EXPECT_EQ(0u, d->lineno);

  using namespace std::chrono;
  struct Case {
    nanoseconds limit;
    const char* message;
    double ms;
  };
  // The message shows whole seconds rounded down, so 32500 ms reads "32s". The returned duration
  // keeps whole milliseconds and drops anything smaller: 1 s plus 999999 ns gives 1000.0.
  const Case cases[] = {
      {seconds(600), "Worker subprocess unresponsive after 600s", 600000.0},
      {milliseconds(32500), "Worker subprocess unresponsive after 32s", 32500.0},
      {seconds(1) + nanoseconds(999999), "Worker subprocess unresponsive after 1s", 1000.0},
  };
  for (auto& c : cases) {
    auto [outcome, ms] = TestOutcome::timed_out_sentinel(c.limit);
    EXPECT_EQ(c.message, outcome.diagnostic()->message);
    EXPECT_EQ(c.ms, ms);
    EXPECT_EQ(OutcomeKind::Error, outcome.kind());
  }
}

TEST(TestOutcome, FailingKindsAndDeepCopy) {
  // XPassed counts as failing only when its flag is true. Timeout counts as failing, while Flaky
  // (whatever kind it records) and Warned do not in these cases.
  EXPECT_TRUE(TestOutcome(outcome::XPassed{true}).is_failing());
  EXPECT_FALSE(TestOutcome(outcome::XPassed{false}).is_failing());
  EXPECT_FALSE(TestOutcome(outcome::Flaky{"passed on retry 1 of 2", OutcomeKind::Failed, 1}).is_failing());
  EXPECT_FALSE(TestOutcome(outcome::Flaky{"m", OutcomeKind::Timeout, 2}).is_failing());
  EXPECT_TRUE(TestOutcome(outcome::Timeout{"t"}).is_failing());
  EXPECT_FALSE(TestOutcome(outcome::Warned{"w", std::nullopt}).is_failing());
  EXPECT_EQ(OutcomeKind::Flaky, TestOutcome(outcome::Flaky{}).kind());

  // failed() fills in a comparison even though nullopt was passed. Copying duplicates the
  // diagnostic: the copy points to a different object but compares equal.
  TestOutcome original = TestOutcome::failed(FailureDiagnostic{"m", "f", "s", {}, std::nullopt, 3});
  TestOutcome copy = original;
  ASSERT_NE(original.diagnostic(), copy.diagnostic());
  EXPECT_EQ(*original.diagnostic(), *copy.diagnostic());
  EXPECT_TRUE(copy.diagnostic()->comparison);

  EXPECT_EQ("xpassed", outcome_kind_name(OutcomeKind::XPassed));
  EXPECT_EQ("unknown", outcome_kind_name(OutcomeKind::Unknown));
}

TEST(CollectError, Display) {
  // to_string puts a File error's path before its text, separated by a newline, and fmt formatting
  // gives the same result. Message errors and wrapped affected errors render their own text.
  CollectError file{CollectError::File{"tests/test_a.py", "ImportError: boom"}};
  EXPECT_EQ("collection error in tests/test_a.py:\nImportError: boom", file.to_string());
  const CollectError& ref = file;
  EXPECT_EQ(file.to_string(), fmt::format("{}", ref));
  EXPECT_EQ("plain text", CollectError{CollectError::Message{"plain text"}}.to_string());
  using quorvel::affected::AffectedError;
  EXPECT_EQ("--affected requires a git repository",
            CollectError{AffectedError{AffectedError::NotGitRepo{}}}.to_string());
  EXPECT_EQ("git command failed: fatal: bad",
            CollectError{AffectedError{AffectedError::GitFailed{"fatal: bad"}}}.to_string());
}
