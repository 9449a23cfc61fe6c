/*
 * Builds each framing section as one string and writes it to standard output in a single call.
 * print_summary_section assembles the summary line, the optional slowest-test and slowest-fixture
 * lists, the fixture cache line with per-fixture rows at non-normal verbosity, and the tip and
 * diagnostic blocks. It then returns exit_code_for's verdict for the same stats.
 */
#include "reporter/print.h"

#include <algorithm>

#include <fmt/format.h>

#include "colors/colors.h"
#include "reporter/format/diagnostic.h"
#include "reporter/format/summary.h"
#include "util/output.h"
#include "util/text.h"

namespace quorvel::reporter {
namespace {

using colors::color_dim;

using util::plural;
using util::write_stdout;

// An integer percentage rounded down: 2 of 3 gives 66; a zero total gives 0 instead of dividing by
// zero.
std::uint64_t percent(std::uint64_t part, std::uint64_t total) { return total == 0 ? 0 : part * 100 / total; }

}  // namespace

void print_collected(std::size_t items, std::size_t functions, std::size_t async_count) {
  std::string out = fmt::format("collected {} item{}", items, plural(items));
  // Functions are named only when there are fewer of them than items, that is, when some function
  // yields several cases: "collected 5 items from 2 functions".
  if (functions > 0 && functions < items) out += fmt::format(" from {} function{}", functions, plural(functions));
  if (async_count > 0) out += fmt::format(" ({} async)", async_count);
  out += "\n\n";
  write_stdout(out);
}

void print_strict_abort(const std::vector<std::string>& lines, bool color) {
  std::string out = "\nSTRICT VIOLATIONS\n" + format::rule(color) + "\n";
  for (const auto& line : lines) out += "  " + line + "\n";
  out += "strict violations found — aborting (exit 3)\n";
  write_stdout(out);
}

void print_strict_suite_section(const ReporterOpts& opts) {
  if (opts.strict_lines.empty()) return;
  std::size_t w = format::sep_width();
  std::string bar;
  // Starts at 7, the width of "STRICT ", so the heading and the bar together fill the separator
  // width.
  for (std::size_t i = 7; i < w; ++i) bar += "═";
  std::string out = "\nSTRICT " + color_dim(bar, opts.color) + "\n";
  for (const auto& line : opts.strict_lines) out += "  " + line + "\n";
  write_stdout(out);
}

void print_collect_errors(const std::vector<types::CollectError>& errors, bool color) {
  if (errors.empty()) return;
  std::string out = "\nCOLLECTION ERRORS\n" + format::rule(color) + "\n";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    // Errors are separated by an empty line.
    if (i > 0) out += "\n";
    out += errors[i].to_string() + "\n";
  }
  write_stdout(out);
}

// The checks run in this order, so collection errors outrank a stop and a stop outranks test
// failures.
types::ExitCode exit_code_for(const RunStats& s, std::size_t collect_errors, bool stopped) {
  if (collect_errors > 0) return types::exit_code::kCollection;
  if (stopped) return types::exit_code::kStopped;
  if (s.failed || s.errors || s.timeouts || s.strict_xpassed || s.strict_violations) return types::exit_code::kFailure;
  return types::exit_code::kSuccess;
}

types::ExitCode print_summary_section(const RunStats& stats, const ReporterOpts& opts,
                                      const std::vector<types::CollectError>& errors, bool stopped) {
  bool color = opts.color;
  // Tips and diagnostics are formatted first, so their emptiness can decide the closing rule.
  std::string tips = format::fmt_tip_block(stats.tips, opts.expand_tips, color);
  std::string diags = format::fmt_diagnostics_block(stats.diagnostics, opts.expand_warnings, color);

  std::string out = "\n" + format::fmt_summary(stats, errors.size(), color) + "\n";
  if (opts.durations) {
    std::size_t n = *opts.durations;
    // n bounds each list; the heading shows how many entries there really are.
    auto slow = stats.slowest(n);
    if (!slow.empty()) {
      out += "\n" + color_dim(fmt::format("slowest {} tests", slow.size()), color) + "\n";
      for (const auto& t : slow) out += fmt::format("  {:>8.2f}ms  {}\n", t.duration, t.node_id.view());
    }
    auto fixtures = stats.slowest_fixtures(n);
    if (!fixtures.empty()) {
      out += "\n" + color_dim(fmt::format("slowest {} fixtures", fixtures.size()), color) + "\n";
      for (const auto& f : fixtures) {
        // Teardown figures appear only for fixtures that were torn down; the leading number is
        // setup plus teardown.
        std::string detail = f.teardown_count > 0
                                 ? fmt::format("setup {:.2f}ms ({}) + teardown {:.2f}ms ({})", f.total_setup_ms,
                                               f.setup_count, f.total_teardown_ms, f.teardown_count)
                                 : fmt::format("setup {:.2f}ms ({})", f.total_setup_ms, f.setup_count);
        out += fmt::format("  {:>8.2f}ms  {} — {}\n", f.total_setup_ms + f.total_teardown_ms, f.name, detail);
      }
    }
  }
  if (stats.fixture_cache) {
    const FixtureCacheStats& c = *stats.fixture_cache;
    std::uint64_t total = c.total_hits + c.total_misses;
    std::string line =
        total == 0 ? std::string("fixture cache: no fixtures used")
                   : fmt::format("fixture cache: {}/{} hits ({}%)", c.total_hits, total, percent(c.total_hits, total));
    out += "\n" + color_dim(line, color) + "\n";
    if (opts.verbosity != config::Verbosity::Normal) {
      // Copied so it can be sorted; the stable sort puts the most used fixtures (hits plus misses)
      // first and keeps the given order on ties.
      std::vector<FixtureCacheEntry> entries = c.entries;
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return a.hits + a.misses > b.hits + b.misses; });
      for (const auto& e : entries)
        out += fmt::format("    {:<14} {}/{} ({}%)\n", e.name, e.hits, e.hits + e.misses,
                           percent(e.hits, e.hits + e.misses));
    }
  }
  out += tips;
  out += diags;
  // The rule closes the block only when a tip or diagnostic was printed.
  if (!tips.empty() || !diags.empty()) out += format::rule(color) + "\n";
  write_stdout(out);
  return exit_code_for(stats, errors.size(), stopped);
}

}  // namespace quorvel::reporter
