#pragma once
// The fixed sections that frame a run on standard output, and the exit decision.

#include <string>
#include <string_view>
#include <vector>

#include "reporter/options.h"
#include "reporter/stats.h"
#include "types/exit.h"
#include "types/outcome.h"

namespace quorvel::reporter {

/// "collected {n} item{s}[ from {f} function{s}][ ({a} async)]" and an empty line.
void print_collected(std::size_t items, std::size_t functions, std::size_t async_count);
/// The section printed when suite-level strict violations abort the run.
void print_strict_abort(const std::vector<std::string>& lines, bool color);
/// The "STRICT" section of this run's violations; nothing without any.
void print_strict_suite_section(const ReporterOpts& opts);
/// The "COLLECTION ERRORS" section; nothing without errors.
void print_collect_errors(const std::vector<types::CollectError>& errors, bool color);
/// Prints the summary, slowest lists, fixture cache, tips and diagnostics; returns the exit
/// code: 3 collection errors, else 2 stopped, else 1 anything failed, else 0.
types::ExitCode print_summary_section(const RunStats& stats, const ReporterOpts& opts,
                                      const std::vector<types::CollectError>& errors, bool stopped);
/// The exit decision alone.
types::ExitCode exit_code_for(const RunStats& stats, std::size_t collect_errors, bool stopped);

}  // namespace quorvel::reporter
