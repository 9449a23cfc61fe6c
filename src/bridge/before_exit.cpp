#include "bridge/before_exit.h"

#include "bridge/py.h"

namespace quorvel::bridge {
namespace {

// The standard library's os._exit (a name the Python half happens to use for a module too).
constexpr const char* kOsModule = "os";
constexpr const char* kExitName = "_exit";

}  // namespace

BeforeExit::BeforeExit(void (*before)()) {
  auto swapped = guarded([&] {
    py::module_ os = py::module_::import(kOsModule);
    py::object original = os.attr(kExitName);
    py::object wrapper = py::cpp_function(
        [before, original](py::args args, py::kwargs kwargs) {
          before();
          return original(*args, **kwargs);
        },
        py::name(kExitName));
    os.attr(kExitName) = wrapper;
    original_ = capi::PyRef::borrow(original.ptr());
    wrapper_ = capi::PyRef::borrow(wrapper.ptr());
    return Ok{};
  });
  // The error was taken over by the result: os._exit is then left as it was.
  (void)swapped;
}

BeforeExit::~BeforeExit() {
  if (!wrapper_) return;
  auto put_back = guarded([&] {
    py::module_ os = py::module_::import(kOsModule);
    if (os.attr(kExitName).ptr() == wrapper_.get())
      os.attr(kExitName) = py::reinterpret_borrow<py::object>(original_.get());
    return Ok{};
  });
  (void)put_back;
}

}  // namespace quorvel::bridge
