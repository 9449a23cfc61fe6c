#pragma once
// Strict-mode findings in their typed form, and the texts they are reported with.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "bridge/violation.h"
#include "types/shared_text.h"

namespace quorvel::strict {

/// One finding about one test (or the place it concerns). The kind is the bridge's; `Other`
/// never reaches this type.
struct PerTestViolation {
  types::SharedText node_id;
  bridge::ViolationKind kind = bridge::ViolationKind::BareAssert;
  /// The assert lines of a bare-assert finding; empty for every other kind.
  std::vector<std::uint64_t> lines;
  /// The detail text of the kinds that keep one; empty otherwise.
  std::string detail;
};

/// A marker registered in the configuration without a description.
struct SuiteViolation {
  std::string marker;
};

struct StrictViolation {
  std::variant<PerTestViolation, SuiteViolation> v;

  const PerTestViolation* per_test() const { return std::get_if<PerTestViolation>(&v); }
  const SuiteViolation* suite() const { return std::get_if<SuiteViolation>(&v); }
};

/// The report name of a kind ("bare-assert", ...); empty for `Other`.
std::string_view report_name(bridge::ViolationKind kind) noexcept;

/// Raw findings to per-test violations in input order; unknown kinds are dropped.
std::vector<StrictViolation> check_collected(std::vector<bridge::RawViolation> raw);
/// One suite-level violation per undescribed marker name, in order.
std::vector<StrictViolation> check_config(const std::vector<std::string>& undescribed);
/// The suite-level violations of the list, in order.
std::vector<SuiteViolation> suite_level(const std::vector<StrictViolation>& violations);

/// The one-line report text: the node id padded to 60 characters, two spaces, the kind and
/// its payload; `markers["name"]   no description` for a suite-level violation.
std::string format_violation_line(const StrictViolation& violation);
/// The error message of a test held back because of this violation.
std::string per_test_error(const PerTestViolation& violation);

}  // namespace quorvel::strict
