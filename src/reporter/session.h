#pragma once

#include <cstdint>
#include <string_view>

#include "reporter/stats.h"

namespace quorvel::reporter {

/// The run-wide state the composite reporter owns and hands to the reporters at finish.
struct ReporterSession {
  RunStats stats;
  /// Number of strict lines of the options the composite was built with.
  std::uint64_t strict_count = 0;

  /// Appends a warning diagnostic for a failed teardown.
  void record_teardown_warning(std::string_view source, std::string_view message);
};

}  // namespace quorvel::reporter
