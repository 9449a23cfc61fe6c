#pragma once
// The plugins fragment of the task line. Apart from the rest of the protocol's records, since
// it is the one part that reads TOML.

#include <string>
#include <string_view>
#include <vector>

#include "types/shared_text.h"
#include "util/toml.h"

namespace quorvel::worker_result {

/// A plugin settings table as JSON for the Python half's json.loads: keys sorted by bytes at every
/// level, dates and times as their TOML text, and non-finite floats as Infinity, -Infinity and
/// NaN, which json.loads reads as the same floats.
std::string settings_json(const toml::table& settings);
/// The plugins fragment: {"modules": [...], "settings": {...}}, the settings as settings_json
/// writes them, and "async_backend" when the run's backend is not the built-in "asyncio" (a
/// plugin offers it, and the worker takes it from the plugins it loads).
types::SharedText serialize_plugins(const std::vector<std::string>& modules, const toml::table& settings,
                                    std::string_view async_backend = "asyncio");

}  // namespace quorvel::worker_result
