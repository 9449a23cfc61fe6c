#include "bridge/stdlib_names.h"

#include <pybind11/pybind11.h>

#include "log/log.h"

namespace py = pybind11;

namespace quorvel::bridge {

const prescan::StdlibNames& init_stdlib_names() {
  if (const prescan::StdlibNames* names = prescan::stdlib_names()) return *names;
  prescan::StdlibNames names;
  try {
    py::object listed = py::module_::import("sys").attr("stdlib_module_names");
    for (py::handle item : listed) {
      if (!py::isinstance<py::str>(item)) throw py::type_error("stdlib_module_names holds a non-text element");
      names.insert(item.cast<std::string>());
    }
  } catch (py::error_already_set& e) {
    QLOG(Warn, "_quorvel::prescan", "sys.stdlib_module_names unavailable — lazy collection disabled for this run",
         {log::field("error", e.what())});
    names.clear();
  } catch (std::exception& e) {
    QLOG(Warn, "_quorvel::prescan", "sys.stdlib_module_names unavailable — lazy collection disabled for this run",
         {log::field("error", e.what())});
    names.clear();
  }
  return prescan::fill_stdlib_names(std::move(names));
}

}  // namespace quorvel::bridge
