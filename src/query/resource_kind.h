#pragma once
// The command-line word table of the four query resources.

#include <array>

#include "config/enums.h"
#include "query/resource.h"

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
