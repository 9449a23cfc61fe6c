#include "bridge/py.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "bridge/py_object.h"

namespace quorvel::bridge {

PyError py_error(const py::error_already_set& e) {
  using capi::PyRef;
  return PyError{PyRef::borrow(e.type().ptr()), PyRef::borrow(e.value().ptr()), PyRef::borrow(e.trace().ptr())};
}

types::CollectError py_collect_err(const PyError& error) {
  return types::CollectError{types::CollectError::Message{error.display()}};
}

void throw_extract_field(std::string_view record, std::string_view field, PyError cause) {
  auto msg = fmt::format("failed to extract field {}.{}", record, field);
  PyObject* text = PyUnicode_FromStringAndSize(msg.data(), static_cast<Py_ssize_t>(msg.size()));
  if (!text) throw py::error_already_set();
  PyObject* err = PyObject_CallOneArg(PyExc_TypeError, text);
  Py_DECREF(text);
  if (!err) throw py::error_already_set();
  if (cause.value) PyException_SetCause(err, cause.value.release());
  PyErr_SetObject(PyExc_TypeError, err);
  Py_DECREF(err);
  throw py::error_already_set();
}

std::string to_text(py::handle obj) {
  if (!PyUnicode_Check(obj.ptr()))
    throw py::type_error(std::string("'") + Py_TYPE(obj.ptr())->tp_name + "' object cannot be converted to 'PyString'");
  std::string out;
  if (!capi::str_utf8(obj.ptr(), out)) throw py::error_already_set();
  return out;
}

std::uint64_t to_unsigned(py::handle obj, std::uint64_t max) {
  if (!PyLong_Check(obj.ptr()))
    throw py::type_error(std::string("'") + Py_TYPE(obj.ptr())->tp_name +
                         "' object cannot be interpreted as an integer");
  unsigned long long v = PyLong_AsUnsignedLongLong(obj.ptr());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // Negative numbers raise OverflowError too, which is the error we want.
    throw py::error_already_set();
  }
  if (v > max) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    throw py::error_already_set();
  }
  return v;
}

bool to_bool(py::handle obj) {
  if (!PyBool_Check(obj.ptr()))
    throw py::type_error(std::string("'") + Py_TYPE(obj.ptr())->tp_name + "' object cannot be converted to 'PyBool'");
  return obj.ptr() == Py_True;
}

PyObject* interned_name(const char* name) {
  static std::unordered_map<const char*, PyObject*> names;
  PyObject*& text = names[name];
  if (!text) {
    text = PyUnicode_InternFromString(name);
    if (!text) throw py::error_already_set();
  }
  return text;
}

std::vector<std::string> to_text_list(py::handle obj) {
  std::vector<std::string> out;
  std::size_t n = 0;
  bool reserved = false;
  for_each_in_sequence(
      obj,
      [&](py::handle item) {
        if (!reserved) {
          out.reserve(n);
          reserved = true;
        }
        out.push_back(to_text(item));
      },
      &n);
  return out;
}

py::list text_list(const std::vector<std::string>& items) {
  py::list out;
  for (const auto& s : items) out.append(py::str(s));
  return out;
}

std::vector<std::string> to_text_tuple(py::handle obj, std::size_t n) {
  if (!PyTuple_Check(obj.ptr()))
    throw py::type_error(std::string("'") + Py_TYPE(obj.ptr())->tp_name + "' object cannot be converted to 'PyTuple'");
  if (static_cast<std::size_t>(PyTuple_GET_SIZE(obj.ptr())) != n)
    throw py::value_error(
        fmt::format("expected tuple of length {}, but got tuple of length {}", n, PyTuple_GET_SIZE(obj.ptr())));
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(to_text(PyTuple_GET_ITEM(obj.ptr(), i)));
  return out;
}

std::vector<std::pair<std::string, std::string>> to_text_pairs(py::handle obj) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t n = 0;
  for_each_in_sequence(
      obj,
      [&](py::handle item) {
        auto t = to_text_tuple(item, 2);
        out.emplace_back(std::move(t[0]), std::move(t[1]));
      },
      &n);
  return out;
}

// A plain read of the interpreter's module dict, where the import machinery (which also checks
// whether the module is still being imported) would cost more than a short test. A module
// imported again would be a second copy of quorvel's modules beside those the run set up
// (another os._exit guard, another assertion error class), or none at all once a test has
// narrowed sys.path.
py::object own_module(PyObject* name) {
  // One slot per name, the names being a handful of interned texts. Never released: the
  // holder is static and may outlive the interpreter.
  static std::vector<std::pair<PyObject*, PyObject*>> kept;
  auto slot = std::find_if(kept.begin(), kept.end(), [&](const auto& entry) { return entry.first == name; });
  if (slot == kept.end()) slot = kept.insert(kept.end(), {name, nullptr});
  PyObject* found = PyDict_GetItemWithError(PyImport_GetModuleDict(), name);
  if (found) {
    if (slot->second != found) Py_XSETREF(slot->second, Py_NewRef(found));
  } else {
    if (PyErr_Occurred()) throw py::error_already_set();
    if (!slot->second) {
      PyObject* imported = PyImport_Import(name);
      if (!imported) throw py::error_already_set();
      slot->second = imported;
    }
  }
  return py::reinterpret_borrow<py::object>(slot->second);
}

py::object own_module(const char* name) { return own_module(interned_name(name)); }

}  // namespace quorvel::bridge
