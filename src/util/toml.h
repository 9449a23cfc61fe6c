#pragma once
// toml++ ships its header under different names across distribution releases.
#if __has_include(<toml++/toml.hpp>)
#include <toml++/toml.hpp>
#else
#include <toml++/toml.h>
#endif

#include "util/toml_table.h"

namespace quorvel::util {

// A `toml::table` in every respect; the derived name lets "util/toml_table.h" declare it
// without toml++.
struct TomlTableData final : toml::table {
  TomlTableData() = default;
  using toml::table::operator=;
};

}  // namespace quorvel::util
