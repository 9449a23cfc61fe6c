#pragma once
// The four resources a query lists. Only the names and help texts the command line needs;
// the query language builds on this type.

#include <array>

#include "config/enums.h"

namespace quorvel::query {

enum class ResourceKind { Tests, Fixtures, Marks, Plugins };

}  // namespace quorvel::query

namespace quorvel::config {

template <>
struct EnumWords<query::ResourceKind> {
  static constexpr std::array<EnumWord, 4> words{{
      {"tests", "Test functions and parametrize cases"},
      {"fixtures", "Fixture definitions"},
      {"marks", "Registered marker names"},
      {"plugins", "Registered plugins"},
  }};
};

}  // namespace quorvel::config
