/*
 * Builds the text `--affected` prints about its selection. The empty-selection report always gives
 * the file totals and the changed-file counts. The selection report gives a summary line with the
 * direct, conftest and import counts, and nothing at all at normal verbosity. At full verbosity
 * both reports append the stage report, which walks the diagnostics through diff, classification,
 * direct matches, conftest impact and import graph, then closes with totals. Every
 * repository-derived name is passed through the control-character escape before it is printed.
 */
#include "pipeline/affected_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "util/escape.h"

namespace quorvel::pipeline {
namespace {

// Paths, the base and module names come from the repository, where a name may hold any byte
// but "/" and NUL; none of them may steer the terminal.
std::string shown(std::string_view text) { return util::escape_controls(text); }

// Escapes each text and separates them with ", "; an empty list yields an empty string.
std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& text : texts) {
    if (!out.empty()) out += ", ";
    out += shown(text);
  }
  return out;
}

// Counts only the analyses marked affected, not all of them: with four analyses of which one is
// affected, the Import count is 1.
std::size_t import_count(const affected::AffectedDiagnostics& diag) {
  return static_cast<std::size_t>(std::count_if(diag.import_analyses.begin(), diag.import_analyses.end(),
                                                [](const auto& a) { return a.affected; }));
}

void append_stages(std::string& out, const affected::AffectedDiagnostics& diag) {
  out += fmt::format("\nStage 1: Git Diff (base: {})\n", shown(diag.base));
  out += fmt::format("  Changed files: {}\n", diag.changed_count);

  out += "\nStage 2: Classification\n";
  out += fmt::format("  conftest.py: {}\n", diag.changed_conftests.size());
  // Shown only when there are any: most changes hold neither.
  if (!diag.changed_fixture_modules.empty())
    out += fmt::format("  Fixture modules: {} ({})\n", diag.changed_fixture_modules.size(),
                       joined(diag.changed_fixture_modules));
  if (!diag.changed_submodules.empty())
    out += fmt::format("  Submodules: {} ({})\n", diag.changed_submodules.size(), joined(diag.changed_submodules));
  // Python source always prints its count, even 0, unlike fixture modules and submodules; its name
  // list follows only when it is non-empty.
  out += fmt::format("  Python source: {}", diag.changed_sources.size());
  if (!diag.changed_sources.empty()) out += fmt::format(" ({})", joined(diag.changed_sources));
  out += '\n';
  out += fmt::format("  Non-Python (ignored): {}\n", diag.non_python_count);
  if (!diag.new_sources.empty())
    out += fmt::format("  Untracked Python: {} ({})\n", diag.new_sources.size(), joined(diag.new_sources));

  out += "\nStage 3: Direct Matches\n";
  for (const auto& file : diag.direct_matches) out += fmt::format("  \u2713 {} (file itself changed)\n", shown(file));
  // The placeholder comes after the loop, so it is printed only when the loop printed nothing.
  if (diag.direct_matches.empty()) out += "  (none)\n";

  out += "\nStage 4: Conftest Impact\n";
  for (const auto& file : diag.conftest_matches) out += fmt::format("  \u2713 {}\n", shown(file));
  if (diag.conftest_matches.empty()) out += "  (no conftest files changed)\n";

  out += "\nStage 5: Import Graph\n";
  if (diag.import_analyses.empty()) {
    out += "  (no source files to analyze)\n";
  } else {
    // Unaffected files are only counted, so the stage lists just the affected ones plus one
    // closing line: ten analyses with three affected print three lines and "... and 7 more not
    // affected".
    std::size_t not_affected = 0;
    for (const auto& analysis : diag.import_analyses) {
      if (!analysis.affected) {
        ++not_affected;
        continue;
      }
      out += fmt::format("  \u2713 {} \u2014 via: {}\n", shown(analysis.test_file), joined(analysis.matched_modules));
    }
    if (not_affected > 0) out += fmt::format("  ... and {} more not affected\n", not_affected);
  }

  out += fmt::format("\nSummary: {} of {} test files affected\n", diag.affected_count, diag.total_test_files);
  out += fmt::format("  Direct: {}, Conftest: {}, Import: {}\n", diag.direct_matches.size(),
                     diag.conftest_matches.size(), import_count(diag));
}

}  // namespace

std::string empty_selection_report(const affected::AffectedDiagnostics& diag, config::Verbosity verbosity) {
  std::string out =
      fmt::format("affected: 0 of {} test files selected [base: {}]\n", diag.total_test_files, shown(diag.base));
  // With no change at all, the second line says so instead of showing zero changed and zero
  // ignored.
  if (diag.changed_count > 0)
    out += fmt::format("  ({} files changed, {} non-Python ignored)\n", diag.changed_count, diag.non_python_count);
  else out += "  (no files changed)\n";
  // Where a change reached no test, the stages are what tells the user why.
  if (verbosity == config::Verbosity::Full) append_stages(out, diag);
  return out;
}

std::string selection_report(const affected::AffectedDiagnostics& diag, config::Verbosity verbosity) {
  // A non-empty selection prints nothing here, while the empty-selection report always prints its
  // two lines.
  if (verbosity == config::Verbosity::Normal) return {};
  std::string out =
      fmt::format("affected: {} of {} test files selected (direct: {}, conftest: {}, import: {}) [base: {}]\n",
                  diag.affected_count, diag.total_test_files, diag.direct_matches.size(), diag.conftest_matches.size(),
                  import_count(diag), shown(diag.base));
  if (verbosity == config::Verbosity::Full) append_stages(out, diag);
  return out;
}

}  // namespace quorvel::pipeline
