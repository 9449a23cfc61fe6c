/*
 * Tests the strict checks that turn raw violations into report lines and per-test errors, and the
 * pipeline step that applies the configured strict mode. check_collected turns (id, kind, detail)
 * triples into violations, and check_config yields suite-level violations for undescribed markers.
 * format_violation_line and per_test_error render these violations as text. apply_strict_mode
 * returns either a StrictSplit of runnable and withheld items or an exit code, depending on
 * whether the mode is unset, Off, Enforce or Abort.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "pipeline/strict_mode.h"
#include "reporter_records.h"
#include "strict/strict.h"
#include "temp_tree.h"

using namespace quorvel;
using bridge::RawViolation;
using bridge::ViolationKind;
using K = bridge::ViolationKind;

namespace {

// Pads an id with spaces to 60 characters, the column where report lines align; an id that is
// already longer comes back unchanged, never cut.
std::string pad60(std::string id) {
  id.resize(std::max<std::size_t>(id.size(), 60), ' ');
  return id;
}

// Sends one raw violation through check_collected and expects exactly one result back; the id
// defaults to t.py::test_a.
strict::StrictViolation one(K kind, std::string detail, std::string id = "t.py::test_a") {
  auto v = strict::check_collected({RawViolation{std::move(id), kind, std::move(detail)}});
  EXPECT_EQ(1u, v.size());
  return v.at(0);
}

types::TestItemPtr item(const std::string& id) {
  return std::make_shared<const types::TestItem>(reporter_records::item(id));
}

std::vector<std::string> ids(const std::vector<types::TestItemPtr>& items) {
  std::vector<std::string> out;
  for (auto& i : items) out.push_back(i->node_id.str());
  return out;
}

// Sets only the strict mode and the undescribed marker names on otherwise default pipeline state;
// an empty optional means strict is unset.
pipeline::PipelineShared shared_with(std::optional<config::StrictMode> mode,
                                     std::vector<std::string> undescribed = {}) {
  pipeline::PipelineShared s;
  s.config.markers.strict = mode;
  s.config.markers.undescribed = std::move(undescribed);
  return s;
}

}  // namespace

TEST(Strict, ReportLinesPerKind) {
  const std::string id = "tests/test_a.py::test_x";
  struct Case {
    K kind;
    const char* detail;
    std::string line;
    std::string error;
  } cases[] = {
      {K::BareAssert, "2", "bare-assert        line 2", "strict: bare assert on line 2"},
      {K::BareAssert, "3 7", "bare-assert        lines 3, 7", "strict: bare assert on lines 3, 7"},
      {K::BareAssert, "", "bare-assert", "strict: bare assert (no line info)"},
      {K::BareAssert, "x -1 +4 99999999999999999999", "bare-assert        line 4", "strict: bare assert on line 4"},
      {K::BroadFixtureType, "db: Any", "broad-fixture-type   db: Any", "strict: broad fixture type \u2014 db: Any"},
      {K::DictParametrize, "ignored", "dict-parametrize",
       "strict: use a frozen dataclass instead of dict for parametrize cases"},
      {K::InvalidModuleMark, "'slow'", "invalid-module-mark   'slow'", "strict: invalid module-level mark 'slow'"},
      {K::MissingMarkReason, "skip", "missing-mark-reason   skip", "strict: @mark.skip requires reason="},
      {K::MissingReturnAnnotation, "db", "missing-return-annotation   db",
       "strict: fixture 'db' is missing a return type annotation"},
      {K::RegistrarInTestModule, "fixture 'db'", "registrar-in-test-module   fixture 'db'",
       "strict: registrar in test module \u2014 fixture 'db'"},
      {K::SingleCaseParametrize, "ignored", "single-case-parametrize",
       "strict: @parametrize with a single case \u2014 use a plain test instead"},
      {K::UnusedFixture, "db", "unused-fixture   db", "strict: fixture 'db' is defined but never used"},
  };
  // Each line is the id padded to 60 columns, then two spaces, then the text for its kind. In the
  // BareAssert rows the detail is read as line numbers: "x -1 +4 99999999999999999999" keeps only
  // 4, so a word, a negative number and an overflowing number are all dropped, and an empty detail
  // yields "no line info". The DictParametrize and SingleCaseParametrize rows show that their
  // detail is ignored.
  for (const auto& c : cases) {
    auto v = one(c.kind, c.detail, id);
    EXPECT_EQ(pad60(id) + "  " + c.line, strict::format_violation_line(v)) << c.detail;
    EXPECT_EQ(c.error, strict::per_test_error(*v.per_test())) << c.detail;
  }
}

TEST(Strict, LongIdsAndSuiteLinesAndUnknownKinds) {
  // The name of 70 a's pushes the id past 60 columns, so no padding is added and the two-space gap
  // follows the id directly.
  std::string long_id = "tests/" + std::string(70, 'a') + ".py::test_x";
  EXPECT_EQ(long_id + "  dict-parametrize", strict::format_violation_line(one(K::DictParametrize, "", long_id)));
  // Padding counts characters, not bytes.
  EXPECT_EQ("t\u00e9.py::t" + std::string(52, ' ') + "  dict-parametrize",
            strict::format_violation_line(one(K::DictParametrize, "", "t\u00e9.py::t")));

  // Each undescribed marker gives one suite-level violation, in input order, rendered as
  // markers["name"] with no test id.
  auto suite = strict::check_config({"slow", "db"});
  ASSERT_EQ(2u, suite.size());
  EXPECT_EQ("markers[\"slow\"]   no description", strict::format_violation_line(suite[0]));

  // A raw violation of kind Other produces nothing, so only the unused fixture survives.
  // suite_level then keeps just the two marker violations from the mixed list, in their original
  // order.
  auto mixed = strict::check_collected({{"a", K::Other, "x"}, {"b", K::UnusedFixture, "f"}});
  ASSERT_EQ(1u, mixed.size());
  mixed.insert(mixed.begin(), suite.begin(), suite.end());
  auto only_suite = strict::suite_level(mixed);
  ASSERT_EQ(2u, only_suite.size());
  EXPECT_EQ("db", only_suite[1].marker);
}

// When strict mode is unset or Off, every item runs, and nothing is withheld, recorded or listed,
// even though a violation and an undescribed marker are both present.
TEST(StrictMode, OffOrAbsentIgnoresEverything) {
  for (auto mode : {std::optional<config::StrictMode>{}, std::optional(config::StrictMode::Off)}) {
    auto r = pipeline::apply_strict_mode(shared_with(mode, {"slow"}), {item("a.py::test_a")},
                                         {{"a.py::test_a", K::BareAssert, "1"}});
    auto& split = std::get<pipeline::StrictSplit>(r);
    EXPECT_EQ(std::vector<std::string>{"a.py::test_a"}, ids(split.items));
    EXPECT_TRUE(split.withheld.empty() && split.violations.empty() && split.suite_lines.empty());
  }
}

TEST(StrictMode, EnforceHoldsBackNamedTestsOnce) {
  auto r = pipeline::apply_strict_mode(shared_with(config::StrictMode::Enforce, {"slow"}),
                                       {item("a.py::test_a"), item("a.py::test_b"), item("a.py::test_c")},
                                       {{"a.py::test_c", K::MissingMarkReason, "skip"},
                                        {"a.py::test_a", K::BareAssert, "2"},
                                        {"a.py::test_a", K::DictParametrize, ""},
                                        {"a.py::nowhere", K::UnusedFixture, "db"}});
  // Under Enforce, a test is withheld once no matter how many violations it has, and withheld
  // items follow item order (a before c) rather than violation order. The violation for an
  // uncollected id withholds nothing, yet it is still counted: four collected violations plus one
  // marker violation make five. held_back_message returns the error of the id's first violation,
  // the bare assert, and nullopt for a clean test.
  auto& split = std::get<pipeline::StrictSplit>(r);
  EXPECT_EQ(std::vector<std::string>{"a.py::test_b"}, ids(split.items));
  EXPECT_EQ((std::vector<std::string>{"a.py::test_a", "a.py::test_c"}), ids(split.withheld));
  EXPECT_EQ(std::vector<std::string>{"markers[\"slow\"]   no description"}, split.suite_lines);
  EXPECT_EQ(5u, split.violations.size());
  EXPECT_EQ("strict: bare assert on line 2", pipeline::held_back_message(split.violations, "a.py::test_a"));
  EXPECT_EQ(std::nullopt, pipeline::held_back_message(split.violations, "a.py::test_b"));
}

// Abort with no violations and no undescribed markers carries on with the items instead of
// exiting.
TEST(StrictMode, AbortWithoutViolationsGoesOn) {
  auto r = pipeline::apply_strict_mode(shared_with(config::StrictMode::Abort), {item("a.py::test_a")}, {});
  EXPECT_EQ(std::vector<std::string>{"a.py::test_a"}, ids(std::get<pipeline::StrictSplit>(r).items));
}

TEST(StrictMode, AbortPrintsAndWritesReports) {
  TempTree dir;
  auto shared = shared_with(config::StrictMode::Abort, {"slow"});
  config::cli::RunArgs run;
  run.json = dir / "r.json";
  run.junit_xml = dir / "r.xml";
  shared.command.v = run;

  // Stdout is captured to check the STRICT VIOLATIONS block: suite lines come first, then test
  // lines, each indented by two spaces, followed by the abort line with exit code 3.
  testing::internal::CaptureStdout();
  auto r = pipeline::apply_strict_mode(shared, {item("a.py::test_a")}, {{"a.py::test_a", K::BareAssert, "2"}});
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(std::holds_alternative<types::ExitCode>(r));
  EXPECT_EQ(3, std::get<types::ExitCode>(r));
  EXPECT_NE(std::string::npos, out.find("\nSTRICT VIOLATIONS\n")) << out;
  EXPECT_NE(std::string::npos,
            out.find("  markers[\"slow\"]   no description\n  " + pad60("a.py::test_a") +
                     "  bare-assert        line 2\nstrict violations found \u2014 aborting (exit 3)\n"))
      << out;

  // Both reports are written before exiting: the JSON names a "<strict>" entry and the failing
  // test, and the JUnit XML contains the formatted violation line.
  std::stringstream json, xml;
  json << std::ifstream(*run.json).rdbuf();
  xml << std::ifstream(*run.junit_xml).rdbuf();
  EXPECT_NE(std::string::npos, json.str().find("\"<strict>\"")) << json.str();
  EXPECT_NE(std::string::npos, json.str().find("\"a.py::test_a\"")) << json.str();
  EXPECT_NE(std::string::npos, xml.str().find("bare-assert        line 2")) << xml.str();
}

TEST(StrictMode, AbortReportThatCannotBeWrittenRaisesTheCode) {
  auto shared = shared_with(config::StrictMode::Abort, {"slow"});
  config::cli::RunArgs run;
  run.json = std::filesystem::path("/nonexistent-dir-for-strict/r.json");
  shared.command.v = run;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The marker violation alone is enough to abort. Because the JSON path's parent directory does
  // not exist, writing the report fails, and the exit code becomes 4 instead of 3. Both output
  // streams are captured and then discarded.
  auto r = pipeline::apply_strict_mode(shared, {}, {});
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(4, std::get<types::ExitCode>(r));
}
