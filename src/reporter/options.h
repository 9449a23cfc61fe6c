#pragma once
// The options shared by the terminal and the CI reporter, taken as plain values so that
// reporting does not depend on how the configuration was assembled.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "config/enums.h"

namespace quorvel::reporter {

struct ReporterOpts {
  /// How many slowest tests and fixtures the summary lists; absent: none.
  std::optional<std::size_t> durations;
  /// Report lines of this run's strict-mode violations.
  std::vector<std::string> strict_lines;
  /// Tests of the phase: the progress bar's length.
  std::size_t items = 0;
  /// Distinct test functions among them.
  std::size_t functions = 0;
  /// Async tests among them.
  std::size_t async_count = 0;
  /// The run printed its collected-count line already (its tests were under way when it stopped).
  bool collected_shown = false;
  /// Width of the terminal reporter's name column.
  std::size_t name_width = 45;
  bool color = false;
  bool expand_tips = false;
  bool expand_warnings = false;
  bool show_locals = false;
  config::TbStyle tb_style = config::TbStyle::Detail;
  config::Verbosity verbosity = config::Verbosity::Normal;
};

}  // namespace quorvel::reporter
