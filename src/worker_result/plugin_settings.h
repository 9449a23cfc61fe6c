#pragma once
// The plugins fragment of the task line. Apart from the rest of the protocol's records, since
// it is the one part that reads TOML.

#include <string>
#include <vector>

#include "types/shared_text.h"
#include "util/toml.h"

namespace quorvel::worker_result {

/// A plugin settings table as JSON for the Python half's json.loads: keys sorted by bytes at every
/// level, dates and times as their TOML text, and non-finite floats as Infinity, -Infinity and
/// NaN, which json.loads reads as the same floats.
std::string settings_json(const toml::table& settings);
/// The plugins fragment: {"modules": [...], "settings": {...}}, the settings as settings_json
/// writes them.
types::SharedText serialize_plugins(const std::vector<std::string>& modules, const toml::table& settings);

}  // namespace quorvel::worker_result
