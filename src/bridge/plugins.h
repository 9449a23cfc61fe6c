#pragma once
// Plugin activation and fixture-module registration through the Python half.

#include <string>
#include <vector>

#include "util/toml_table.h"

#include "bridge/py_object.h"
#include "bridge/session.h"
#include "types/outcome.h"
#include "util/result.h"

namespace quorvel::bridge {

/// Where one plugin's fixtures live.
struct PluginFixtureHome {
  std::string plugin_module;
  std::string anchor_dir;
  std::string namespace_;
  std::vector<std::string> autouse;
};

/// Hands every loaded plugin its final settings and command-line values; the session keeps
/// the registry the Python half returns.
PyResult<Ok> activate_deferred_plugins(FixtureSession& session, const util::TomlTable& plugin_settings,
                                       const util::TomlTable& plugin_cli_values);

/// The fixture homes of the plugins, or the Python error as a collection error.
Result<std::vector<PluginFixtureHome>, types::CollectError> plugin_fixture_homes(
    const std::vector<std::string>& plugins, const util::TomlTable& plugin_settings);

/// Imports a fixture module and makes its fixtures visible under `anchor`.
Result<Ok, types::CollectError> register_fixture_module_for_path(FixtureSession& session, const std::string& path,
                                                                 const std::string& anchor);

/// Imports a plugin's fixture module; its fixtures are visible to every test.
Result<Ok, types::CollectError> register_plugin_fixture_module(FixtureSession& session, const std::string& path,
                                                               const std::string& plugin_module,
                                                               const std::string& namespace_,
                                                               const std::vector<std::string>& autouse_names);

/// The reporter objects that the plugins contributed (the registry's `reporters`).
PyResult<std::vector<capi::PyRef>> get_plugin_reporters(FixtureSession& session);

}  // namespace quorvel::bridge
