#pragma once
// TOML tables handed to the Python half as JSON text.

#include <string>

#include "util/toml.h"

namespace quorvel::bridge {

/// A TOML table as compact JSON text for the Python half (as worker_result::settings_json writes it).
std::string toml_to_json(const toml::table& table);

}  // namespace quorvel::bridge
