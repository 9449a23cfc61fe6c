// CTRF JSON and JUnit XML report files, and the composite that writes them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "reporter/composite.h"
#include "reporter/factory.h"
#include "reporter/json.h"
#include "reporter/junit.h"
#include "reporter/report_file.h"
#include "reporter_records.h"
#include "temp_tree.h"

using namespace quorvel::reporter;
using namespace reporter_records;
using quorvel::types::CollectError;
namespace fs = std::filesystem;

namespace {

// Each test gets a fresh temporary tree, and dir_ is its root where report files are written.
class ReportFiles : public testing::Test {
 protected:
  // Reads the whole file in binary mode, so line endings and a missing final newline are seen
  // exactly.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Checks a report with the interpreter's own parsers; returns what the script printed.
  static std::string python(const std::string& script, const fs::path& file) {
    // The checker script is written beside the report with a .check.py suffix.
    fs::path code = file.string() + ".check.py";
    std::ofstream(code) << script;
    // The report path is the script's argv[1], and stderr is merged so a failing Python assert
    // shows up in the compared output.
    std::string cmd = "python3 " + code.string() + " " + file.string() + " 2>&1";
    std::string out;
    // If popen fails the result stays empty, which then fails the comparison.
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
    return out;
  }

  // tree_ is declared before dir_, so it is built first and dir_ can take its root.
  TempTree tree_;
  fs::path dir_ = tree_.root();
};

// Runs f with stderr captured and returns what it wrote.
template <typename F>
std::string stderr_of(F&& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

// Passes no parallel context, and a duration of 12 ms unless one is given.
void feed(Reporter& r, const TestItem& it, const TestOutcome& o, double ms = 12.0) {
  r.test_completed(it, o, nullptr, ms);
}

}  // namespace

TEST_F(ReportFiles, CtrfRecordsSortedWithOptionalMessages) {
  fs::path path = dir_ / "report.json";
  JsonReporter json(path);
  // test_retry first fails in 3.5 ms; the later flaky record for the same id must replace it.
  feed(json, item("tests/test_b.py::test_retry"), failed("boom"), 3.5);
  feed(json, item("tests/test_a.py::test_ok"), passed());
  // The flaky record passed after three retries in 2 ms; the report keeps these values and not the
  // failure.
  feed(json, item("tests/test_b.py::test_retry"), flaky("passed on retry", OutcomeKind::Failed, 3), 2.0);
  feed(json, item("tests/test_a.py::test_warn"), warned("UserWarning: hm"));
  feed(json, item("tests/test_a.py::test_xp"), xpassed(false));
  feed(json, item("tests/test_a.py::test_xs"), xpassed(true));
  feed(json, item("tests/test_a.py::test_skip"), skipped(""));
  // A NaN duration must still come out as the integer 0.
  feed(json, item("tests/test_a.py::test_nan"), passed(), std::nan(""));
  // A collection error with a file is reported under that file's path, and one with only a message
  // under <collection>.
  std::vector<CollectError> errors{CollectError{CollectError::File{"tests/test_c.py", "SyntaxError"}},
                                   CollectError{CollectError::Message{"plugin exploded"}}};
  // 255 is the code the composite tests below treat as no opinion, yielding to any other code.
  EXPECT_EQ(255, json.finish(errors, false, ReporterSession{}));

  std::string text = read(path);
  // The document begins with results, tool and name, indented by two spaces per level.
  EXPECT_EQ(0u, text.find("{\n  \"results\": {\n    \"tool\": {\n      \"name\": \"quorvel\"\n    },\n"));
  // The file ends at the closing brace with no trailing newline.
  EXPECT_NE('\n', text.back());
  // Nine records: seven distinct test ids, the retried one counted once, plus both collection
  // errors; the names are sorted, so <collection> comes first and tests/test_c.py last. The
  // summary counts 5 passed, 3 failed and 1 skipped, and its start and stop must lie within a
  // minute of each other and of now.
  EXPECT_EQ("names ['<collection>', 'tests/test_a.py::test_nan', 'tests/test_a.py::test_ok', "
            "'tests/test_a.py::test_skip', 'tests/test_a.py::test_warn', 'tests/test_a.py::test_xp', "
            "'tests/test_a.py::test_xs', 'tests/test_b.py::test_retry', 'tests/test_c.py']\n"
            "summary [9, 5, 3, 1, 0, 0] True\n"
            "retry [('passed', 2, 'passed on retry', True, 3)]\n"
            "no message ['tests/test_a.py::test_nan', 'tests/test_a.py::test_ok', 'tests/test_a.py::test_skip', "
            "'tests/test_a.py::test_xp', 'tests/test_a.py::test_xs']\n"
            "nan 0\n"
            "file error collection error in tests/test_c.py:\nSyntaxError\n",
            python(R"(
import json, sys, time
doc = json.load(open(sys.argv[1]))
assert list(doc) == ["results", "reportFormat", "specVersion"] and list(doc["results"]) == ["tool", "summary", "tests"]
assert doc["reportFormat"] == "CTRF"
tests = doc["results"]["tests"]
for t in tests:
    assert list(t)[:3] == ["name", "status", "duration"], t
    assert t["status"] in ("passed", "failed", "skipped")
    assert type(t["duration"]) is int, t
s = doc["results"]["summary"]
assert list(s) == ["tests", "passed", "failed", "skipped", "other", "pending", "start", "stop"], s
print("names", [t["name"] for t in tests])
print("summary", [s[k] for k in ("tests", "passed", "failed", "skipped", "other", "pending")],
      0 <= s["stop"] - s["start"] < 60000 and abs(time.time() * 1000 - s["stop"]) < 60000)
print("retry", [(t["status"], t["duration"], t["message"], t["flaky"], t["retries"]) for t in tests if t["name"].endswith("retry")])
print("no message", [t["name"] for t in tests if "message" not in t])
print("nan", [t for t in tests if t["name"].endswith("nan")][0]["duration"])
print("file error", tests[-1]["message"])
)",
                   path));
}

// Even with no results, every summary count is written as 0 and tests is an empty array.
TEST_F(ReportFiles, CtrfEmptyRun) {
  fs::path path = dir_ / "empty.json";
  JsonReporter json(path);
  EXPECT_EQ(255, json.finish({}, false, ReporterSession{}));
  std::string text = read(path);
  EXPECT_NE(std::string::npos, text.find("\"tests\": 0,\n      \"passed\": 0,\n      \"failed\": 0,\n      "
                                         "\"skipped\": 0,\n      \"other\": 0,\n      \"pending\": 0,\n"));
  // The file ends with reportFormat and specVersion after results, without a trailing newline.
  EXPECT_TRUE(text.ends_with("\"tests\": []\n  },\n  \"reportFormat\": \"CTRF\",\n  \"specVersion\": \"0.0.0\"\n}"));
}

TEST_F(ReportFiles, JunitDocumentShape) {
  fs::path path = dir_ / "junit.xml";
  JunitReporter junit(path);
  // 12 ms becomes time="0.012", seconds with three decimals.
  feed(junit, item("tests/unit/test_io.py::test_read"), passed(), 12.0);
  // The message attribute takes only the first line of a failure; the full text, escaped, goes in
  // the body.
  feed(junit, item("tests/unit/test_io.py::test_retry"), failed("first try\nfailed <here>"), 5.0);
  // The parameter id is appended to the name as [a-1], and TestX is left out of classname, which
  // comes from the file path.
  feed(junit, item("tests/unit/test_io.py::TestX::test_p", "a-1"), failed("first <line>\nsecond & more"), 1500);
  feed(junit, item("tests/unit/test_io.py::test_one"), errored("single line"));
  feed(junit, item("tests/unit/test_io.py::test_skip"), skipped(""));
  feed(junit, item("tests/unit/test_io.py::test_xf"), xfailed("known"));
  feed(junit, item("tests/unit/test_io.py::test_xs"), xpassed(true));
  feed(junit, item("tests/unit/test_io.py::test_t"), timeout("too slow\treally"));
  // The passing retry replaces the earlier failure in place rather than adding a case.
  feed(junit, item("tests/unit/test_io.py::test_retry"), flaky("passed on retry 1 of 1"), 7.0);
  // A node id without :: gets an empty classname, and the control byte 0x01 is replaced by U+FFFD.
  feed(junit, item("nocolons"), failed("bell \x01 rang"));
  // A violation with no node id becomes a case named <strict> with an empty classname and zero
  // time; one with an id takes its classname from the path.
  junit.record_strict_violation(std::nullopt, "suite-level violation");
  junit.record_strict_violation(std::string("a/b.py::test_z"), "bare assert");
  std::vector<CollectError> errors{CollectError{CollectError::File{"pkg/test_c.py", "SyntaxError"}}};
  // Twelve cases: nine test ids, two strict violations and one collection error. Failures are
  // test_p, test_xs, nocolons and both violations; errors are test_one, test_t and the collection
  // error; test_skip and test_xf are skipped.
  EXPECT_EQ(255, junit.finish(errors, false, ReporterSession{}));

  std::string text = read(path);
  // The totals on testsuites are checked up to the time, whose value varies.
  EXPECT_EQ(0u, text.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites tests=\"12\" failures=\"5\" "
                          "errors=\"3\" time=\""));
  // A passing case is a self-closing testcase element.
  EXPECT_NE(std::string::npos,
            text.find("\n    <testcase classname=\"tests.unit.test_io\" name=\"test_read\" time=\"0.012\"/>\n"));
  EXPECT_NE(std::string::npos, text.find("\n      <skipped/>\n"));
  // The passed retry replaced the failed case in place, holding the failure as a flaky attempt.
  EXPECT_NE(std::string::npos,
            text.find("<testcase classname=\"tests.unit.test_io\" name=\"test_retry\" time=\"0.007\">\n"
                      "      <flakyFailure message=\"first try\"><stackTrace>first try\nfailed &lt;here&gt;"
                      "</stackTrace></flakyFailure>\n    </testcase>\n"));
  // A single-line error has a message attribute but no body, so the element closes itself.
  EXPECT_NE(std::string::npos, text.find("<error message=\"single line\"/>"));
  EXPECT_TRUE(text.ends_with("  </testsuite>\n</testsuites>"));
  // The script prints "-" for anything absent; a strict xpass becomes a failure with a fixed
  // message, an xfail a skipped with its reason, and a timeout an error, while the collection
  // error's message is its first line only.
  EXPECT_EQ("suite quorvel 12 5 3 2 True\n"
            "tests.unit.test_io|test_read|0.012|-|-|-\n"
            "tests.unit.test_io|test_retry|0.007|flakyFailure|first try|-\n"
            "tests.unit.test_io|test_p[a-1]|1.500|failure|first <line>|first <line>\\nsecond & more\n"
            "tests.unit.test_io|test_one|0.012|error|single line|-\n"
            "tests.unit.test_io|test_skip|0.012|skipped|-|-\n"
            "tests.unit.test_io|test_xf|0.012|skipped|known|-\n"
            "tests.unit.test_io|test_xs|0.012|failure|expected failure but test passed (strict xfail)|-\n"
            "tests.unit.test_io|test_t|0.012|error|too slow\\treally|-\n"
            "|nocolons|0.012|failure|bell \\ufffd rang|-\n"
            "|<strict>|0.000|failure|suite-level violation|-\n"
            "a.b|test_z|0.000|failure|bare assert|-\n"
            "pkg.test_c|<collection>|0.000|error|collection error in pkg/test_c.py:|collection error in "
            "pkg/test_c.py:\\nSyntaxError\n",
            python(R"(
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
assert root.tag == "testsuites" and list(root.attrib) == ["tests", "failures", "errors", "time"]
suite = root[0]
assert list(suite.attrib) == ["name", "tests", "failures", "errors", "skipped", "time"]
a = suite.attrib
print("suite", a["name"], a["tests"], a["failures"], a["errors"], a["skipped"], a["time"].count(".") == 1 and len(a["time"].split(".")[1]) == 3)
for case in suite:
    child = case[0] if len(case) else None
    fields = [case.get("classname"), case.get("name"), case.get("time"),
              child.tag if child is not None else "-",
              child.get("message", "-") if child is not None else "-",
              child.text if child is not None and child.text else "-"]
    print("|".join(f.encode("unicode_escape").decode() for f in fields))
)",
                   path));
}

// xml_safe keeps tab, newline and carriage return but turns other control bytes into U+FFFD.
TEST(Junit, XmlSafeAndClassNames) {
  EXPECT_EQ("a\xEF\xBF\xBD"
            "b\t\n\r",
            xml_safe("a\x01"
                     "b\t\n\r"));
  EXPECT_EQ("plain", xml_safe("plain"));
  // Every character outside XML 1.0's set becomes U+FFFD; the edges of the allowed ranges stay.
  const std::string fffd = "\xEF\xBF\xBD";
  // The first input is built with an explicit length of six so the embedded NUL is kept.
  struct Safe {
    std::string in, out;
  } safe[] = {
      {std::string("x\x1F\x0B\x0C\x00y", 6), "x" + fffd + fffd + fffd + fffd + "y"},
      {std::string("\x20\x7F"), std::string("\x20\x7F")},
      {"\xEF\xBF\xBE|\xEF\xBF\xBF", fffd + "|" + fffd},                          // U+FFFE, U+FFFF
      {"\xEF\xBF\xBD\xEF\xBF\xBC", "\xEF\xBF\xBD\xEF\xBF\xBC"},                  // U+FFFD, U+FFFC
      {"\xED\x9F\xBF\xEE\x80\x80", "\xED\x9F\xBF\xEE\x80\x80"},                  // U+D7FF, U+E000
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},  // U+10000, U+10FFFF
      {"\xEF\xB7\x90", "\xEF\xB7\x90"},                                          // U+FDD0 is allowed
      {"a\xED\xB3\xA9"
       "b",
       "a" + fffd + fffd + fffd + "b"},  // an encoded lone surrogate
      {"caf\xE9", "caf" + fffd},         // not UTF-8 at all
  };
  // 0x1F, 0x0B, 0x0C and NUL are replaced while space and DEL stay; U+FFFE and U+FFFF go while
  // U+FFFD and U+FFFC stay; each of a lone surrogate's three bytes becomes its own U+FFFD.
  for (const auto& c : safe) EXPECT_EQ(c.out, xml_safe(c.in)) << c.in;
  struct Case {
    const char* node_id;
    const char* classname;
  } cases[] = {{"tests/unit/test_io.py::t", "tests.unit.test_io"},
               {"mod.py::C::t", "mod"},
               {"nocolons", ""},
               {".py::t", ""},
               {"dir/file::t", "dir.file"}};
  // The classname is the path before :: with .py dropped and / turned into a dot: a class after
  // the file is ignored, a bare .py leaves nothing, and a path without .py is kept whole as
  // dir.file.
  for (const auto& c : cases) EXPECT_EQ(c.classname, junit_classname(c.node_id)) << c.node_id;
}

TEST_F(ReportFiles, UnwritablePathEndsTheRunWithFour) {
  // Both report paths lie under a directory that does not exist.
  fs::path json_path = dir_ / "missing" / "r.json";
  fs::path junit_path = dir_ / "missing" / "r.xml";
  // Standard output is captured because the terminal summary also prints there.
  testing::internal::CaptureStdout();
  auto reporter = make_reporter(ReporterOpts{}, false, json_path, junit_path, {});
  reporter->test_completed(item("a.py::t"), passed(), nullptr, 1.0);
  // A failed write makes finish return 4; each failure is reported on stderr, the JSON file before
  // the JUnit one.
  std::string err = stderr_of([&] { EXPECT_EQ(4, reporter->finish({}, false, ReporterSession{})); });
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ("error: failed to write JSON report to " + json_path.string() +
                ": No such file or directory\n"
                "error: failed to write JUnit XML to " +
                junit_path.string() + ": No such file or directory\n",
            err);
  // The terminal summary still prints despite the failed writes.
  EXPECT_NE(std::string::npos, out.find("1 passed"));
  // The write does not create the missing parent directory.
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

namespace {

// Answers a fixed code and records what reached it.
struct Probe final : Reporter {
  quorvel::types::ExitCode code;
  std::vector<std::string>* log;
  std::string name;
  Probe(quorvel::types::ExitCode c, std::vector<std::string>* l, std::string n) : code(c), log(l), name(std::move(n)) {}
  void test_started(const TestItem& it) override { log->push_back(name + " started " + it.node_id.str()); }
  void test_completed(const TestItem& it, const TestOutcome&, const ParallelContext*, double) override {
    log->push_back(name + " completed " + it.node_id.str());
  }
  // Logs the strict count and number of diagnostics in the session it is given, then returns its
  // fixed code.
  quorvel::types::ExitCode finish(const std::vector<CollectError>&, bool, const ReporterSession& s) override {
    log->push_back(name + " finish strict=" + std::to_string(s.stats.strict_violations) +
                   " diags=" + std::to_string(s.stats.diagnostics.size()));
    return code;
  }
  // Logs if diagnostics ever reach it.
  void record_diagnostics(std::vector<DiagnosticEntry>) override { log->push_back(name + " diagnostics"); }
};

// Wraps one Probe per code, named r0, r1 and so on, all writing to one log; strict goes into the
// composite's own session.
CompositeReporter composite(std::initializer_list<quorvel::types::ExitCode> codes, std::vector<std::string>* log,
                            std::uint64_t strict = 0) {
  std::vector<ReporterPtr> rs;
  int i = 0;
  for (auto c : codes) rs.push_back(std::make_unique<Probe>(c, log, "r" + std::to_string(i++)));
  ReporterSession s;
  s.strict_count = strict;
  return CompositeReporter(std::move(rs), std::move(s));
}

}  // namespace

TEST(Composite, ExitCodeIsLargestOpinion) {
  struct Case {
    std::initializer_list<quorvel::types::ExitCode> codes;
    int expected;
  } cases[] = {{{255, 255}, 0}, {{}, 0}, {{1, 4}, 4}, {{2, 255}, 2}, {{0, 255, 3}, 3}};
  for (const auto& c : cases) {
    std::vector<std::string> log;
    auto comp = composite(c.codes, &log);
    // The session passed to finish is empty; the result depends only on the probes' codes.
    EXPECT_EQ(c.expected, comp.finish({}, false, ReporterSession{}));
  }
}

TEST(Composite, FansOutInOrderAndKeepsSessionToItself) {
  std::vector<std::string> log;
  // Two probes, r0 answering 0 and r1 answering 255, with a strict count of 2.
  auto comp = composite({0, 255}, &log, 2);
  // Diagnostics stay in the composite's session: the log below has no diagnostics line from either
  // probe.
  comp.record_diagnostics({DiagnosticEntry::from_wire("warning", "early", "before any test", "", 0)});
  comp.test_started(item("a.py::t"));
  comp.test_completed(item("a.py::t"), failed("x"), nullptr, 4.0);
  // The teardown warning is stored as the second diagnostic, with end_process as its source.
  comp.record_teardown_warning("end_process", "teardown failed");
  comp.set_fixture_cache_stats(1, 1, {});
  // The second cache-stats call replaces the first, so total_hits reads 3.
  comp.set_fixture_cache_stats(3, 1, {{"db", 3, 1}});
  comp.set_fixture_timings({{"a", 1, 1, 0, 0}});
  // Likewise the empty timings replace the earlier list.
  comp.set_fixture_timings({});
  // r1's 255 yields to r0's 0.
  EXPECT_EQ(0, comp.finish({}, false, ReporterSession{}));
  // Each event reaches r0 then r1, and both see strict=2 and two diagnostics from the composite's
  // session, not the empty one passed to finish.
  EXPECT_EQ(
      (std::vector<std::string>{"r0 started a.py::t", "r1 started a.py::t", "r0 completed a.py::t",
                                "r1 completed a.py::t", "r0 finish strict=2 diags=2", "r1 finish strict=2 diags=2"}),
      log);
  const auto& stats = comp.session().stats;
  // The composite counts outcomes itself: one failed test and one timing of 4 ms.
  EXPECT_EQ(1u, stats.failed);
  ASSERT_EQ(1u, stats.timings.size());
  EXPECT_EQ(4.0, stats.timings[0].duration);
  EXPECT_EQ(3u, stats.fixture_cache->total_hits);
  EXPECT_TRUE(stats.fixture_timings.empty());
  EXPECT_EQ("end_process", stats.diagnostics[1].source.view());
}

TEST(Composite, BuildsOneStandardReporterAndPrintsCollected) {
  testing::internal::CaptureStdout();
  ReporterOpts opts;
  opts.items = 3;
  opts.functions = 2;
  opts.color = true;  // forced colour still gets the CI reporter on a pipe
  opts.strict_lines = {"x"};
  // Without report paths, the composite holds only the standard reporter, and the collected line
  // is printed while it is built.
  auto reporter = make_reporter(std::move(opts), false, std::nullopt, std::nullopt, {});
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ("collected 3 items from 2 functions\n\n", out);
  auto* comp = dynamic_cast<CompositeReporter*>(reporter.get());
  ASSERT_NE(nullptr, comp);
  ASSERT_EQ(1u, comp->size());
  EXPECT_NE(nullptr, dynamic_cast<quorvel::reporter::StandardReporter*>(&comp->at(0)));
  // One strict line gives a strict count of 1.
  EXPECT_EQ(1u, comp->session().strict_count);
  // Captured only to keep the summary out of the test log.
  testing::internal::CaptureStdout();
  EXPECT_EQ(1, reporter->finish({}, false, ReporterSession{}));  // the strict line counts
  testing::internal::GetCapturedStdout();
}

TEST_F(ReportFiles, ReplacingKeepsLinksAndWritesDevicesInPlace) {
  // real starts longer than what will be written, so a leftover tail would show.
  fs::path real = dir_ / "real.json", link = dir_ / "link.json";
  std::ofstream(real) << "an older and much longer report";
  fs::create_symlink(real, link);
  // Writing through the link replaces the target's contents while the link itself stays a link.
  ASSERT_TRUE(write_report_file(link, "new"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ("new", read(real));
  // Nothing of the write is left beside the file.
  EXPECT_EQ(2, std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  // A device path is written in place instead of being replaced.
  ASSERT_TRUE(write_report_file("/dev/null", "to a device"));
  auto missing = write_report_file(dir_ / "no" / "r.json", "x");
  ASSERT_FALSE(missing);
  // The error carries the system's message for the missing parent directory.
  EXPECT_EQ("No such file or directory", missing.error().message);
}
