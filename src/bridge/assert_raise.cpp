#include "bridge/assert_raise.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <string_view>

#include "bridge/python_names.h"

namespace quorvel::bridge {

namespace {

// Deletes the hidden names from a namespace (a dict, or a class body's mapping); a name that is
// not there is no error.
bool unbind_in(PyObject* names) {
  for (std::string_view name : kHiddenNames) {
    PyObject* key = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    if (!key) return false;
    int done = PyObject_DelItem(names, key);
    Py_DECREF(key);
    if (done < 0) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) return false;
      PyErr_Clear();
    }
  }
  return true;
}

// The part of CPython 3.11's frame objects this file reads: the frame object points to the live
// frame, whose slots hold the function's locals in the order of `co_varnames` (a hidden name is
// never a cell). Reading it lets a slot be cleared without taking the locals into a dict: that
// dict is the one `locals()` returned to the test, and a test that holds it must find it as it
// last saw it.
struct LiveFrame {
  PyObject* func;
  PyObject* globals;
  PyObject* builtins;
  PyObject* locals;
  PyCodeObject* code;
  PyFrameObject* frame_obj;
  void* previous;
  void* prev_instr;
  int stacktop;
  bool is_entry;
  char owner;
  PyObject* localsplus[1];
};
struct FrameObject {
  PyObject_HEAD PyFrameObject* back;
  LiveFrame* live;
};
static_assert(PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000, "the frame layout above is CPython 3.11's");

bool unbind_in_frame(PyFrameObject* frame) {
  PyCodeObject* code = PyFrame_GetCode(frame);
  bool fast = (code->co_flags & CO_OPTIMIZED) != 0;
  if (!fast) {
    Py_DECREF(code);
    // A module or class body: its names live in the namespace itself.
    PyObject* names = PyEval_GetLocals();
    return names == nullptr ? !PyErr_Occurred() : unbind_in(names);
  }
  PyObject* varnames = PyCode_GetVarnames(code);
  Py_DECREF(code);
  if (!varnames) return false;
  LiveFrame* live = reinterpret_cast<FrameObject*>(frame)->live;
  for (std::string_view name : kHiddenNames) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(varnames); ++i) {
      PyObject* each = PyTuple_GET_ITEM(varnames, i);
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(each, &size);
      if (text && std::string_view(text, static_cast<size_t>(size)) == name) Py_CLEAR(live->localsplus[i]);
    }
  }
  Py_DECREF(varnames);
  // A dict of the locals taken while the assert ran (its message called locals()) may name it.
  if (live->locals != nullptr && !unbind_in(live->locals)) return false;
  return !PyErr_Occurred();
}

}  // namespace

PyObject* check_failed(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  int holds = -1;
  if (nargs == 1) {
    holds = PyObject_IsTrue(args[0]);
  } else if (nargs == 3 && PyUnicode_Check(args[2])) {
    PyObject* left = args[0];
    PyObject* right = args[1];
    const char* op = PyUnicode_AsUTF8(args[2]);
    if (!op) return nullptr;
    std::string_view text(op);
    int compare = -1;
    if (text == "==") compare = Py_EQ;
    else if (text == "!=") compare = Py_NE;
    else if (text == "<") compare = Py_LT;
    else if (text == "<=") compare = Py_LE;
    else if (text == ">") compare = Py_GT;
    else if (text == ">=") compare = Py_GE;
    if (compare >= 0) {
      // Not RichCompareBool, which takes an object for equal to itself: `nan == nan` is false.
      PyObject* result = PyObject_RichCompare(left, right, compare);
      if (!result) return nullptr;
      holds = PyObject_IsTrue(result);
      Py_DECREF(result);
    } else if (text == "in" || text == "not in") {
      holds = PySequence_Contains(right, left);
      if (holds >= 0 && text == "not in") holds = !holds;
    } else if (text == "is") {
      holds = left == right;
    } else if (text == "is not") {
      holds = left != right;
    } else {
      PyErr_Format(PyExc_ValueError, "check_failed(): unknown operator %R", args[2]);
      return nullptr;
    }
  } else {
    PyErr_Format(PyExc_TypeError,
                 "check_failed() takes 1 or 3 positional arguments (the third a str) but %zd were given", nargs);
    return nullptr;
  }
  if (holds < 0) return nullptr;
  if (holds) Py_RETURN_NONE;
  if (nargs == 3) return PyTuple_Pack(3, args[0], args[1], args[2]);
  // A value's error has no right-hand side and no operator: the marker is the calling module's
  // global, looked up only when the assert fails, so that the rewritten line need not name it.
  PyObject* globals = PyEval_GetGlobals();
  PyObject* no_rhs = globals == nullptr ? nullptr : PyDict_GetItemString(globals, python_names::assertion::kNoRhs);
  if (no_rhs == nullptr) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", python_names::assertion::kNoRhs);
    return nullptr;
  }
  return Py_BuildValue("(OOs)", args[0], no_rhs, "");
}

PyObject* raise_failed(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 4) {
    PyErr_Format(PyExc_TypeError, "raise_failed() takes 4 positional arguments but %zd were given", nargs);
    return nullptr;
  }
  // The error type, looked up as the assert itself would have named it: a global of its module,
  // else a built-in name.
  PyObject* name = PyUnicode_FromString(python_names::assertion::kAssertionError);
  if (!name) return nullptr;
  PyObject* type = nullptr;
  for (PyObject* names : {PyEval_GetGlobals(), PyEval_GetBuiltins()}) {
    if (names == nullptr || !PyDict_Check(names)) continue;
    type = PyDict_GetItemWithError(names, name);
    if (type != nullptr || PyErr_Occurred()) break;
  }
  if (type == nullptr && !PyErr_Occurred()) PyErr_SetObject(PyExc_NameError, name);
  Py_DECREF(name);
  if (type == nullptr) return nullptr;
  PyObject* error = PyObject_Vectorcall(type, args, 4, nullptr);
  if (!error) return nullptr;
  PyFrameObject* frame = PyEval_GetFrame();
  if (frame != nullptr && !unbind_in_frame(frame)) {
    Py_DECREF(error);
    return nullptr;
  }
  if (PyExceptionInstance_Check(error)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
  } else {
    PyErr_Format(PyExc_TypeError, "exceptions must derive from BaseException, not %.100s", Py_TYPE(error)->tp_name);
  }
  Py_DECREF(error);
  return nullptr;
}

}  // namespace quorvel::bridge
