#pragma once
// The command-line word table of the four query resources.

#include <array>

#include "config/enums.h"
#include "query/resource.h"

namespace quorvel::query {

/// In the order of `ResourceKind`.
inline constexpr std::array<config::EnumWord, 4> kResourceKindWords{{
    {"tests", "Test functions and parametrize cases"},
    {"fixtures", "Fixture definitions"},
    {"marks", "Registered marker names"},
    {"plugins", "Registered plugins"},
}};

}  // namespace quorvel::query

namespace quorvel::config {

// The specialisation has to live beside the primary template; the table itself is the query's.
template <>
struct EnumWords<query::ResourceKind> {
  static constexpr const std::array<EnumWord, 4>& words = query::kResourceKindWords;
};

}  // namespace quorvel::config
