#pragma once
// One embedded interpreter for the whole test binary: only one may exist per process.

#include <pybind11/embed.h>

namespace test_support {

inline void ensure_python() {
  static pybind11::scoped_interpreter* interpreter = [] {
    auto* interp = new pybind11::scoped_interpreter();
    // Stand-in modules are installed under this package name by the tests.
    pybind11::exec(R"(
import sys, types
for name in ("quorvel", "quorvel._bridge"):
    if name not in sys.modules:
        m = types.ModuleType(name); m.__path__ = []; sys.modules[name] = m
)");
    return interp;
  }();
  (void)interpreter;
}

}  // namespace test_support
