#pragma once
// One embedded interpreter for the whole test binary: a process can hold only one, so every
// test that needs Python calls ensure_python() instead of starting its own.

#include <pybind11/embed.h>

#include <string>

namespace quorvel::testing {

/// Starts the interpreter on first use and keeps it (and the lock) until the process ends.
inline void ensure_python() {
  static const bool started = [] {
    if (!Py_IsInitialized()) pybind11::initialize_interpreter();
    return true;
  }();
  (void)started;
}

/// Installs a module built from `source` as `sys.modules[name]`, with empty stand-ins of the
/// packages "quorvel" and "quorvel._bridge" so that stand-ins of the Python half can be installed
/// under their real names. Returns the module.
inline pybind11::module_ install_module(const std::string& name, const std::string& source) {
  namespace py = pybind11;
  ensure_python();
  py::exec(R"(
import sys, types
for name in ("quorvel", "quorvel._bridge"):
    if name not in sys.modules:
        m = types.ModuleType(name); m.__path__ = []; sys.modules[name] = m
)");
  py::module_ mod = py::reinterpret_borrow<py::module_>(py::module_::import("types").attr("ModuleType")(name));
  py::exec(source, mod.attr("__dict__"));
  py::module_::import("sys").attr("modules")[py::str(name)] = mod;
  return mod;
}

}  // namespace quorvel::testing
