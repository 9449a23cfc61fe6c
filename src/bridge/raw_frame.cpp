/*
 * Converts a Python traceback frame object into a native RawFrame. Each of the five attributes is
 * read through a small helper that returns false and leaves a Python exception pending when it
 * fails. read_raw_frame chains the helpers with &&, so the first failure skips the rest, and its
 * pending exception becomes the error result. Types are checked by hand with the C API, so each
 * message names the attribute and the type actually found.
 */
#include "bridge/raw_frame.h"

#include <string>

namespace quorvel::bridge {
namespace {

// Each step leaves a Python exception pending and returns false when it fails.

bool str_value(PyObject* value, const char* what, std::string& out) {
  // Subclasses of str pass as well. Bytes, None or any other type raise TypeError, with the type
  // name cut to 100 characters by the %.100s format.
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be str, not %.100s", what, Py_TYPE(value)->tp_name);
    return false;
  }
  return capi::str_utf8(value, out);
}

bool str_attr(PyObject* frame, const char* name, std::string& out) {
  // PyObject_GetAttrString returns a new reference, or null with AttributeError pending.
  // reinterpret_steal takes that reference over, so it is released on every return path.
  py::object value = py::reinterpret_steal<py::object>(PyObject_GetAttrString(frame, name));
  if (!value) return false;
  std::string what = std::string("frame attribute '") + name + "'";
  return str_value(value.ptr(), what.c_str(), out);
}

bool lineno_attr(PyObject* frame, types::LineNo& out) {
  py::object value = py::reinterpret_steal<py::object>(PyObject_GetAttrString(frame, "lineno"));
  if (!value) return false;
  // __index__ takes ints and bools and refuses floats; the range check is then an overflow.
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) return false;
  unsigned long long n = PyLong_AsUnsignedLongLong(index.ptr());
  // The C API returns (unsigned long long)-1 both on error and for that genuine value, so
  // PyErr_Occurred tells them apart. A lineno of -1, for example, raises OverflowError here.
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = static_cast<types::LineNo>(n);
  return true;
}

bool locals_attr(PyObject* frame, std::vector<types::LocalVar>& out) {
  py::object value = py::reinterpret_steal<py::object>(PyObject_GetAttrString(frame, "locals"));
  if (!value) return false;
  // A str is a sequence too, but never a list of locals.
  if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr())) {
    PyErr_Format(PyExc_TypeError, "frame attribute 'locals' must be a sequence, not %.100s",
                 Py_TYPE(value.ptr())->tp_name);
    return false;
  }
  // PySequence_Fast returns the list or tuple itself, or a new list built from any other sequence,
  // so the items below can be read by index.
  py::object fast =
      py::reinterpret_steal<py::object>(PySequence_Fast(value.ptr(), "frame attribute 'locals' must be a sequence"));
  if (!fast) return false;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // A borrowed reference, valid as long as fast is alive.
    PyObject* item = PySequence_Fast_GET_ITEM(fast.ptr(), i);
    // ("x", "1") passes, and so does a tuple subclass of length two; the list ["x", "1"] is
    // refused.
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
      PyErr_Format(PyExc_TypeError, "frame local must be a tuple of two str, not %.100s", Py_TYPE(item)->tp_name);
      return false;
    }
    types::LocalVar local;
    if (!str_value(PyTuple_GET_ITEM(item, 0), "frame local name", local.name)) return false;
    if (!str_value(PyTuple_GET_ITEM(item, 1), "frame local value", local.value)) return false;
    out.push_back(std::move(local));
  }
  return true;
}

}  // namespace

PyResult<worker_result::RawFrame> read_raw_frame(py::handle frame) {
  worker_result::RawFrame out;
  PyObject* f = frame.ptr();
  bool ok = str_attr(f, "file", out.file) && lineno_attr(f, out.lineno) && str_attr(f, "name", out.name) &&
            str_attr(f, "line", out.line) && locals_attr(f, out.locals);
  if (!ok) return fail(PyError::fetch());
  return out;
}

}  // namespace quorvel::bridge
