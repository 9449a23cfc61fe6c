// The terminal and CI reporters, driven with constructed results.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>

#include "colors/colors.h"
#include "reporter/ci.h"
#include "reporter/format/diagnostic.h"
#include "reporter/tty.h"
#include "reporter_records.h"

using namespace quorvel::reporter;
using namespace reporter_records;
using quorvel::config::TbStyle;
using quorvel::config::Verbosity;

namespace {

// Concatenates `s` n times. It builds the "═" rules: 80 wide for the summary frame, and 72 after
// "FAILURES ".
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct Captured {
  std::string out, err;
};

// Captures stdout and stderr with gtest's capture hooks while `f` runs, and returns both texts.
template <typename F>
Captured capture(F&& f) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  f();
  Captured c;
  c.err = testing::internal::GetCapturedStderr();
  c.out = testing::internal::GetCapturedStdout();
  return c;
}

// The richest failure used here: a message, file, line, source line and an "==" comparison of "3"
// against "4".
TestOutcome add_failure() {
  FailureDiagnostic d;
  d.message = "AssertionError";
  d.file = "tests/test_math.py";
  d.lineno = 12;
  d.source_line = "assert add(1, 2) == 4";
  d.comparison = ComparisonDetail{"3", "4", "==", {}};
  return TestOutcome::failed(d);
}

// The detail block of `add_failure()`, without its final line break; its text is pinned by
// the failure-block tests of the formatter.
std::string add_block(const TestItem& failing) {
  // Renders through the same formatter in Detail style, so the reporter tests compare against the
  // formatter's own output rather than a copy of it.
  std::string block = format::fmt_diagnostic_block(failing, add_failure(), TbStyle::Detail, false, false);
  // The expected strings add their own separators after the block, so one trailing newline is
  // dropped here.
  if (!block.empty() && block.back() == '\n') block.pop_back();
  return block;
}

}  // namespace

TEST(CiReporter, ProgressLineFailuresAndSummary) {
  CiReporter ci(ReporterOpts{});
  ReporterSession session;
  // Stats go into the session and results go to the reporter. `finish` takes its summary counts
  // from the session and its progress characters from what the reporter saw, so both must be fed.
  auto feed = [&](const TestItem& it, const TestOutcome& o) {
    session.stats.record(it, o);
    ci.test_completed(it, o, nullptr, 1.0);
  };
  for (int i = 0; i < 3; ++i) feed(item("tests/test_math.py::test_ok" + std::to_string(i)), passed());
  feed(item("tests/test_math.py::test_skip"), skipped("later"));
  feed(item("tests/test_math.py::test_add"), add_failure());
  // `finish` returns 1 because one test failed.
  auto c = capture([&] { EXPECT_EQ(1, ci.finish({}, false, session)); });
  // Progress characters come first, then a blank line, the FAILURES header, each failure block and
  // the summary between two 80-wide rules. The counts are listed failed, then passed, then
  // skipped.
  EXPECT_EQ("...sF\n\nFAILURES " + repeat("═", 72) + "\nFAILED  tests/test_math.py::test_add\n" +
                add_block(item("tests/test_math.py::test_add")) + "\n\n" + repeat("═", 80) +
                "\n  1 failed · 3 passed · 1 skipped\n" + repeat("═", 80) + "\n",
            c.out);
  EXPECT_EQ("", c.err);
}

TEST(CiReporter, ProgressCharacters) {
  struct Case {
    TestOutcome outcome;
    const char* ch;
  } cases[] = {{passed(), "."},       {passed({2}), "·"},  {failed("x"), "F"}, {errored("x"), "E"},
               {skipped(), "s"},      {warned("w"), "."},  {xfailed(), "x"},   {xpassed(true), "X"},
               {xpassed(false), "X"}, {timeout("t"), "T"}, {flaky("f"), "f"}};
  // Passes that carry lines show "·" rather than "."; warnings count as "."; strict and non-strict
  // xpasses both show "X".
  for (const auto& c : cases) EXPECT_EQ(c.ch, CiReporter::progress_char(c.outcome));
}

TEST(CiReporter, FlakyRetryRemovesItsFailure) {
  CiReporter ci(ReporterOpts{});
  auto it = item("a.py::test_param", "2");
  // The same parametrised item fails and then comes back flaky. The flaky record takes back the
  // failure, so the output goes straight from "Ff" to the rule with no FAILURES section.
  ci.test_completed(it, add_failure(), nullptr, 1.0);
  ci.test_completed(it, flaky("passed on retry"), nullptr, 1.0);
  ReporterSession session;
  auto c = capture([&] { ci.finish({}, false, session); });
  EXPECT_EQ(0u, c.out.find("Ff\n\n═"));
  EXPECT_EQ(std::string::npos, c.out.find("FAILURES"));
}

// Line style pads the label to 8 columns, then gives the node id, "   :" with the line number,
// three spaces and the message. A timeout without a file shows ":0".
TEST(CiReporter, FailureTextForms) {
  ReporterOpts line;
  line.tb_style = TbStyle::Line;
  EXPECT_EQ("TIMEOUT a.py::t   :0   too slow",
            CiReporter::failure_text(line, item("a.py::t"), timeout("too slow"), nullptr));
  EXPECT_EQ("FAILED  a.py::t   :7   boom",
            CiReporter::failure_text(line, item("a.py::t"), failed("boom", "a.py", 7), nullptr));

  ReporterOpts detail;
  // Detail style puts the message on its own line after "      └ ". A parametrised item leads with
  // its parameter id, then " - " and the function name.
  EXPECT_EQ("ERROR   a.py::t\n      └ worker died",
            CiReporter::failure_text(detail, item("a.py::t"), errored("worker died"), nullptr));
  EXPECT_EQ("7 - test_p\n      └ boom",
            CiReporter::failure_text(detail, item("a.py::test_p", "7"), failed("boom"), nullptr));
  // With colour on, the separator becomes " · " and the parts are wrapped in the fail and dim
  // colours.
  detail.color = true;
  using namespace quorvel::colors;
  EXPECT_EQ(0u, CiReporter::failure_text(detail, item("a.py::test_p", "7"), failed("boom"), nullptr)
                    .find(color_fail("7", true) + " · " + color_dim("test_p", true) + "\n"));

  ReporterOpts none;
  none.tb_style = TbStyle::No;
  // The "no" style gives no failure text at all.
  EXPECT_EQ("", CiReporter::failure_text(none, item("a.py::t"), failed("boom"), nullptr));

  // A worker's result names the worker and what ran beside it.
  auto in_flight = std::make_shared<quorvel::parallel_context::InFlightSet>();
  // Only the last "::" segment of a concurrent id is shown, here "t3".
  in_flight->ids.insert(SharedText("b.py::C::t3"));
  ParallelContext ctx{in_flight, 2};
  // In line style the worker note follows the message on the same line after two spaces; in detail
  // style it gets a line of its own.
  EXPECT_EQ("FAILED  a.py::t   :0   boom  worker #2 | concurrent: t3",
            CiReporter::failure_text(line, item("a.py::t"), failed("boom"), &ctx));
  EXPECT_EQ("ERROR   a.py::t\n      └ boom\n  worker #2 | concurrent: t3",
            CiReporter::failure_text(ReporterOpts{}, item("a.py::t"), errored("boom"), &ctx));
}

TEST(CiReporter, NothingBeforeTheSummaryWithoutResults) {
  CiReporter ci(ReporterOpts{});
  ReporterSession session;
  // With no results `finish` returns 0 and prints only a blank line and "no tests ran" between the
  // rules.
  auto c = capture([&] { EXPECT_EQ(0, ci.finish({}, false, session)); });
  EXPECT_EQ("\n" + repeat("═", 80) + "\n  no tests ran\n" + repeat("═", 80) + "\n", c.out);
}

TEST(ParallelContext, FailureReportLine) {
  auto set = std::make_shared<quorvel::parallel_context::InFlightSet>();
  ParallelContext ctx{set, 1};
  // An empty in-flight set shows "(none)".
  EXPECT_EQ("  worker #1 | concurrent: (none)", ctx.fmt_line(false));
  for (auto id : {"a.py::t1", "a.py::t2", "b.py::C::t3", "b.py::t4"}) set->ids.insert(SharedText(id));
  std::string line = ctx.fmt_line(false);
  EXPECT_EQ(0u, line.find("  worker #1 | concurrent: "));
  EXPECT_NE(std::string::npos, line.find(" (+1 more)"));
  // With four ids, three names are listed (two commas) and " (+1 more)" counts the rest. The
  // coloured form is the whole plain line wrapped in dim.
  EXPECT_EQ(2, std::count(line.begin(), line.end(), ','));
  EXPECT_EQ(quorvel::colors::color_dim(line, true), ctx.fmt_line(true));
}

TEST(TtyReporter, TestLines) {
  using namespace quorvel::colors;
  auto it = item("a.py::test_name");
  // The first argument acts as the name column width: "test_name" (9) is padded to 10, then two
  // spaces and the duration with one decimal.
  EXPECT_EQ(" ✓      test_name  1.5ms", TtyReporter::format_test_line(10, false, it, passed(), 1.5));
  EXPECT_EQ(" ·      test_name  1.5ms", TtyReporter::format_test_line(10, false, it, passed({3}), 1.5));
  // A skip shows its reason in place of the duration. The parameter id is shown spaced inside
  // brackets.
  EXPECT_EQ(" SKIP   test_name[ 1 ] no db",
            TtyReporter::format_test_line(10, false, item("a.py::test_name", "1"), skipped("no db"), 0));
  EXPECT_EQ(" FAIL   test_name  12.0ms", TtyReporter::format_test_line(10, false, it, failed("x"), 12));
  // A warning lists the text before the first colon of each message line, each category once, in
  // first-seen order. A message with no colon adds nothing.
  EXPECT_EQ(" WARN   test_name  0.0ms  DeprecationWarning, UserWarning",
            TtyReporter::format_test_line(10, false, it,
                                          warned("DeprecationWarning: a\nDeprecationWarning: b\nUserWarning: c"), 0));
  EXPECT_EQ(" WARN   test_name  0.0ms", TtyReporter::format_test_line(10, false, it, warned("no colon"), 0));
  // Styled names line up like plain ones.
  EXPECT_EQ(" " + color_fail("FAIL ", true) + "  " + color_cyan("test_name", true) + "  " + color_dim("12.0ms", true),
            TtyReporter::format_test_line(10, true, it, failed("x"), 12));
}

TEST(TtyReporter, LabelsAndNameTruncation) {
  struct Case {
    TestOutcome outcome;
    const char* label;
  } cases[] = {{failed("x"), "FAIL "},  {errored("x"), "ERROR"}, {skipped(), "SKIP "},
               {warned("w"), "WARN "},  {xfailed(), "XFAIL"},    {xpassed(true), "XPASS"},
               {timeout("t"), "TIME "}, {flaky("f"), "FLAKY"},   {passed(), ""}};
  // Labels are padded to five characters; a pass has an empty label.
  for (const auto& c : cases) EXPECT_EQ(c.label, outcome_label(c.outcome, false));
  // A strict xpass takes the fail colour and a non-strict one the warning colour.
  EXPECT_EQ(quorvel::colors::color_fail("XPASS", true), outcome_label(xpassed(true), true));
  EXPECT_EQ(quorvel::colors::color_warn("XPASS", true), outcome_label(xpassed(false), true));

  // A name that fits is unchanged. Otherwise it is cut to leave room for "..." within the width:
  // width 10 keeps "exactly" (7) plus "..." (3).
  EXPECT_EQ("exactly_ten", truncate_name("exactly_ten", 11));
  EXPECT_EQ("exactly...", truncate_name("exactly_ten", 10));
  // The width counts bytes: "éééé" is 8 bytes, and at width 6 only 3 bytes are left for text,
  // which holds one two-byte "é".
  EXPECT_EQ("é...", truncate_name("éééé", 6));  // never cuts inside a character
  // A width smaller than "..." still gives "..." alone.
  EXPECT_EQ("...", truncate_name("abcd", 2));
}

namespace {

// A terminal reporter whose bar is not drawn: lines printed "above the bar" land on
// standard error as plain lines.
struct TtyHarness {
  // The bar is shared with the reporter, so tests can read its message and position directly.
  std::shared_ptr<ProgressBar> bar = std::make_shared<ProgressBar>(10, STDERR_FILENO, false);
  std::unique_ptr<TtyReporter> tty;
  ReporterSession session;

  explicit TtyHarness(ReporterOpts opts = {}) { tty = std::make_unique<TtyReporter>(std::move(opts), bar); }
  // Calls follow the order the reporter expects: started, then completed, with the session stats
  // recorded in between. Every result takes 2.0ms.
  void run(const TestItem& it, const TestOutcome& o, const ParallelContext* ctx = nullptr) {
    tty->test_started(it);
    session.stats.record(it, o);
    tty->test_completed(it, o, ctx, 2.0);
  }
};

}  // namespace

TEST(TtyReporter, RunningMessage) {
  TtyHarness h;
  for (auto name : {"a.py::t1", "a.py::t2", "a.py::t3", "a.py::t4"}) h.tty->test_started(item(name));
  // The message names tests that have started but not finished, at most three, then "+N more".
  EXPECT_EQ("t1, t2, t3, +1 more", h.bar->message());
  h.tty->test_completed(item("a.py::t2"), passed(), nullptr, 1);
  EXPECT_EQ("t1, t3, t4", h.bar->message());
  // Each completion removes the name from the message and advances the position by one.
  EXPECT_EQ(1u, h.bar->position());
  for (auto name : {"a.py::t1", "a.py::t3", "a.py::t4"}) h.tty->test_completed(item(name), passed(), nullptr, 1);
  EXPECT_EQ("", h.bar->message());
}

TEST(TtyReporter, DefersFailuresAndDropsFlakyOnes) {
  TtyHarness h;
  auto in_flight = std::make_shared<quorvel::parallel_context::InFlightSet>();
  ParallelContext ctx{in_flight, 3};
  h.run(item("a.py::test_ok"), passed());
  h.run(item("a.py::test_retry"), failed("first try"));
  h.run(item("a.py::test_add"), add_failure(), &ctx);
  h.run(item("a.py::test_p", "1"), failed("case one"));
  h.run(item("a.py::test_p", "2"), passed());
  h.run(item("a.py::test_retry"), flaky("passed on retry"));
  auto c = capture([&] { EXPECT_EQ(1, h.tty->finish({}, false, h.session)); });
  // At default verbosity failures are held until `finish` and written to stderr. The padding 45 −
  // name length + 1 matches the width-10 pattern above with a 45-column name width. test_retry's
  // failure is gone because its flaky result took it back. Only the deferred worker line is kept.
  EXPECT_EQ(" FAIL   test_add" + std::string(45 - 8 + 1, ' ') + "2.0ms\n  worker #3 | concurrent: (none)\n" +
                add_block(item("a.py::test_add")) + "\n FAIL   test_p[ 1 ]" + std::string(45 - 11 + 1, ' ') +
                "2.0ms\n      └ case one\n",
            c.err);
  // The summary goes to stdout. Stats counted test_add and test_p[1] as failed, test_ok and
  // test_p[2] as passed, and test_retry as flaky.
  EXPECT_EQ(0u, c.out.find("\n" + repeat("═", 80) + "\n  2 failed · 2 passed · 1 flaky\n"));
}

TEST(TtyReporter, StreamedOutputPrintsEveryResult) {
  ReporterOpts opts;
  opts.verbosity = Verbosity::Detailed;
  opts.name_width = 10;
  TtyHarness h(opts);
  auto in_flight = std::make_shared<quorvel::parallel_context::InFlightSet>();
  ParallelContext ctx{in_flight, 1};
  auto c = capture([&] {
    h.run(item("a.py::test_a"), passed());
    h.run(item("a.py::test_b"), failed("boom"), &ctx);  // no worker line while streaming
    h.run(item("a.py::test_b"), flaky("ok now"));
  });
  // Detailed verbosity prints each result to stderr as it completes, with the message inline and
  // the flaky retry as its own line.
  EXPECT_EQ(" ✓      test_a     2.0ms\n FAIL   test_b     2.0ms\n      └ boom\n FLAKY  test_b     2.0ms\n", c.err);
  EXPECT_EQ("", c.out);
}

TEST(TtyReporter, LineStyleShowsTheOneLineFormInPlaceOfTheBlock) {
  struct Case {
    Verbosity verbosity;
    const char* err;
  } cases[] = {
      // Held back to the end: the parametrised case after its group ends, the worker line kept.
      {Verbosity::Normal,
       " FAIL   test_b     2.0ms\n  worker #1 | concurrent: (none)\nFAILED  a.py::test_b   :4   boom\n"
       " FAIL   test_p[ 2 ] 2.0ms\nFAILED  a.py::test_p[2]   :9   bad x\n"
       " TIME   test_t     2.0ms\nTIMEOUT a.py::test_t   :0   too slow\n"},
      {Verbosity::Detailed, " FAIL   test_b     2.0ms\nFAILED  a.py::test_b   :4   boom\n"
                            " FAIL   test_p[ 2 ] 2.0ms\nFAILED  a.py::test_p[2]   :9   bad x\n"
                            " TIME   test_t     2.0ms\nTIMEOUT a.py::test_t   :0   too slow\n"},
  };
  // Under Line style each failing test line is followed by its one-line form. Normal verbosity
  // holds them back and keeps the worker line; Detailed streams them without it.
  for (const auto& c : cases) {
    ReporterOpts opts;
    opts.verbosity = c.verbosity;
    opts.name_width = 10;
    opts.tb_style = TbStyle::Line;
    TtyHarness h(opts);
    auto in_flight = std::make_shared<quorvel::parallel_context::InFlightSet>();
    ParallelContext ctx{in_flight, 1};
    auto out = capture([&] {
      h.run(item("a.py::test_b"), failed("boom", "a.py", 4), &ctx);
      // The name "test_p[2]" yields function name test_p, shown as "test_p[ 2 ]". That is 11
      // characters against a width of 10, so only one space follows; the line form uses the full
      // node id.
      h.run(item("a.py::test_p[2]", "2"), failed("bad x", "a.py", 9));
      h.run(item("a.py::test_t"), timeout("too slow"));
      // `pre_finish` flushes whatever is held back, without the summary that `finish` prints.
      h.tty->pre_finish();
    });
    EXPECT_EQ(c.err, out.err) << static_cast<int>(c.verbosity);
  }
  // "no" shows the test lines alone.
  ReporterOpts none;
  none.tb_style = TbStyle::No;
  none.name_width = 10;
  TtyHarness h(none);
  auto out = capture([&] {
    h.run(item("a.py::test_b"), failed("boom", "a.py", 4));
    h.tty->pre_finish();
  });
  EXPECT_EQ(" FAIL   test_b     2.0ms\n", out.err);
}

TEST(TtyReporter, FlakyCaseInPendingGroupIsNotReported) {
  TtyHarness h;
  h.run(item("a.py::test_p", "1"), failed("case one"));
  h.run(item("a.py::test_p", "1"), flaky("passed on retry"));
  // The case's failure is taken back by its flaky retry, so nothing is printed and `finish`
  // returns 0.
  auto c = capture([&] { EXPECT_EQ(0, h.tty->finish({}, false, h.session)); });
  EXPECT_EQ("", c.err);
}

TEST(CiReporter, ForcedColourIntoAPipeWritesTheSequences) {
  ReporterOpts opts;
  opts.color = true;
  CiReporter ci(opts);
  ReporterSession session;
  session.stats.record(item("a.py::t"), passed());
  ci.test_completed(item("a.py::t"), passed(), nullptr, 1.0);
  auto c = capture([&] { ci.finish({}, false, session); });
  // Colour is forced, so escape sequences are written even though stdout is captured: the rules
  // are dim and the pass count is green and bold.
  std::string rule = "\x1b[2m" + repeat("═", 80) + "\x1b[0m";
  EXPECT_EQ(".\n\n" + rule + "\n  \x1b[32m\x1b[1m1 passed\x1b[0m\n" + rule + "\n", c.out);
}
