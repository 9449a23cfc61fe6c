#pragma once
// Records of a run that the bridge reads out of Python and the reporter shows: diagnostics and
// fixture statistics.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/shared_text.h"

namespace quorvel::types {

enum class DiagnosticSeverity { Error, Warning, Notice };

/// One warning or diagnostic of a run, shown grouped in the summary.
struct DiagnosticEntry {
  DiagnosticSeverity severity = DiagnosticSeverity::Notice;
  SharedText source;
  std::string message;
  std::optional<std::string> detail;
  std::optional<std::uint32_t> line;

  /// "error" and "warning" (exact) map to their severity, anything else to a notice;
  /// an empty detail and a line of 0 become absent.
  static DiagnosticEntry from_wire(std::string_view severity, std::string_view source, std::string message,
                                   std::string detail, std::uint32_t line);
};

struct FixtureTimingEntry {
  std::string name;
  double total_setup_ms = 0.0;
  std::uint64_t setup_count = 0;
  double total_teardown_ms = 0.0;
  std::uint64_t teardown_count = 0;
};

struct FixtureCacheEntry {
  std::string name;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
};

struct FixtureCacheStats {
  std::vector<FixtureCacheEntry> entries;
  std::uint64_t total_hits = 0;
  std::uint64_t total_misses = 0;
};

}  // namespace quorvel::types
