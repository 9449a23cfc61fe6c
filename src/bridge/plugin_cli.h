#pragma once
// Asking the configured plugins for the command-line options they declare.

#include <string>
#include <vector>

#include "bridge/py_object.h"
#include "config/cli/plugin.h"
#include "util/toml.h"

namespace quorvel::bridge {

/// Imports every plugin module and reads its `quorvel_cli_extension` into options, grouped per
/// plugin under its prefix (a `cli_prefix` in the plugin's settings overrides the declared one).
/// A plugin that cannot be imported or declares nothing is left out; a malformed declaration
/// fails the whole discovery.
PyResult<config::cli::PluginOptionMap> discover_plugin_cli(const std::vector<std::string>& plugins,
                                                           const toml::table& plugin_settings);

}  // namespace quorvel::bridge
