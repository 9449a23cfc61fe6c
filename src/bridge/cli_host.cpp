#include "bridge/cli_host.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <fmt/format.h>

namespace quorvel::bridge {

void flush_python_std_streams() {
  if (!Py_IsInitialized()) return;
  PyGILState_STATE gil = PyGILState_Ensure();
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  for (const char* name : {"stdout", "stderr"}) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    if (!stream || stream == Py_None) continue;
    PyObject* result = PyObject_CallMethod(stream, "flush", nullptr);
    if (result) Py_DECREF(result);
    else PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
  PyGILState_Release(gil);
}

Result<std::string, PythonErrorSet> python_executable() {
  PyObject* sys = PyImport_ImportModule("sys");
  if (!sys) return fail(PythonErrorSet{});
  PyObject* exe = PyObject_GetAttrString(sys, "executable");
  Py_DECREF(sys);
  if (!exe) return fail(PythonErrorSet{});
  if (!PyUnicode_Check(exe)) {
    PyErr_Format(PyExc_TypeError, "sys.executable must be str, not %.100s", Py_TYPE(exe)->tp_name);
    Py_DECREF(exe);
    return fail(PythonErrorSet{});
  }
  Py_ssize_t len = 0;
  const char* data = PyUnicode_AsUTF8AndSize(exe, &len);
  if (!data) {
    Py_DECREF(exe);
    return fail(PythonErrorSet{});
  }
  std::string out(data, static_cast<std::size_t>(len));
  Py_DECREF(exe);
  return out;
}

std::string python_version() {
  // The running interpreter, not the headers the module was built against.
  std::string_view full = Py_GetVersion();
  return std::string(full.substr(0, full.find(' ')));
}

void raise_runtime_error(const std::string& message) { PyErr_SetString(PyExc_RuntimeError, message.c_str()); }

void clear_python_error() {
  if (PyErr_Occurred()) PyErr_Clear();
}

}  // namespace quorvel::bridge
