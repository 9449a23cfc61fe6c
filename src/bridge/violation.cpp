/*
 * Maps the text name of a strict-mode finding, as read from Python, to its ViolationKind by
 * scanning a fixed table of names.
 */
#include "bridge/violation.h"

#include <array>
#include <utility>

namespace quorvel::bridge {

ViolationKind violation_kind_from_text(std::string_view text) noexcept {
  static constexpr std::array<std::pair<std::string_view, ViolationKind>, 9> kKinds{{
      {"bare_assert", ViolationKind::BareAssert},
      {"broad_fixture_type", ViolationKind::BroadFixtureType},
      {"dict_parametrize", ViolationKind::DictParametrize},
      {"invalid_module_mark", ViolationKind::InvalidModuleMark},
      {"missing_mark_reason", ViolationKind::MissingMarkReason},
      {"missing_return_annotation", ViolationKind::MissingReturnAnnotation},
      {"registrar_in_test_module", ViolationKind::RegistrarInTestModule},
      {"single_case_parametrize", ViolationKind::SingleCaseParametrize},
      {"unused_fixture", ViolationKind::UnusedFixture},
  }};
  // The match is exact and case-sensitive; with nine entries a linear scan is enough.
  for (auto& [word, kind] : kKinds)
    if (word == text) return kind;
  // Any text not in the table, empty text included, becomes Other.
  return ViolationKind::Other;
}

}  // namespace quorvel::bridge
