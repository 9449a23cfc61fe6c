/*
 * Tests the run statistics that reporters read at the end: counts per outcome kind, with flaky
 * results taking back an earlier failure; the tips and diagnostics gathered from line lists and
 * warnings; the slowest tests and fixtures; and how diagnostic entries are built from wire words.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "reporter/stats.h"
#include "reporter_records.h"

using namespace quorvel::reporter;
using namespace reporter_records;

TEST(RunStats, CountsEveryKindAndTakesBackFlakyFailures) {
  RunStats s;
  // No error was recorded for "a.py::t", so this flaky result has nothing to take back and
  // `errors` stays 0; it still counts as flaky.
  s.record(item("a.py::t"), flaky("passed on retry", OutcomeKind::Error));  // nothing to take back
  s.record(item("a.py::t1"), failed("x"));
  s.record(item("a.py::t1"), flaky("passed on retry", OutcomeKind::Failed));
  s.record(item("a.py::t2"), timeout("slow"));
  s.record(item("a.py::t3"), xpassed(true));
  // Both xpasses count in `xpassed`; only the strict one also counts in `strict_xpassed`.
  s.record(item("a.py::t4"), xpassed(false));
  s.record(item("a.py::t5"), skipped());
  s.record(item("a.py::t6"), xfailed());
  EXPECT_EQ(0u, s.errors);
  EXPECT_EQ(0u, s.failed);
  EXPECT_EQ(2u, s.flaky);
  EXPECT_EQ(1u, s.timeouts);
  EXPECT_EQ(2u, s.xpassed);
  EXPECT_EQ(1u, s.strict_xpassed);
  EXPECT_EQ(1u, s.skipped);
  EXPECT_EQ(1u, s.xfailed);
}

TEST(RunStats, TipsAndWarningDiagnostics) {
  RunStats s;
  s.record(item("tests/test_a.py::test_x"), passed({3, 7}));
  s.record(item("bare"), passed({1}));
  auto w = item("tests/test_a.py::test_w");
  TestOutcome warn = outcome::Warned{"DeprecationWarning: old", std::vector<std::uint64_t>{9}};
  s.record(w, warn);
  // One tip per listed line: 2 from test_x, 1 from "bare", 1 from the warning. The path is the
  // node id before "::", and is empty when there is none.
  ASSERT_EQ(4u, s.tips.size());
  EXPECT_EQ("tests/test_a.py", s.tips[0].path);
  EXPECT_EQ(3u, s.tips[0].line);
  EXPECT_EQ(7u, s.tips[1].line);
  EXPECT_EQ("", s.tips[2].path);
  EXPECT_EQ(9u, s.tips[3].line);
  ASSERT_EQ(1u, s.diagnostics.size());
  // A warning also yields a Warning diagnostic whose source is the full node id.
  EXPECT_EQ("tests/test_a.py::test_w", s.diagnostics[0].source.view());
  EXPECT_EQ(DiagnosticSeverity::Warning, s.diagnostics[0].severity);
  EXPECT_EQ(1u, s.warned);
}

TEST(RunStats, SlowestSelectsTopN) {
  RunStats s;
  for (double d : {5.0, 50.0, std::nan(""), 20.0, 1.0})
    s.timings.push_back(TimingEntry{SharedText(std::to_string(d)), d});
  // n = 0 gives nothing; the top two are 50 and 20, and the NaN entry is not among them.
  EXPECT_TRUE(s.slowest(0).empty());
  auto top = s.slowest(2);
  ASSERT_EQ(2u, top.size());
  EXPECT_EQ(50.0, top[0].duration);
  EXPECT_EQ(20.0, top[1].duration);
  // Asking for more entries than exist returns all five, the NaN one included.
  EXPECT_EQ(5u, s.slowest(9).size());

  s.fixture_timings = {{"a", 1, 1, 1, 1}, {"b", 5, 1, 0, 0}, {"c", 1, 1, 3, 1}};
  auto f = s.slowest_fixtures(2);
  ASSERT_EQ(2u, f.size());
  EXPECT_EQ("b", f[0].name);
  EXPECT_EQ("c", f[1].name);
}

TEST(DiagnosticEntry, FromWire) {
  struct Case {
    const char* word;
    DiagnosticSeverity expected;
  } cases[] = {{"error", DiagnosticSeverity::Error},
               {"warning", DiagnosticSeverity::Warning},
               {"Warning", DiagnosticSeverity::Notice},
               {"info", DiagnosticSeverity::Notice},
               {"", DiagnosticSeverity::Notice}};
  // Matching is case-sensitive: "Warning", unknown words and the empty word all fall to Notice.
  for (const auto& c : cases) EXPECT_EQ(c.expected, DiagnosticEntry::from_wire(c.word, "s", "m", "", 0).severity);
  auto e = DiagnosticEntry::from_wire("error", "ctx", "msg", "", 0);
  EXPECT_FALSE(e.detail);
  EXPECT_FALSE(e.line);
  auto f = DiagnosticEntry::from_wire("error", "ctx", "msg", "f.py", 4);
  EXPECT_EQ("f.py", *f.detail);
  EXPECT_EQ(4u, *f.line);
}
