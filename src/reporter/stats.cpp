/*
 * Keeps the run's outcome counts, assert tips and the rankings of the slowest tests and fixtures.
 * record dispatches on the outcome's variant type and bumps one counter. For passed and warned
 * results that carry lines it also appends tips. A flaky result takes back the count its first
 * failing run added. slowest and slowest_fixtures share one selection helper that ranks by a
 * numeric key.
 */
#include "reporter/stats.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace quorvel::reporter {
namespace {

// Floors at zero, so a flaky result whose first failing count was never recorded cannot wrap the
// counter to its maximum.
void decrement(std::uint64_t& counter) {
  if (counter > 0) --counter;
}

// Selection of the k largest keys, then a sort of those k only: a large run with a small
// --durations count stays one linear pass. Keys that are not numbers rank last.
template <typename T, typename Key>
std::vector<T> top_n(const std::vector<T>& all, std::size_t n, Key key) {
  if (n == 0 || all.empty()) return {};
  std::vector<std::size_t> idx(all.size());
  std::iota(idx.begin(), idx.end(), 0);
  // NaN becomes negative infinity so that it sorts below every real value; comparisons that
  // involve NaN would break the strict weak order that nth_element and sort need.
  auto rank = [&](std::size_t i) {
    double d = key(all[i]);
    return std::isnan(d) ? -std::numeric_limits<double>::infinity() : d;
  };
  auto slower = [&](std::size_t a, std::size_t b) { return rank(a) > rank(b); };
  // Example: with 10 timings and n=3, nth_element puts the three largest in idx[0..2] in no order,
  // and sort then orders only those three; when n covers every entry, the selection is skipped and
  // the full sort does the work.
  std::size_t k = std::min(n, all.size());
  if (k < idx.size()) std::nth_element(idx.begin(), idx.begin() + static_cast<long>(k - 1), idx.end(), slower);
  std::sort(idx.begin(), idx.begin() + static_cast<long>(k), slower);
  std::vector<T> out;
  out.reserve(k);
  for (std::size_t i = 0; i < k; ++i) out.push_back(all[idx[i]]);
  return out;
}

}  // namespace

void RunStats::record(const types::TestItem& item, const types::TestOutcome& outcome) {
  using namespace types::outcome;
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, Passed>) {
          ++passed;
          if (o.lines) collect_tips(item.node_id.view(), *o.lines);
        } else if constexpr (std::is_same_v<T, Failed>) {
          ++failed;
        } else if constexpr (std::is_same_v<T, types::outcome::Error>) {
          ++errors;
        } else if constexpr (std::is_same_v<T, Skipped>) {
          ++skipped;
        } else if constexpr (std::is_same_v<T, XFailed>) {
          ++xfailed;
        } else if constexpr (std::is_same_v<T, Timeout>) {
          ++timeouts;
        } else if constexpr (std::is_same_v<T, Warned>) {
          ++warned;
          DiagnosticEntry e;
          e.severity = DiagnosticSeverity::Warning;
          // The node id: two modules may each hold a test of the same name.
          e.source = item.node_id.text();
          e.message = o.message;
          diagnostics.push_back(std::move(e));
          if (o.lines) collect_tips(item.node_id.view(), *o.lines);
        } else if constexpr (std::is_same_v<T, XPassed>) {
          ++xpassed;
          if (o.strict) ++strict_xpassed;
        } else if constexpr (std::is_same_v<T, Flaky>) {
          ++flaky;
          // The first run already counted this test as failed, errored or timed out; undoing that
          // keeps it from being counted twice. Example: failed=2 and a flaky result with
          // first_kind Failed leaves failed=1 and flaky=1.
          switch (o.first_kind) {
            case types::OutcomeKind::Failed: decrement(failed); break;
            case types::OutcomeKind::Error: decrement(errors); break;
            case types::OutcomeKind::Timeout: decrement(timeouts); break;
            default: break;
          }
        }
      },
      outcome.variant());
}

void RunStats::collect_tips(std::string_view node_id, const std::vector<std::uint64_t>& lines) {
  // The path is the node id up to its first "::"; an id without "::" gives an empty path.
  auto cut = node_id.find("::");
  std::string_view path = cut == std::string_view::npos ? std::string_view() : node_id.substr(0, cut);
  if (lines.empty()) return;
  // Tests of a module come one after the other: their tips share the text of its path.
  types::SharedText text = !tips.empty() && tips.back().path == path ? tips.back().path : types::SharedText(path);
  for (auto line : lines) tips.push_back(TipLine{text, line});
}

std::vector<TimingEntry> RunStats::slowest(std::size_t n) const {
  return top_n(timings, n, [](const TimingEntry& t) { return t.duration; });
}

std::vector<FixtureTimingEntry> RunStats::slowest_fixtures(std::size_t n) const {
  // Ranks fixtures by setup and teardown together, so a fixture with cheap setup but slow teardown
  // can still top the list.
  return top_n(fixture_timings, n, [](const FixtureTimingEntry& f) { return f.total_setup_ms + f.total_teardown_ms; });
}

}  // namespace quorvel::reporter
