/*
 * Names outcome kinds, gives TestOutcome its deep copy and its failed, error and sentinel
 * constructors, and decides which outcomes fail. A kind is its variant index, so kKindNames
 * follows the enum's order and ends with "unknown", which no alternative has. The failing kinds
 * are derived at compile time from the worker protocol's failing words.
 */
#include "types/outcome.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include <fmt/format.h>

#include "worker_protocol.h"

namespace quorvel::types {

namespace {
// Indexed by OutcomeKind's value, and outcome_kind_name reads it without a check, so every enum
// value needs an entry here in the same order.
constexpr std::array<std::string_view, 10> kKindNames{"passed",  "failed",  "error",   "skipped", "warned",
                                                      "xfailed", "xpassed", "timeout", "flaky",   "unknown"};

// The kinds the failure limit counts, from the words the worker counts them by: both halves
// count the same outcomes.
constexpr std::array<bool, kKindNames.size()> failing_kinds() {
  std::array<bool, kKindNames.size()> failing{};
  for (std::size_t i = 0; i < kKindNames.size(); ++i)
    for (std::string_view word : worker_protocol::kFailingOutcomes) failing[i] = failing[i] || kKindNames[i] == word;
  return failing;
}
constexpr auto kFailingKinds = failing_kinds();
// The counts match only when each worker word names a distinct kind: a misspelt or repeated word
// leaves fewer kinds marked and stops compilation.
static_assert(std::count(kFailingKinds.begin(), kFailingKinds.end(), true) ==
                  static_cast<std::ptrdiff_t>(worker_protocol::kFailingOutcomes.size()),
              "every failing outcome of the worker's constants names an outcome kind");

// A unique_ptr cannot be copied, so the diagnostic is copied into a new allocation; a null pointer
// stays null.
std::unique_ptr<FailureDiagnostic> clone(const std::unique_ptr<FailureDiagnostic>& d) {
  return d ? std::make_unique<FailureDiagnostic>(*d) : nullptr;
}

TestOutcome::Variant deep_copy(const TestOutcome::Variant& v) {
  return std::visit(
      [](const auto& alt) -> TestOutcome::Variant {
        using T = std::decay_t<decltype(alt)>;
        // Failed and Error hold their diagnostic by unique_ptr and are rebuilt with a cloned one;
        // every other alternative is copied directly.
        if constexpr (std::is_same_v<T, outcome::Failed>) return outcome::Failed{clone(alt.diag)};
        else if constexpr (std::is_same_v<T, outcome::Error>) return outcome::Error{clone(alt.diag)};
        else return alt;
      },
      v);
}
}  // namespace

std::string_view outcome_kind_name(OutcomeKind kind) noexcept { return kKindNames[static_cast<std::size_t>(kind)]; }

OutcomeKind outcome_kind_from_name(std::string_view name) noexcept {
  // Stops before the last entry, so "unknown", like any unmatched or differently cased text,
  // reaches the Unknown fallback; "failed" returns at i = 1 as Failed.
  for (std::size_t i = 0; i + 1 < kKindNames.size(); ++i)
    if (kKindNames[i] == name) return static_cast<OutcomeKind>(i);
  return OutcomeKind::Unknown;
}

TestOutcome::TestOutcome(const TestOutcome& other) : v_(deep_copy(other.v_)) {}

TestOutcome& TestOutcome::operator=(const TestOutcome& other) {
  if (this != &other) v_ = deep_copy(other.v_);
  return *this;
}

TestOutcome TestOutcome::failed(FailureDiagnostic diag) {
  // A failed outcome always carries a comparison, an empty one when the caller gave none; an error
  // never carries one.
  if (!diag.comparison) diag.comparison = ComparisonDetail{};
  return outcome::Failed{std::make_unique<FailureDiagnostic>(std::move(diag))};
}

TestOutcome TestOutcome::error(FailureDiagnostic diag) {
  diag.comparison.reset();
  return outcome::Error{std::make_unique<FailureDiagnostic>(std::move(diag))};
}

TestOutcome TestOutcome::error_message(std::string message) {
  FailureDiagnostic d;
  d.message = std::move(message);
  return error(std::move(d));
}

TestOutcome TestOutcome::crashed_sentinel() { return error_message("Worker subprocess exited unexpectedly"); }

std::pair<TestOutcome, DurationMs> TestOutcome::timed_out_sentinel(std::chrono::nanoseconds limit) {
  // Example: a 2.5 s limit gives secs 2 and nanos 500,000,000, so ms is 2500.0 and the message
  // says "after 2s"; a 1.9 ms limit gives 0 s and 1.0 ms.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  auto nanos = (limit - std::chrono::seconds(secs)).count();
  // Whole milliseconds: the part below a millisecond is dropped on purpose.
  double ms =
      static_cast<double>(secs) * 1000.0 + static_cast<double>(nanos / 1'000'000);  // NOLINT(bugprone-integer-division)
  return {error_message(fmt::format("Worker subprocess unresponsive after {}s", secs)), ms};
}

bool TestOutcome::is_failing() const noexcept {
  // get_if, not get: the kind names the alternative, and get could throw from a noexcept function.
  if (kind() == OutcomeKind::XPassed) return std::get_if<outcome::XPassed>(&v_)->strict;
  // Every other kind fails exactly when the table derived from the worker's words marks it.
  return kFailingKinds[static_cast<std::size_t>(kind())];
}

const FailureDiagnostic* TestOutcome::diagnostic() const noexcept {
  if (auto* f = std::get_if<outcome::Failed>(&v_)) return f->diag.get();
  if (auto* e = std::get_if<outcome::Error>(&v_)) return e->diag.get();
  return nullptr;
}

std::string CollectError::to_string() const {
  return std::visit(
      [](const auto& alt) -> std::string {
        using T = std::decay_t<decltype(alt)>;
        if constexpr (std::is_same_v<T, File>)
          return fmt::format("collection error in {}:\n{}", alt.path.string(), alt.message);
        else if constexpr (std::is_same_v<T, Message>) return alt.message;
        else return alt.to_string();
      },
      v);
}

}  // namespace quorvel::types
