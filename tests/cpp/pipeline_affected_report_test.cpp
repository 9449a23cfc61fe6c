/*
 * Checks the text that the affected-test selection prints at each verbosity, both when nothing was
 * selected and when some files were. Each test fills an AffectedDiagnostics by hand and compares
 * the whole report, or pieces found in it, against literal strings. The stage breakdown appears
 * only at Full verbosity and follows the one-line summary after a blank line. File names in the
 * report are escaped, and an empty stage prints a placeholder line instead of a list.
 */
#include <string>

#include <gtest/gtest.h>

#include "pipeline/affected_report.h"

using namespace quorvel;
using quorvel::affected::AffectedDiagnostics;
using quorvel::config::Verbosity;
using quorvel::import_graph::ImportAnalysis;

namespace {

/// 3 of 10 selected: one direct, one below a changed conftest, one through an import.
AffectedDiagnostics three_of_ten() {
  // The fields are set one by one, so the counts must be kept in step with the lists by hand: 4
  // changed is 1 conftest + 2 sources + 1 non-Python, and 3 affected is one match of each kind.
  AffectedDiagnostics d;
  d.base = "main";
  d.changed_conftests = {"tests/conftest.py"};
  d.changed_sources = {"pkg/core.py", "tests/test_a.py"};
  d.direct_matches = {"/r/tests/test_a.py"};
  d.conftest_matches = {"/r/tests/test_b.py"};
  // Only the first analysis has its third field true, so Stage 5 lists test_c with its modules
  // joined by commas and counts the other two as not affected.
  d.import_analyses = {ImportAnalysis{"/r/other/test_c.py", {"pkg.core", "pkg"}, true},
                       ImportAnalysis{"/r/other/test_d.py", {}, false},
                       ImportAnalysis{"/r/other/test_e.py", {}, false}};
  d.changed_count = 4;
  d.non_python_count = 1;
  d.total_test_files = 10;
  d.affected_count = 3;
  return d;
}

}  // namespace

// With changed_count zero the note reads "(no files changed)", and unlike selection_report the
// empty report is printed at Normal verbosity as well.
TEST(AffectedReport, EmptySelectionAtEveryVerbosity) {
  AffectedDiagnostics d;
  d.base = "main";
  d.total_test_files = 10;
  const std::string none = "affected: 0 of 10 test files selected [base: main]\n  (no files changed)\n";
  EXPECT_EQ(none, pipeline::empty_selection_report(d, Verbosity::Normal));
  EXPECT_EQ(none, pipeline::empty_selection_report(d, Verbosity::Detailed));
  d.changed_count = 1;
  d.non_python_count = 1;
  const std::string ignored =
      "affected: 0 of 10 test files selected [base: main]\n  (1 files changed, 1 non-Python ignored)\n";
  EXPECT_EQ(ignored, pipeline::empty_selection_report(d, Verbosity::Normal));
  // At full verbosity the stages follow, as they do after a selection's summary line.
  std::string full = pipeline::empty_selection_report(d, Verbosity::Full);
  EXPECT_TRUE(full.starts_with(ignored + "\nStage 1: Git Diff (base: main)\n  Changed files: 1\n")) << full;
  EXPECT_TRUE(full.ends_with("\nSummary: 0 of 10 test files affected\n  Direct: 0, Conftest: 0, Import: 0\n")) << full;
}

TEST(AffectedReport, SummaryAndStages) {
  auto d = three_of_ten();
  const std::string summary =
      "affected: 3 of 10 test files selected (direct: 1, conftest: 1, import: 1) [base: main]\n";
  // selection_report prints nothing at Normal, only the summary line at Detailed, and at Full the
  // summary followed by the five stages and a closing summary.
  EXPECT_EQ("", pipeline::selection_report(d, Verbosity::Normal));
  EXPECT_EQ(summary, pipeline::selection_report(d, Verbosity::Detailed));
  EXPECT_EQ(summary + "\n"
                      "Stage 1: Git Diff (base: main)\n"
                      "  Changed files: 4\n"
                      "\n"
                      "Stage 2: Classification\n"
                      "  conftest.py: 1\n"
                      "  Python source: 2 (pkg/core.py, tests/test_a.py)\n"
                      "  Non-Python (ignored): 1\n"
                      "\n"
                      "Stage 3: Direct Matches\n"
                      "  \u2713 /r/tests/test_a.py (file itself changed)\n"
                      "\n"
                      "Stage 4: Conftest Impact\n"
                      "  \u2713 /r/tests/test_b.py\n"
                      "\n"
                      "Stage 5: Import Graph\n"
                      "  \u2713 /r/other/test_c.py \u2014 via: pkg.core, pkg\n"
                      "  ... and 2 more not affected\n"
                      "\n"
                      "Summary: 3 of 10 test files affected\n"
                      "  Direct: 1, Conftest: 1, Import: 1\n",
            pipeline::selection_report(d, Verbosity::Full));
}

TEST(AffectedReport, PlaceholdersAndEscapedNames) {
  AffectedDiagnostics d;
  d.base = "HEAD~2";
  d.changed_sources = {"t/test_\x1b[2Jx\n.py"};
  d.direct_matches = {"/r/t/test_\x1b[2Jx\n.py"};
  d.changed_count = 1;
  d.total_test_files = 2;
  d.affected_count = 1;
  std::string report = pipeline::selection_report(d, Verbosity::Full);
  EXPECT_NE(std::string::npos, report.find("  Python source: 1 (t/test_\\u{1b}[2Jx\\n.py)\n")) << report;
  EXPECT_NE(std::string::npos, report.find("  \u2713 /r/t/test_\\u{1b}[2Jx\\n.py (file itself changed)\n")) << report;
  EXPECT_EQ(std::string::npos, report.find('\x1b'));
  // With no conftest changes and no import analyses, Stages 4 and 5 print placeholder lines
  // instead of lists.
  EXPECT_NE(std::string::npos, report.find("\nStage 4: Conftest Impact\n  (no conftest files changed)\n\n")) << report;
  EXPECT_NE(std::string::npos, report.find("\nStage 5: Import Graph\n  (no source files to analyze)\n\n")) << report;

  d.direct_matches.clear();
  // One unaffected analysis and no direct match: Stage 3 shows "(none)" and Stage 5 only the count
  // of files not affected.
  d.import_analyses = {ImportAnalysis{"/r/t/test_z.py", {}, false}};
  d.affected_count = 0;
  report = pipeline::selection_report(d, Verbosity::Full);
  EXPECT_NE(std::string::npos, report.find("\nStage 3: Direct Matches\n  (none)\n\n")) << report;
  EXPECT_NE(std::string::npos, report.find("\nStage 5: Import Graph\n  ... and 1 more not affected\n\n")) << report;
}
