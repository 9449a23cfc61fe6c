#include "bridge/toml_json.h"

#include <stdexcept>

#include "util/utf8.h"
#include "worker_result/plugin_settings.h"

namespace quorvel::bridge {

std::string toml_to_json(const toml::table& table) {
  std::string out = worker_result::settings_json(table);
  // The Python half reads it as text; a value from the environment may not be.
  if (!util::is_valid_utf8(out)) throw std::invalid_argument("plugin settings hold text that is not valid UTF-8");
  return out;
}

py::object settings_object(const toml::table& table) {
  return py::module_::import("json").attr("loads")(py::str(toml_to_json(table)));
}

}  // namespace quorvel::bridge
