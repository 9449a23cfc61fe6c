#pragma once
// A strict-mode finding as the Python half or a static check reports it.

#include <string>
#include <string_view>

namespace quorvel::bridge {

enum class ViolationKind {
  BareAssert,
  BroadFixtureType,
  DictParametrize,
  InvalidModuleMark,
  MissingMarkReason,
  MissingReturnAnnotation,
  RegistrarInTestModule,
  SingleCaseParametrize,
  UnusedFixture,
  Other,
};

/// Exact, case-sensitive mapping of the Python-side kind word; anything else is Other.
ViolationKind violation_kind_from_text(std::string_view text) noexcept;

struct RawViolation {
  std::string node_id;
  ViolationKind kind = ViolationKind::Other;
  std::string detail;
};

}  // namespace quorvel::bridge
