/*
 * Wraps the interpreter's thread calls and FreshImports, which keeps the module and the token from
 * begin_load so that end can hand that token back with the root. end drops both references, so a
 * second call to it does nothing.
 */
#include "bridge/load_thread.h"

#include "bridge/py.h"
#include "bridge/python_names.h"

namespace quorvel::bridge {

// The PyGILState_STATE is stored as an int and cast back on release.
InterpreterLock::InterpreterLock() : state_(static_cast<int>(PyGILState_Ensure())) {}

InterpreterLock::~InterpreterLock() { PyGILState_Release(static_cast<PyGILState_STATE>(state_)); }

unsigned long interpreter_thread_id() { return PyThread_get_thread_ident(); }

void interrupt_thread(unsigned long thread_id) { PyThreadState_SetAsyncExc(thread_id, PyExc_KeyboardInterrupt); }

PyResult<FreshImports> FreshImports::begin() {
  return guarded([] {
    FreshImports fresh;
    py::module_ module = py::module_::import(python_names::fresh_imports::kModule);
    py::object token = module.attr(python_names::fresh_imports::kBeginLoad)();
    fresh.module_ = capi::PyRef::borrow(module.ptr());
    fresh.token_ = capi::PyRef::borrow(token.ptr());
    return fresh;
  });
}

void FreshImports::end(const std::string& root) {
  if (!module_) return;
  auto noted = guarded([&] {
    py::handle(module_.get()).attr(python_names::fresh_imports::kEndLoad)(py::handle(token_.get()), py::str(root));
    return Ok{};
  });
  module_ = capi::PyRef();
  token_ = capi::PyRef();
  // end reports nothing, so any error the failed call left pending is cleared here.
  if (!noted) PyErr_Clear();
}

}  // namespace quorvel::bridge
