#pragma once
// A strict-mode finding as the Python half or a static check reports it.

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::types {

enum class ViolationKind : uint8_t {
  BareAssert,
  BroadFixtureType,
  DictParametrize,
  InvalidModuleMark,
  MissingMarkReason,
  MissingReturnAnnotation,
  RegistrarInTestModule,
  SingleCaseParametrize,
  UnusedFixture,
  Other,  // any other text; strict mode drops it
};

/// The kind named by a Python-side text (byte-wise, case-sensitive); Other for any other text.
inline ViolationKind violation_kind_from_text(std::string_view text) {
  static constexpr std::string_view names[] = {
      "bare_assert",         "broad_fixture_type",        "dict_parametrize",         "invalid_module_mark",
      "missing_mark_reason", "missing_return_annotation", "registrar_in_test_module", "single_case_parametrize",
      "unused_fixture"};
  for (size_t i = 0; i < std::size(names); ++i)
    if (names[i] == text) return static_cast<ViolationKind>(i);
  return ViolationKind::Other;
}

struct RawViolation {
  std::string node_id;
  ViolationKind kind = ViolationKind::Other;
  std::string detail;
};

}  // namespace quorvel::types
