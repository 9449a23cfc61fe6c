#include "bridge/assert_raise.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

namespace quorvel::bridge {

namespace {

// A failed check, alive only on the value stack of the assert's frame: the error's type and its
// first three arguments. Garbage-collected: an operand may reach the frame that holds this.
struct FailedCheck {
  PyObject_HEAD PyObject* error;
  PyObject* left;
  PyObject* right;
  PyObject* op;
};

int failed_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<FailedCheck*>(self);
  Py_VISIT(f->error);
  Py_VISIT(f->left);
  Py_VISIT(f->right);
  Py_VISIT(f->op);
  return 0;
}

int failed_clear(PyObject* self) {
  auto* f = reinterpret_cast<FailedCheck*>(self);
  Py_CLEAR(f->error);
  Py_CLEAR(f->left);
  Py_CLEAR(f->right);
  Py_CLEAR(f->op);
  return 0;
}

void failed_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  failed_clear(self);
  PyObject_GC_Del(self);
}

// `failed < msg`: makes the error with the message and raises it; `failed <= None`, of an assert
// without a message, makes it without one. Whatever the operator, the outcome is the error.
PyObject* failed_compare(PyObject* self, PyObject* msg, int op) {
  auto* f = reinterpret_cast<FailedCheck*>(self);
  PyObject* args[] = {f->left, f->right, f->op, msg};
  PyObject* error = PyObject_Vectorcall(f->error, args, op == Py_LE ? 3 : 4, nullptr);
  if (!error) return nullptr;
  if (PyExceptionInstance_Check(error)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
  } else {
    PyErr_Format(PyExc_TypeError, "exceptions must derive from BaseException, not %.100s", Py_TYPE(error)->tp_name);
  }
  Py_DECREF(error);
  return nullptr;
}

PyTypeObject failed_type = [] {
  // Its type is set when it is readied, from its base.
  PyTypeObject t{};
  Py_SET_REFCNT(&t, 1);
  t.tp_name = "_quorvel.FailedCheck";
  t.tp_basicsize = sizeof(FailedCheck);
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  t.tp_dealloc = failed_dealloc;
  t.tp_traverse = failed_traverse;
  t.tp_clear = failed_clear;
  t.tp_richcompare = failed_compare;
  t.tp_doc = "A failed assert's check, raised by comparing it with the assert's message.";
  return t;
}();

PyObject* failed(PyObject* error, PyObject* left, PyObject* right, PyObject* op) {
  auto* f = PyObject_GC_New(FailedCheck, &failed_type);
  if (!f) return nullptr;
  f->error = Py_NewRef(error);
  f->left = Py_NewRef(left);
  f->right = Py_NewRef(right);
  f->op = Py_NewRef(op);
  PyObject_GC_Track(f);
  return reinterpret_cast<PyObject*>(f);
}

// The check itself; `self` is the (error, no_rhs) pair `assert_check` was given.
PyObject* check(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  int holds = -1;
  if (nargs == 1) {
    holds = PyObject_IsTrue(args[0]);
  } else if (nargs == 3 && PyUnicode_Check(args[2])) {
    PyObject* left = args[0];
    PyObject* right = args[1];
    Py_ssize_t size = 0;
    const char* op = PyUnicode_AsUTF8AndSize(args[2], &size);
    if (!op) return nullptr;
    std::string_view text(op, static_cast<std::size_t>(size));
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
      PyErr_Format(PyExc_ValueError, "check(): unknown operator %R", args[2]);
      return nullptr;
    }
  } else {
    PyErr_Format(PyExc_TypeError, "check() takes 1 or 3 positional arguments (the third a str) but %zd were given",
                 nargs);
    return nullptr;
  }
  if (holds < 0) return nullptr;
  if (holds) Py_RETURN_NONE;
  PyObject* error = PyTuple_GET_ITEM(self, 0);
  if (nargs == 3) return failed(error, args[0], args[1], args[2]);
  PyObject* none = PyUnicode_FromStringAndSize("", 0);
  if (!none) return nullptr;
  PyObject* made = failed(error, args[0], PyTuple_GET_ITEM(self, 1), none);
  Py_DECREF(none);
  return made;
}

PyMethodDef check_def = {"check", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(check)), METH_FASTCALL,
                         "check(*check)\n--\n\n"};

}  // namespace

PyObject* assert_check(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "assert_check() takes 2 positional arguments but %zd were given", nargs);
    return nullptr;
  }
  if (PyType_Ready(&failed_type) < 0) return nullptr;
  PyObject* held = PyTuple_Pack(2, args[0], args[1]);
  if (!held) return nullptr;
  PyObject* made = PyCFunction_New(&check_def, held);
  Py_DECREF(held);
  return made;
}

}  // namespace quorvel::bridge
