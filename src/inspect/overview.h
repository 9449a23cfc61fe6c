#pragma once
// The overview screen's four lists: fixture gravity, marks, conftest files and signals.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "inspect/graph/model.h"

namespace quorvel::inspect {

/// One row of the gravity, marks or conftests list.
struct OverviewEntry {
  std::string label;
  graph::NodeRef node;
  std::uint32_t count = 0;
};
using GravityEntry = OverviewEntry;
using MarkEntry = OverviewEntry;
using ConftestEntry = OverviewEntry;

enum class SignalKind : std::uint8_t { UnusedFixtures = 0, UnresolvedReferences = 1, HighFanIn = 2 };

struct Signal {
  std::string message;
  std::vector<graph::NodeRef> nodes;
  SignalKind kind = SignalKind::UnusedFixtures;
};

struct OverviewSections {
  std::vector<GravityEntry> gravity;
  std::vector<MarkEntry> marks;
  std::vector<ConftestEntry> conftests;
  std::vector<Signal> signals;

  static OverviewSections from_graph(const graph::InspectGraph& graph);
  /// The node behind an overview row, rows counted across the four lists in order; a signal
  /// row gives its first node.
  std::optional<graph::NodeRef> node_ref_at(std::size_t row) const;
  std::size_t row_count() const { return gravity.size() + marks.size() + conftests.size() + signals.size(); }
};

/// Fixtures without consumers, not autouse, defined in a file whose name ends in conftest.py.
std::vector<std::uint32_t> detect_unused_fixtures(const graph::InspectGraph& graph);
/// Fixtures used by more than half of the tests (with more than one test).
std::vector<std::uint32_t> detect_high_fan_in(const graph::InspectGraph& graph);
std::vector<Signal> detect_signals(const graph::InspectGraph& graph);

}  // namespace quorvel::inspect
