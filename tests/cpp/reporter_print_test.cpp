/*
 * Tests the console output around a run: the collected-items line, the summary line between rules
 * and the exit code chosen from the run counts. It also covers the summary section with test
 * durations, fixture timings, cache hit rates, tips and diagnostics, plus the strict-mode and
 * collection-error sections. Functions that print are checked through stdout_of, which captures
 * standard output around one call. Pure formatters are compared directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "colors/colors.h"
#include "reporter/format/summary.h"
#include "reporter/print.h"
#include "reporter_records.h"

using namespace quorvel::reporter;
using namespace reporter_records;
using quorvel::types::CollectError;

namespace {

// The "═" character is several bytes in UTF-8, so this 80-column rule is longer than 80 bytes. Its
// width matches sep_width() with output redirected.
std::string rule80() {
  std::string r;
  for (int i = 0; i < 80; ++i) r += "═";
  return r;
}

// Capture starts before f runs and GetCapturedStdout ends it, so each call captures only its own
// output and calls can follow one another.
template <typename F>
std::string stdout_of(F&& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

}  // namespace

// "from N functions" appears only when the function count differs from the item count, and "(N
// async)" only when that count is non-zero. A count of 1 takes the singular form.
TEST(Print, CollectedLine) {
  struct Case {
    std::size_t items, functions, async_count;
    const char* expected;
  } cases[] = {
      {10, 10, 0, "collected 10 items\n\n"},
      {10, 4, 2, "collected 10 items from 4 functions (2 async)\n\n"},
      {2, 1, 0, "collected 2 items from 1 function\n\n"},
      {1, 1, 0, "collected 1 item\n\n"},
      {0, 0, 0, "collected 0 items\n\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, stdout_of([&] { print_collected(c.items, c.functions, c.async_count); }));
}

TEST(Summary, PartsBetweenRules) {
  RunStats s;
  // Empty stats print "no tests ran" between two rules, with no trailing newline.
  EXPECT_EQ(rule80() + "\n  no tests ran\n" + rule80(), format::fmt_summary(s, 0, false));
  s.passed = 3;
  s.skipped = 1;
  EXPECT_EQ(rule80() + "\n  3 passed · 1 skipped\n" + rule80(), format::fmt_summary(s, 0, false));

  RunStats t;
  t.failed = 2;
  t.errors = 1;
  t.timeouts = 2;
  t.warned = 1;
  t.flaky = 1;
  t.xfailed = 1;
  auto line = [](const RunStats& st, std::size_t ce) {
    auto text = format::fmt_summary(st, ce, false);
    // Keeps the text between the first "\n  " and the last newline, which removes both rules and
    // the indent.
    return text.substr(text.find("\n  ") + 3, text.rfind('\n') - text.find("\n  ") - 3);
  };
  // The parts come in a fixed order joined by " · ", with singular or plural per count. The
  // collection-error count comes from the second argument.
  EXPECT_EQ("2 failed · 1 error · 2 timeouts · 1 xfailed · 1 warning · 1 flaky · 2 collection errors", line(t, 2));
  t.errors = 2;
  // With no collection errors, that part is left out.
  EXPECT_EQ("2 failed · 2 errors · 2 timeouts · 1 xfailed · 1 warning · 1 flaky", line(t, 0));
}

TEST(Summary, StrictXpassIsStyledAsFailure) {
  using namespace quorvel::colors;
  RunStats s;
  s.xpassed = 2;
  s.strict_xpassed = 1;
  // The part shows the xpassed count (2). It takes the fail colour whenever any xpass was strict,
  // and the warn colour otherwise.
  EXPECT_NE(std::string::npos, format::fmt_summary(s, 0, true).find(color_fail("2 xpassed", true)));
  s.strict_xpassed = 0;
  EXPECT_NE(std::string::npos, format::fmt_summary(s, 0, true).find(color_warn("2 xpassed", true)));
}

TEST(Summary, ExitDecision) {
  auto with = [](auto set) {
    RunStats s;
    set(s);
    return s;
  };
  struct Case {
    RunStats stats;
    std::size_t collect_errors;
    bool stopped;
    int expected;
  } cases[] = {
      {with([](RunStats& s) {
         s.flaky = 1;
         s.skipped = 1;
         s.xfailed = 1;
         s.warned = 1;
         s.xpassed = 1;
       }),
       0, false, 0},
      {with([](RunStats& s) { s.failed = 1; }), 0, false, 1},
      {with([](RunStats& s) { s.timeouts = 1; }), 0, false, 1},
      {with([](RunStats& s) {
         s.xpassed = 1;
         s.strict_xpassed = 1;
       }),
       0, false, 1},
      {with([](RunStats& s) { s.strict_violations = 1; }), 0, false, 1},
      {with([](RunStats& s) { s.failed = 1; }), 0, true, 2},
      {with([](RunStats&) {}), 1, true, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, exit_code_for(c.stats, c.collect_errors, c.stopped));
}

// Test times are listed slowest first with two decimals, capped at the number of timings even
// though durations is 5.
TEST(Summary, SectionWithDurationsCacheTipsAndDiagnostics) {
  RunStats s;
  s.passed = 2;
  s.timings = {{SharedText("a.py::t1"), 1.5}, {SharedText("a.py::t2"), 1234.567}};
  // A fixture's total is setup plus teardown: 10 + 2.5 = 12.50ms for db. tmp has no teardown
  // calls, so its teardown part is dropped.
  s.fixture_timings = {{"db", 10, 1, 2.5, 1}, {"tmp", 1, 2, 0, 0}};
  // The totals give 2 hits out of 3 lookups. That prints as 66%, truncated rather than rounded. A
  // fixture with no lookups prints 0/0 (0%).
  s.fixture_cache = FixtureCacheStats{{{"db", 1, 1}, {"tmp", 2, 0}, {"idle", 0, 0}}, 2, 1};
  s.tips = {{"a.py", 3}};
  s.diagnostics = {DiagnosticEntry::from_wire("warning", "setup", "careful", "", 0)};
  ReporterOpts opts;
  opts.durations = 5;
  opts.verbosity = quorvel::config::Verbosity::Detailed;
  std::string out = stdout_of([&] { EXPECT_EQ(0, print_summary_section(s, opts, {}, false)); });
  EXPECT_EQ("\n" + rule80() + "\n  2 passed\n" + rule80() + "\n" +
                "\nslowest 2 tests\n"
                "   1234.57ms  a.py::t2\n"
                "      1.50ms  a.py::t1\n"
                "\nslowest 2 fixtures\n"
                "     12.50ms  db — setup 10.00ms (1) + teardown 2.50ms (1)\n"
                "      1.00ms  tmp — setup 1.00ms (2)\n"
                "\nfixture cache: 2/3 hits (66%)\n"
                "    db             1/2 (50%)\n"
                "    tmp            2/2 (100%)\n"
                "    idle           0/0 (0%)\n"
                "  tip   1 assertions without messages  (--tips to expand)\n"
                "  1 warning  (--warnings to expand)\n" +
                rule80() + "\n",
            out);

  // Durations of 0 suppress the test list even though a timing exists. An empty cache record
  // prints "no fixtures used", and no closing rule follows here.
  RunStats none;
  none.fixture_cache = FixtureCacheStats{};
  ReporterOpts zero;
  zero.durations = 0;
  none.timings = {{SharedText("a.py::t1"), 1.5}};
  EXPECT_EQ("\n" + rule80() + "\n  no tests ran\n" + rule80() + "\n\nfixture cache: no fixtures used\n",
            stdout_of([&] { print_summary_section(none, zero, {}, false); }));
}

// Only the two slowest of three timings are listed. With fixture_cache left unset, no cache line
// is printed.
TEST(Summary, DurationsListsTheSlowestN) {
  RunStats s;
  s.passed = 3;
  s.timings = {{SharedText("a.py::fast"), 0.25}, {SharedText("a.py::slow"), 250.0}, {SharedText("b.py::mid"), 12.5}};
  ReporterOpts opts;
  opts.durations = 2;
  std::string out = stdout_of([&] { print_summary_section(s, opts, {}, false); });
  EXPECT_EQ("\n" + rule80() + "\n  3 passed\n" + rule80() + "\n" +
                "\nslowest 2 tests\n"
                "    250.00ms  a.py::slow\n"
                "     12.50ms  b.py::mid\n",
            out);
}

// The collapsed line counts by severity, error first, and "info" is shown as a notice. When
// expanded, identical entries merge into one box marked "×3", boxes are ordered by severity, and
// blank message lines are dropped.
TEST(Summary, DiagnosticsGroupedBySeverity) {
  std::vector<DiagnosticEntry> d;
  for (int i = 0; i < 3; ++i) d.push_back(DiagnosticEntry::from_wire("warning", "fix", "same\n\nnote", "", 0));
  d.push_back(DiagnosticEntry::from_wire("info", "n", "fyi", "", 0));
  d.push_back(DiagnosticEntry::from_wire("error", "teardown", "bad", "", 0));
  EXPECT_EQ("  1 error · 3 warnings · 1 notice  (--warnings to expand)\n",
            format::fmt_diagnostics_block(d, false, false));
  EXPECT_EQ("        ┌─ teardown\n        │  bad\n        └─\n"
            "        ┌─ fix (×3)\n        │  same\n        │  note\n        └─\n"
            "        ┌─ n\n        │  fyi\n        └─\n",
            format::fmt_diagnostics_block(d, true, false));
  EXPECT_EQ("", format::fmt_diagnostics_block({}, true, false));
}

TEST(Summary, TipBlockExpanded) {
  // When expanded, the tip lists each file:line location under the heading.
  EXPECT_EQ("  tip   2 assertions without messages:\n        a.py:3\n        b.py:7\n",
            format::fmt_tip_block({{"a.py", 3}, {"b.py", 7}}, true, false));
  EXPECT_EQ("", format::fmt_tip_block({}, true, false));
}

// "STRICT " plus 73 rule characters fills the 80 columns. Options with no strict lines print
// nothing.
TEST(Print, StrictAndCollectionSections) {
  ReporterOpts opts;
  opts.strict_lines = {"bare assert in a.py::t (lines 3)"};
  std::string strict_rule;
  for (int i = 0; i < 73; ++i) strict_rule += "═";
  EXPECT_EQ("\nSTRICT " + strict_rule + "\n  bare assert in a.py::t (lines 3)\n",
            stdout_of([&] { print_strict_suite_section(opts); }));
  EXPECT_EQ("", stdout_of([&] { print_strict_suite_section(ReporterOpts{}); }));

  EXPECT_EQ("\nSTRICT VIOLATIONS\n" + rule80() + "\n  one\nstrict violations found — aborting (exit 3)\n",
            stdout_of([&] { print_strict_abort({"one"}, false); }));

  std::vector<CollectError> errors{CollectError{CollectError::File{"t.py", "SyntaxError"}},
                                   CollectError{CollectError::Message{"plugin failed"}}};
  // A File error is headed "collection error in <path>:" and a Message error prints its text
  // alone, with a blank line between entries.
  EXPECT_EQ("\nCOLLECTION ERRORS\n" + rule80() + "\ncollection error in t.py:\nSyntaxError\n\nplugin failed\n",
            stdout_of([&] { print_collect_errors(errors, false); }));
}
