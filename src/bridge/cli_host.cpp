/*
 * Helpers that read facts from the host interpreter and manage its error state and lock for the
 * command line. The facts are its executable, its first sys.path entry, its version and a spare
 * offered by the entry point. The readers that call into Python run inside guarded, which hands
 * back a raised Python error as the failed result. take_offered_spare and flush_python_std_streams
 * clear errors themselves.
 */
#include "bridge/cli_host.h"

#include <fmt/format.h>

#include "bridge/py.h"
#include "bridge/python_names.h"

namespace quorvel::bridge {

void flush_python_std_streams() {
  if (!Py_IsInitialized()) return;
  PyGILState_STATE gil = PyGILState_Ensure();
  PyObject *type, *value, *traceback;
  // The pending exception is set aside so each flush runs with none set, then restored so callers
  // see it unchanged; a failing flush is cleared rather than replacing it.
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

PyResult<std::string> python_executable() {
  return guarded([]() -> std::string {
    py::object exe = py::module_::import("sys").attr("executable");
    if (!PyUnicode_Check(exe.ptr())) {
      PyErr_Format(PyExc_TypeError, "sys.executable must be str, not %.100s", Py_TYPE(exe.ptr())->tp_name);
      throw py::error_already_set();
    }
    // A path is never read with replacement characters: one that is not UTF-8 is an error.
    Py_ssize_t len = 0;
    const char* data = PyUnicode_AsUTF8AndSize(exe.ptr(), &len);
    if (!data) throw py::error_already_set();
    return std::string(data, static_cast<std::size_t>(len));
  });
}

std::optional<std::string> first_path_entry() {
  auto read = guarded([]() -> std::optional<std::string> {
    py::module_ sys = py::module_::import("sys");
    // With safe_path the interpreter puts no entry of its own first, so whatever sits at
    // sys.path[0] is not that entry and is ignored.
    if (py::bool_(sys.attr("flags").attr("safe_path"))) return std::nullopt;
    py::object path = sys.attr("path");
    if (!PyList_Check(path.ptr()) || PyList_GET_SIZE(path.ptr()) == 0) return std::nullopt;
    PyObject* first = PyList_GET_ITEM(path.ptr(), 0);  // borrowed
    if (!PyUnicode_Check(first)) return std::nullopt;
    Py_ssize_t len = 0;
    const char* data = PyUnicode_AsUTF8AndSize(first, &len);
    if (!data) throw py::error_already_set();
    return std::string(data, static_cast<std::size_t>(len));
  });
  // An error raised during the read comes out as none here; the caller cannot tell it from an
  // absent entry.
  if (!read) return std::nullopt;
  return std::move(read).value();
}

std::string python_version() {
  // The running interpreter, not the headers the module was built against.
  std::string_view full = Py_GetVersion();
  // For a version text such as "3.12.1 (main, ...)" this keeps "3.12.1"; a text with no space is
  // kept whole, since find gives npos.
  return std::string(full.substr(0, full.find(' ')));
}

std::optional<std::pair<int, int>> take_offered_spare() {
  // Looked up, never imported: only the entry point forks one.
  PyObject* module = PyDict_GetItemString(PyImport_GetModuleDict(), python_names::spare::kModule);  // borrowed
  if (!module) return std::nullopt;
  std::optional<std::pair<int, int>> offered;
  PyObject* value = PyObject_GetAttrString(module, python_names::spare::kOffered);
  int pid = 0, fd = -1;
  // A value that is not a tuple of two ints, a pid not above zero or a negative descriptor offers
  // nothing; a parse error is cleared below.
  if (value && PyTuple_Check(value) && PyArg_ParseTuple(value, "ii", &pid, &fd) && pid > 0 && fd >= 0) {
    offered.emplace(pid, fd);
    // Resetting the attribute to None stops a second call from taking the same spare; if that
    // fails, nothing is handed out.
    if (PyObject_SetAttrString(module, python_names::spare::kOffered, Py_None) != 0) offered.reset();
  }
  Py_XDECREF(value);
  PyErr_Clear();
  return offered;
}

void raise_runtime_error(const std::string& message) { PyErr_SetString(PyExc_RuntimeError, message.c_str()); }

void clear_python_error() {
  if (PyErr_Occurred()) PyErr_Clear();
}

void run_without_gil(const std::function<void()>& f) {
  // The lock is taken back however `f` ends.
  struct Reacquire {
    PyThreadState* state;
    ~Reacquire() { PyEval_RestoreThread(state); }
  } reacquire{PyEval_SaveThread()};
  f();
}

}  // namespace quorvel::bridge
