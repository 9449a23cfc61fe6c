#include "bridge/stdlib_names.h"

#include <pybind11/pybind11.h>

#include "bridge/py_object.h"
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
      std::string name;
      if (!capi::str_utf8(item.ptr(), name)) throw py::error_already_set();
      names.insert(std::move(name));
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
