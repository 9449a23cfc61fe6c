/*
 * Builds the overview screen's lists from an inspect graph. from_graph makes one row for each
 * fixture that has at least one consumer, each mark and each conftest, counted by consumers, tests
 * or fixtures. It sorts each list by count and then appends the signals that detect_signals
 * derives. node_ref_at maps a flat row index back to a graph node by walking the four lists in the
 * same order that row_count sums them, so a change to the list order must be made in both places.
 */
#include "inspect/overview.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/text.h"

namespace quorvel::inspect {

using graph::NodeKind;
using graph::NodeRef;

namespace {

// The sort is stable, so rows with equal counts keep graph order: counts 2, 5, 2 become 5, 2, 2,
// with the two 2s in their original order.
void sort_by_count(std::vector<OverviewEntry>& list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.count > b.count; });
}

std::vector<NodeRef> fixture_refs(const std::vector<std::uint32_t>& indexes) {
  std::vector<NodeRef> out;
  for (auto i : indexes) out.push_back(NodeRef{i, NodeKind::Fixture});
  return out;
}

}  // namespace

OverviewSections OverviewSections::from_graph(const graph::InspectGraph& g) {
  OverviewSections s;
  // Fixtures with no consumers get no gravity row; they can still appear through the
  // unused-fixtures signal.
  for (std::uint32_t i = 0; i < g.fixtures.size(); ++i)
    if (!g.fixtures[i].consumers.empty())
      s.gravity.push_back({g.fixtures[i].name, NodeRef{i, NodeKind::Fixture},
                           static_cast<std::uint32_t>(g.fixtures[i].consumers.size())});
  for (std::uint32_t i = 0; i < g.marks.size(); ++i)
    s.marks.push_back(
        {g.marks[i].name, NodeRef{i, NodeKind::Mark}, static_cast<std::uint32_t>(g.marks[i].tests.size())});
  for (std::uint32_t i = 0; i < g.conftests.size(); ++i)
    s.conftests.push_back({g.conftests[i].path, NodeRef{i, NodeKind::Conftest},
                           static_cast<std::uint32_t>(g.conftests[i].fixtures.size())});
  sort_by_count(s.gravity);
  sort_by_count(s.marks);
  sort_by_count(s.conftests);
  s.signals = detect_signals(g);
  return s;
}

// Example: with 2 gravity rows, 3 marks and 1 conftest, row 6 becomes 6-2-3-1 = 0, the first
// signal. A row past all lists, or a signal with no nodes, gives nullopt.
std::optional<NodeRef> OverviewSections::node_ref_at(std::size_t row) const {
  if (row < gravity.size()) return gravity[row].node;
  row -= gravity.size();
  if (row < marks.size()) return marks[row].node;
  row -= marks.size();
  if (row < conftests.size()) return conftests[row].node;
  row -= conftests.size();
  if (row < signals.size() && !signals[row].nodes.empty()) return signals[row].nodes.front();
  return std::nullopt;
}

std::vector<std::uint32_t> detect_unused_fixtures(const graph::InspectGraph& g) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < g.fixtures.size(); ++i) {
    const auto& f = g.fixtures[i];
    if (f.consumers.empty() && !f.autouse && f.source.ends_with("conftest.py")) out.push_back(i);
  }
  return out;
}

std::vector<std::uint32_t> detect_high_fan_in(const graph::InspectGraph& g) {
  std::vector<std::uint32_t> out;
  // With zero or one test there is no fan-in to judge. The threshold is the integer half, so with
  // 5 tests the threshold is 2 and a fixture needs 3 or more consumers.
  if (g.tests.size() <= 1) return out;
  std::size_t threshold = g.tests.size() / 2;
  for (std::uint32_t i = 0; i < g.fixtures.size(); ++i)
    if (g.fixtures[i].consumers.size() > threshold) out.push_back(i);
  return out;
}

std::vector<Signal> detect_signals(const graph::InspectGraph& g) {
  std::vector<Signal> out;
  // With no fixtures, no signal is produced at all, including for broken edges.
  if (g.fixtures.empty()) return out;
  if (auto unused = detect_unused_fixtures(g); !unused.empty())
    out.push_back({fmt::format("{} fixture{} defined but never consumed", unused.size(), util::plural(unused.size())),
                   fixture_refs(unused), SignalKind::UnusedFixtures});
  if (!g.broken_edges.empty()) {
    Signal s{
        fmt::format("{} unresolved fixture reference{}", g.broken_edges.size(), util::plural(g.broken_edges.size())),
        {},
        SignalKind::UnresolvedReferences};
    // Each broken edge adds the node it starts from, so a node appears once per broken edge that
    // starts at it.
    for (const auto& e : g.broken_edges) s.nodes.push_back(e.from);
    out.push_back(std::move(s));
  }
  if (auto high = detect_high_fan_in(g); !high.empty())
    out.push_back({fmt::format("{} fixture{} consumed by >50% of tests", high.size(), util::plural(high.size())),
                   fixture_refs(high), SignalKind::HighFanIn});
  return out;
}

}  // namespace quorvel::inspect
