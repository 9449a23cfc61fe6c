/*
 * Imports each configured plugin, reads its declared command-line extension through the Python
 * half's config reader, and turns the fields into options keyed by plugin name. The prefix comes
 * from the declaration unless the plugin's settings give a cli_prefix, and every option's flag is
 * built from that prefix. Plugins that fail to import or declare None are skipped. A declaration
 * error stops the loop and returns what was found so far, together with the message.
 */
#include "bridge/plugin_cli.h"

#include <fmt/format.h>

#include "bridge/py.h"
#include "bridge/python_names.h"

namespace quorvel::bridge {
namespace {

using config::cli::PluginCliOption;

// Underscores become dashes, e.g. prefix "cov" and name "fail_under" give "--cov-fail-under".
std::string flag_of(const std::string& prefix, std::string name) {
  for (char& c : name)
    if (c == '_') c = '-';
  return "--" + prefix + "-" + name;
}

std::optional<std::string> optional_text(py::handle obj) {
  if (obj.is_none()) return std::nullopt;
  return to_text(obj);
}

std::string type_name(py::handle obj) { return to_text(obj.attr("__name__")); }

std::vector<PluginCliOption> options_of(py::handle fields) {
  std::vector<PluginCliOption> options;
  for (py::handle field : py::iter(fields)) {
    PluginCliOption opt;
    opt.name = to_text(field.attr("name"));
    py::object source = field.attr("source");
    std::string kind = type_name(py::type::handle_of(source));
    // A field whose source type is named Conf yields no command-line option.
    if (kind == "Conf") continue;
    opt.help = to_text(source.attr("help"));
    // Only the first character of a non-empty short name is kept.
    if (auto s = optional_text(source.attr("short")); s && !s->empty()) opt.short_name = s->front();
    // An environment variable is read only for sources of type Both.
    if (kind == "Both") opt.env = optional_text(source.attr("env"));
    opt.value_type = config::cli::plugin_value_type(type_name(field.attr("python_type")));
    options.push_back(std::move(opt));
  }
  return options;
}

}  // namespace

PyResult<PluginCliDiscovery> discover_plugin_cli(const std::vector<std::string>& plugins,
                                                 const toml::table& plugin_settings) {
  return guarded([&] {
    py::module_ config_module = py::module_::import(python_names::plugin_config::kModule);
    py::object read_extension = config_module.attr(python_names::plugin_config::kReadExtension);
    py::object declaration_error = config_module.attr(python_names::plugin_config::kDeclarationError);
    py::object import_plugin =
        py::module_::import(python_names::plugin_loader::kModule).attr(python_names::plugin_loader::kImportPlugin);
    PluginCliDiscovery found;
    for (const auto& name : plugins) {
      py::object module, extension;
      // A plugin that cannot be imported or declares nothing simply has no options; the session
      // reports a broken plugin when it loads it.
      try {
        module = import_plugin(py::str(name));
        extension = module.attr("quorvel_cli_extension");
      } catch (py::error_already_set&) {
        continue;
      }
      if (extension.is_none()) continue;
      py::object read;
      try {
        read = read_extension(extension);
      } catch (py::error_already_set& e) {
        // Any other error is rethrown, so guarded reports it as a Python failure rather than a
        // malformed declaration.
        if (!e.matches(declaration_error)) throw;
        found.malformed = fmt::format("plugin '{}': {}", name, to_text(py::str(e.value())));
        return found;
      }
      // The reader's result is used as a pair of the declared prefix and the fields.
      py::tuple pair = py::reinterpret_borrow<py::tuple>(read);
      std::string prefix = to_text(pair[0]);
      if (auto table = plugin_settings[name].as_table())
        if (auto override_prefix = (*table)["cli_prefix"].value<std::string>()) prefix = *override_prefix;
      auto options = options_of(pair[1]);
      for (auto& opt : options) opt.flag = flag_of(prefix, opt.name);
      // A plugin with no options gets no entry, and a plugin name given twice keeps only its last
      // entry.
      if (!options.empty()) found.options.insert_or_assign(name, std::make_pair(std::move(prefix), std::move(options)));
    }
    return found;
  });
}

}  // namespace quorvel::bridge
