#pragma once
// How the bridge calls into Python: pybind11, with strict readers of Python values. Every caller
// holds the interpreter lock. Inside the bridge, Python failures travel as pybind11 exceptions;
// every public bridge operation turns them into PyError values with `guarded`. Only this
// directory (and lib, the module's entry) includes pybind11 or this header: the rest of the core
// sees the handles and the error type of bridge/py_object.h (tools/check_layers.py keeps it so).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "bridge/py_object.h"
#include "bridge/signals.h"
#include "types/outcome.h"
#include "util/result.h"

namespace quorvel::bridge {

namespace py = pybind11;

/// Takes over a caught pybind11 exception.
PyError py_error(const py::error_already_set& e);

/// Runs `f`, turning any Python failure it raises into a PyError value.
template <typename F>
auto guarded(F&& f) -> PyResult<decltype(f())> {
  try {
    return f();
  } catch (py::error_already_set& e) {
    return fail(py_error(e));
  } catch (py::builtin_exception& e) {
    e.set_error();
    return fail(PyError::fetch());
  }
}

/// guarded() for a call whose failure the caller drops or reports as something else: a Ctrl+C
/// that surfaces in it as a KeyboardInterrupt is remembered with request_interrupt(), so the
/// run still stops at its next check instead of losing the keypress.
template <typename F>
auto guarded_keeping_interrupt(F&& f) -> PyResult<decltype(f())> {
  auto r = guarded(std::forward<F>(f));
  if (!r && r.error().is_keyboard_interrupt()) request_interrupt();
  return r;
}

/// The CollectError message variant holding the error's display text.
types::CollectError py_collect_err(const PyError& error);

/// Throws TypeError("failed to extract field {record}.{field}") caused by the current failure.
[[noreturn]] void throw_extract_field(std::string_view record, std::string_view field, PyError cause);

/// A Python str as UTF-8, lone surrogates as U+FFFD; TypeError for anything else.
std::string to_text(py::handle obj);
/// An int (or bool) from 0 to `max`; a float is a TypeError, out of range an OverflowError.
std::uint64_t to_unsigned(py::handle obj, std::uint64_t max);
/// A Python bool; TypeError for anything else.
bool to_bool(py::handle obj);

/// Calls `f` on every element of a sequence; a str or a non-sequence is a TypeError.
/// The length, when it can be read, is returned through `size_hint` to reserve room.
template <typename F>
void for_each_in_sequence(py::handle obj, F&& f, std::size_t* size_hint = nullptr) {
  if (PyUnicode_Check(obj.ptr())) throw py::type_error("'str' object cannot be converted to 'Sequence'");
  if (!PySequence_Check(obj.ptr()))
    throw py::type_error(std::string("'") + Py_TYPE(obj.ptr())->tp_name + "' object cannot be converted to 'Sequence'");
  if (size_hint) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) PyErr_Clear();
    *size_hint = n < 0 ? 0 : static_cast<std::size_t>(n);
  }
  // A plain list or tuple is walked by index, as its own iterator would walk it (the length is
  // read again at every step, so a list that `f` changes ends where its iterator would end).
  PyObject* seq = obj.ptr();
  if (PyList_CheckExact(seq)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); ++i)
      f(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(seq, i)));
    return;
  }
  if (PyTuple_CheckExact(seq)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(seq); ++i) f(py::handle(PyTuple_GET_ITEM(seq, i)));
    return;
  }
  for (py::handle item : py::iter(obj)) f(item);
}

std::vector<std::string> to_text_list(py::handle obj);
/// The other way: a list of str.
py::list text_list(const std::vector<std::string>& items);
/// A sequence whose elements are 2-tuples of str.
std::vector<std::pair<std::string, std::string>> to_text_pairs(py::handle obj);
/// A 2- or 3-tuple of str (exactly `n` elements).
std::vector<std::string> to_text_tuple(py::handle obj, std::size_t n);

/// `name` as an interned str, made once per name (callers pass literals) and kept for the
/// process: a record read once per test would otherwise make and hash its names each time.
/// Only the thread holding the interpreter lock may call it.
PyObject* interned_name(const char* name);

/// quorvel's own module `name` (a text of interned_name) as sys.modules holds it now: a test may
/// have put another in its place. One that a test removed is the module last found under that
/// name (the code that runs tests notes each before the first test), not a second copy
/// imported again.
py::object own_module(PyObject* name);
py::object own_module(const char* name);

/// Reads attribute `field` of `obj` with `reader`; any failure becomes the extract-field error.
template <typename F>
auto read_field(py::handle obj, std::string_view record, const char* field, F&& reader) -> decltype(reader(obj)) {
  try {
    PyObject* value = PyObject_GetAttr(obj.ptr(), interned_name(field));
    if (!value) throw py::error_already_set();
    return reader(py::reinterpret_steal<py::object>(value));
  } catch (py::error_already_set& e) {
    throw_extract_field(record, field, py_error(e));
  } catch (py::builtin_exception& e) {
    e.set_error();
    throw_extract_field(record, field, PyError::fetch());
  }
}

}  // namespace quorvel::bridge
