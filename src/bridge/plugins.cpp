/*
 * Wraps the plugin loader and importer of the Python half. Each call runs inside
 * guarded_keeping_interrupt. Settings go to Python either as JSON text or as a settings object,
 * and paths and names go as keyword arguments. The fixture-registration calls and
 * plugin_fixture_homes turn a Python failure into a collection error carrying its display text.
 * activate_deferred_plugins and get_plugin_reporters work on the session's plugin registry
 * attribute, the first replacing it and the second reading its reporters.
 */
#include "bridge/plugins.h"

#include <fmt/format.h>

#include "bridge/py.h"
#include "bridge/python_names.h"
#include "bridge/toml_json.h"
#include "log/log.h"

namespace quorvel::bridge {
namespace {

// Log target for the warnings this file emits.
constexpr const char* kTarget = "_quorvel::bridge::plugins";

// Runs `f` for its side effects only, and turns a Python failure into a collection error carrying
// the error's display text.
template <typename F>
Result<Ok, types::CollectError> collect_on_error(F&& f) {
  auto r = guarded_keeping_interrupt([&] {
    f();
    return Ok{};
  });
  if (!r) return fail(py_collect_err(r.error()));
  return Ok{};
}

}  // namespace

PyResult<Ok> activate_deferred_plugins(FixtureSession& session, const util::TomlTable& plugin_settings,
                                       const util::TomlTable& plugin_cli_values) {
  // The current registry is read first and passed in, and the loader's return value then replaces
  // it on the session; both TOML tables travel as JSON text.
  return guarded_keeping_interrupt([&]() -> Ok {
    py::module_ loader = py::module_::import(python_names::plugin_loader::kModule);
    py::object session_obj = py::reinterpret_borrow<py::object>(session.object());
    py::object registry = session_obj.attr(python_names::session::kPluginRegistry);
    session_obj.attr(python_names::session::kPluginRegistry) =
        loader.attr(python_names::plugin_loader::kActivateDeferredPlugins)(
            registry, py::str(toml_to_json(*plugin_settings)), py::str(toml_to_json(*plugin_cli_values)));
    return Ok{};
  });
}

Result<std::vector<PluginFixtureHome>, types::CollectError> plugin_fixture_homes(
    const std::vector<std::string>& plugins, const util::TomlTable& plugin_settings) {
  auto r = guarded_keeping_interrupt([&] {
    py::module_ loader = py::module_::import(python_names::plugin_loader::kModule);
    py::dict kwargs;
    kwargs["activated_modules"] = text_list(plugins);
    kwargs["plugin_settings"] = settings_object(*plugin_settings);
    std::vector<PluginFixtureHome> homes;
    // Each item is read field by field under the record name PluginFixtureHome, so a missing or
    // mistyped field names itself in the error.
    for_each_in_sequence(loader.attr(python_names::plugin_loader::kPluginFixtureHomes)(**kwargs), [&](py::handle h) {
      PluginFixtureHome home;
      home.plugin_module = read_field(h, "PluginFixtureHome", "plugin_module", to_text);
      home.anchor_dir = read_field(h, "PluginFixtureHome", "anchor_dir", to_text);
      home.namespace_ = read_field(h, "PluginFixtureHome", "namespace", to_text);
      home.autouse = read_field(h, "PluginFixtureHome", "autouse", to_text_list);
      homes.push_back(std::move(home));
    });
    return homes;
  });
  if (!r) return fail(py_collect_err(r.error()));
  return std::move(r).value();
}

Result<Ok, types::CollectError> register_fixture_module_for_path(FixtureSession& session, const std::string& path,
                                                                 const std::string& anchor) {
  return collect_on_error([&] {
    py::module_ importer = py::module_::import(python_names::importer::kModule);
    py::dict kwargs;
    // The importer registers into the session's fixture registry, not into the plugin registry.
    kwargs["registry"] = py::handle(session.object()).attr(python_names::session::kRegistry);
    kwargs["fixture_module_path"] = py::str(path);
    kwargs["anchor_package_path"] = py::str(anchor);
    importer.attr(python_names::importer::kRegisterModuleSourceFixtures)(**kwargs);
  });
}

Result<Ok, types::CollectError> register_plugin_fixture_module(FixtureSession& session, const std::string& path,
                                                               const std::string& plugin_module,
                                                               const std::string& namespace_,
                                                               const std::vector<std::string>& autouse_names) {
  return collect_on_error([&] {
    py::module_ importer = py::module_::import(python_names::importer::kModule);
    py::dict kwargs;
    kwargs["registry"] = py::handle(session.object()).attr(python_names::session::kRegistry);
    kwargs["fixture_module_path"] = py::str(path);
    kwargs["plugin_module"] = py::str(plugin_module);
    kwargs["namespace"] = py::str(namespace_);
    kwargs["autouse_names"] = text_list(autouse_names);
    importer.attr(python_names::importer::kRegisterPluginSourceFixtures)(**kwargs);
  });
}

// Walks the registry's reporters in order, and the position of each None entry is used to look up
// its owner.
PyResult<std::vector<capi::PyRef>> get_plugin_reporters(FixtureSession& session) {
  return guarded_keeping_interrupt([&] {
    py::object registry = py::handle(session.object()).attr(python_names::session::kPluginRegistry);
    py::object reporters = registry.attr("reporters");
    std::vector<capi::PyRef> out;
    std::size_t index = 0;
    for_each_in_sequence(reporters, [&](py::handle r) {
      // The index counts every entry, None included, so it stays aligned with reporter_owners.
      // With reporters [a, None, b], the warning names reporter_owners[1], and the result holds
      // only a and b.
      std::size_t at = index++;
      if (!r.is_none()) {
        out.push_back(capi::PyRef::borrow(r.ptr()));
        return;
      }
      // A factory that made nothing would otherwise cost a warning per call, twice per test.
      std::string owner = to_text(registry.attr("reporter_owners")[py::int_(at)]);
      QLOG(Warn, kTarget,
           fmt::format("plugin {}: quorvel_reporter returned None, so the plugin hears nothing of this run", owner));
    });
    return out;
  });
}

}  // namespace quorvel::bridge
