/*
 * Builds `TestItem` and `TestOutcome` values for the reporter, stats and retry tests, so each test
 * spells out only the fields it checks. `item` derives the function name from the node id. The
 * outcome builders each wrap one outcome kind and leave every field they are not given at its
 * empty or zero default.
 */
#pragma once
// Small builders of test records for the reporting tests.

#include <optional>
#include <string>
#include <vector>

#include "types/item.h"
#include "types/outcome.h"

namespace reporter_records {

using namespace quorvel::types;

inline TestItem item(std::string node_id, std::optional<std::string> param_id = std::nullopt) {
  TestItem it;
  it.node_id = NodeId(std::string_view(node_id));
  // The function name is the text after the last "::", with any "[...]" suffix cut off:
  // "a.py::test_p[2]" gives "test_p". An id without "::", such as "bare", keeps the whole id.
  auto cut = node_id.rfind("::");
  std::string fn = cut == std::string::npos ? node_id : node_id.substr(cut + 2);
  if (auto br = fn.find('['); br != std::string::npos) fn = fn.substr(0, br);
  it.fn_name = SharedText(fn);
  it.param_id = std::move(param_id);
  return it;
}

inline TestOutcome passed(std::vector<std::uint64_t> lines = {}) {
  outcome::Passed p;
  // `lines` is assigned only when the vector is non-empty, so `passed()` and `passed({})` build
  // the same outcome.
  if (!lines.empty()) p.lines = std::move(lines);
  return p;
}

inline TestOutcome failed(std::string message, std::string file = "", LineNo lineno = 0, std::string source = "") {
  FailureDiagnostic d;
  d.message = std::move(message);
  d.file = std::move(file);
  d.lineno = lineno;
  d.source_line = std::move(source);
  return TestOutcome::failed(std::move(d));
}

inline TestOutcome compared(std::string left, std::string right, std::string op,
                            std::string message = "AssertionError") {
  FailureDiagnostic d;
  d.message = std::move(message);
  // Holds the left value, the right value and the operator; the fourth member keeps its default.
  d.comparison = ComparisonDetail{std::move(left), std::move(right), std::move(op), {}};
  return TestOutcome::failed(std::move(d));
}

inline TestOutcome errored(std::string message) { return TestOutcome::error_message(std::move(message)); }
inline TestOutcome skipped(std::string reason = "") { return outcome::Skipped{std::move(reason)}; }
// The second member is left empty; the stats tests build `Warned` directly when they need one.
inline TestOutcome warned(std::string message) { return outcome::Warned{std::move(message), std::nullopt}; }
inline TestOutcome xfailed(std::string reason = "") { return outcome::XFailed{std::move(reason)}; }
inline TestOutcome xpassed(bool strict) { return outcome::XPassed{strict}; }
inline TestOutcome timeout(std::string message) { return outcome::Timeout{std::move(message)}; }
// By default the first attempt is taken to have failed, with one retry.
inline TestOutcome flaky(std::string message, OutcomeKind first = OutcomeKind::Failed, std::uint64_t retries = 1) {
  return outcome::Flaky{std::move(message), first, retries};
}

}  // namespace reporter_records
