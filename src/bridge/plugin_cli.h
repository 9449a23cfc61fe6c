#pragma once
// Asking the configured plugins for the command-line options they declare.

#include <optional>
#include <string>
#include <vector>

#include "bridge/py_object.h"
#include "config/cli/plugin.h"
#include "util/toml.h"

namespace quorvel::bridge {

struct PluginCliDiscovery {
  config::cli::PluginOptionMap options;
  /// The first declaration that cannot be read: "plugin 'NAME': " and what is wrong with it.
  std::optional<std::string> malformed;
};

/// Imports every plugin module and reads its `quorvel_cli_extension` into options, grouped per
/// plugin under its prefix (a `cli_prefix` in the plugin's settings overrides the declared one).
/// A plugin that cannot be imported or declares nothing is left out; a malformed declaration
/// ends the discovery with its text.
PyResult<PluginCliDiscovery> discover_plugin_cli(const std::vector<std::string>& plugins,
                                                 const toml::table& plugin_settings);

}  // namespace quorvel::bridge
