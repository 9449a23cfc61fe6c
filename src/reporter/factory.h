#pragma once
// Construction of the run's reporter.

#include <filesystem>
#include <optional>
#include <vector>

#include "reporter/options.h"
#include "reporter/progress_bar.h"
#include "reporter/reporter.h"

namespace quorvel::reporter {

/// Prints the collected line and builds the composite: the terminal reporter (when
/// `use_terminal`) or the CI reporter, then the JSON and JUnit reporters for the given paths,
/// then the plugin reporters in order.
ReporterPtr make_reporter(ReporterOpts opts, bool use_terminal, const std::optional<std::filesystem::path>& json_path,
                          const std::optional<std::filesystem::path>& junit_path,
                          std::vector<ReporterPtr> plugin_reporters);

/// Styles and starts a live bar for a terminal run and registers it with the log writer.
void start_live_bar(const std::shared_ptr<ProgressBar>& bar, bool color);

}  // namespace quorvel::reporter
