#pragma once
// TOML tables handed to the Python half as JSON text, or as the object json.loads makes of it.

#include <string>

#include "bridge/py.h"
#include "util/toml.h"

namespace quorvel::bridge {

/// A TOML table as compact JSON text for the Python half (as worker_result::settings_json writes it).
/// Throws std::invalid_argument when the text is not valid UTF-8; the run refuses such plugin
/// settings at set-up (pipeline::refuse_unreadable_plugin_settings), so that only a caller that
/// skipped the check meets it.
std::string toml_to_json(const toml::table& table);

/// The table as json.loads reads toml_to_json's text: a fresh dict on every call, since a plugin
/// may change what it is handed.
py::object settings_object(const toml::table& table);

}  // namespace quorvel::bridge
