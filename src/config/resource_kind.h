#pragma once
// The four query resources and their command-line word table. The enum sits here, below the
// query language, because the command line names a resource before any query code runs.

#include <array>

#include "config/enums.h"

namespace quorvel::config {

enum class ResourceKind { Tests, Fixtures, Marks, Plugins };

/// Every resource kind, in command-line order.
inline constexpr std::array<ResourceKind, 4> kResourceKinds{ResourceKind::Tests, ResourceKind::Fixtures,
                                                            ResourceKind::Marks, ResourceKind::Plugins};

/// In the order of `ResourceKind`.
inline constexpr std::array<EnumWord, 4> kResourceKindWords{{
    {"tests", "Test functions and parametrize cases"},
    {"fixtures", "Fixture definitions"},
    {"marks", "Registered marker names"},
    {"plugins", "Registered plugins"},
}};

template <>
struct EnumWords<ResourceKind> {
  static constexpr const std::array<EnumWord, 4>& words = kResourceKindWords;
};

}  // namespace quorvel::config
