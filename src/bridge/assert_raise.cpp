#include "bridge/assert_raise.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <opcode.h>

#include <string_view>

namespace quorvel::bridge {

namespace {

// The name a failed assert's error carries its operands under, in its instance dict.
PyObject* operands_key() {
  static PyObject* key = nullptr;
  if (!key) key = PyUnicode_InternFromString("_quorvel_failed_check");
  return key;
}

// A failed check: alive on the value stack of the assert's frame, then held by the error it
// raised. Garbage-collected: an operand may reach the frame, or the error, that holds this.
struct FailedCheck {
  PyObject_HEAD PyObject* left;
  PyObject* right;
  PyObject* op;
  bool has_msg;
};

int failed_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<FailedCheck*>(self);
  Py_VISIT(f->left);
  Py_VISIT(f->right);
  Py_VISIT(f->op);
  return 0;
}

int failed_clear(PyObject* self) {
  auto* f = reinterpret_cast<FailedCheck*>(self);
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

// `failed < msg`: raises `AssertionError(msg)`; `failed <= None`, of an assert without a message,
// `AssertionError()`. Whatever the operator, the outcome is the error.
PyObject* failed_compare(PyObject* self, PyObject* msg, int op) {
  auto* f = reinterpret_cast<FailedCheck*>(self);
  f->has_msg = op != Py_LE;
  PyObject* error =
      f->has_msg ? PyObject_CallOneArg(PyExc_AssertionError, msg) : PyObject_CallNoArgs(PyExc_AssertionError);
  if (!error) return nullptr;
  PyObject* key = operands_key();
  if (key && PyObject_SetAttr(error, key, self) == 0) PyErr_SetObject(PyExc_AssertionError, error);
  Py_DECREF(error);
  return nullptr;
}

// Pickled, and deep-copied, as None: the operands need not pickle, and a process without quorvel
// rebuilds the error all the same.
PyObject* failed_reduce(PyObject*, PyObject*) {
  return Py_BuildValue("(O())", reinterpret_cast<PyObject*>(Py_TYPE(Py_None)));
}

PyMethodDef failed_methods[] = {
    {"__reduce__", failed_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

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
  t.tp_methods = failed_methods;
  t.tp_doc = "A failed assert's check, raised by comparing it with the assert's message.";
  return t;
}();

PyObject* failed(PyObject* left, PyObject* right, PyObject* op) {
  auto* f = PyObject_GC_New(FailedCheck, &failed_type);
  if (!f) return nullptr;
  f->left = Py_NewRef(left);
  f->right = Py_NewRef(right);
  f->op = Py_NewRef(op);
  f->has_msg = false;
  PyObject_GC_Track(f);
  return reinterpret_cast<PyObject*>(f);
}

// The check object: what the marker constant becomes in bound code. Lives as long as the
// process (the Python half holds it), so it needs no part in garbage collection.
struct Check {
  PyObject_HEAD PyObject* no_rhs;
  PyObject* marker;
  PyObject* empty;
};

void check_dealloc(PyObject* self) {
  auto* c = reinterpret_cast<Check*>(self);
  Py_CLEAR(c->no_rhs);
  Py_CLEAR(c->marker);
  Py_CLEAR(c->empty);
  PyObject_Free(self);
}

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
  auto* c = reinterpret_cast<Check*>(self);
  if (nargs == 3) return failed(args[0], args[1], args[2]);
  return failed(args[0], c->no_rhs, c->empty);
}

// The index of the marker among the constants of `code`, or -1. The compiler keeps one slot
// for equal constants, so there is at most one.
Py_ssize_t marker_index(PyObject* code, Check* c) {
  PyObject* consts = reinterpret_cast<PyCodeObject*>(code)->co_consts;
  if (!PyTuple_Check(consts)) return -1;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); ++i) {
    PyObject* item = PyTuple_GET_ITEM(consts, i);
    if (PyUnicode_CheckExact(item) && PyUnicode_GET_LENGTH(item) == PyUnicode_GET_LENGTH(c->marker) &&
        PyUnicode_Compare(item, c->marker) == 0)
      return i;
  }
  return -1;
}

// Whether the marker at `index` is read only as the receiver of the check's method: a string
// of the module's own that equals the marker shares its slot, and is read otherwise (a function's
// docstring is its first constant, read by no instruction). The code has not run, so its
// instructions are as compiled, each cache entry after them an empty CACHE.
bool read_only_as_checks(PyObject* code, Py_ssize_t index) {
  auto* co = reinterpret_cast<PyCodeObject*>(code);
  if (index == 0 && (co->co_flags & CO_NEWLOCALS)) return false;
  const _Py_CODEUNIT* instructions = _PyCode_CODE(co);
  const Py_ssize_t n = Py_SIZE(co);
  bool receiver = false;  // the instruction before loaded the marker
  int extended = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const int opcode = _Py_OPCODE(instructions[i]);
    const int oparg = _Py_OPARG(instructions[i]) | extended;
    extended = opcode == EXTENDED_ARG ? oparg << 8 : 0;
    if (opcode == EXTENDED_ARG || opcode == CACHE) continue;
    if (receiver) {
      if (opcode != LOAD_METHOD || oparg >= PyTuple_GET_SIZE(co->co_names) ||
          PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(co->co_names, oparg), kCheckMethod) != 0)
        return false;
      receiver = false;
    }
    if (opcode == LOAD_CONST && oparg == index) receiver = true;
  }
  return !receiver;
}

// Walks `code` and the code objects nested in it; with `replace`, puts the check in the marker's
// place, else checks that every marker is one a rewritten assert reads (-1 and an error if not).
// The constants tuple is changed in place: the code is fresh and not yet run, so nothing has read
// the tuple, and building new code objects instead would cost a module's load several times over.
int bind_code(PyObject* code, Check* c, bool replace, int depth) {
  if (depth > 1000) {
    PyErr_SetString(PyExc_RecursionError, "bind(): code nested too deep");
    return -1;
  }
  PyObject* consts = reinterpret_cast<PyCodeObject*>(code)->co_consts;
  if (!PyTuple_Check(consts)) return 0;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); ++i) {
    PyObject* item = PyTuple_GET_ITEM(consts, i);
    if (PyCode_Check(item) && bind_code(item, c, replace, depth + 1) < 0) return -1;
  }
  const Py_ssize_t index = marker_index(code, c);
  if (index < 0) return 0;
  if (!replace) {
    if (read_only_as_checks(code, index)) return 0;
    PyErr_Format(PyExc_ValueError, "bind(): %R holds the marker of rewritten asserts as a constant of its own", code);
    return -1;
  }
  PyObject* marker = PyTuple_GET_ITEM(consts, index);
  PyTuple_SET_ITEM(consts, index, Py_NewRef(reinterpret_cast<PyObject*>(c)));
  Py_DECREF(marker);
  return 0;
}

PyObject* check_bind(PyObject* self, PyObject* code) {
  if (!PyCode_Check(code)) {
    PyErr_Format(PyExc_TypeError, "bind() takes a code object, not %.100s", Py_TYPE(code)->tp_name);
    return nullptr;
  }
  // Checked whole before anything changes: a module refused is left as it was.
  auto* c = reinterpret_cast<Check*>(self);
  if (bind_code(code, c, false, 0) < 0 || bind_code(code, c, true, 0) < 0) return nullptr;
  return Py_NewRef(code);
}

PyObject* check_operands(PyObject*, PyObject* exc) {
  if (!PyExceptionInstance_Check(exc)) Py_RETURN_NONE;
  PyObject* dict = reinterpret_cast<PyBaseExceptionObject*>(exc)->dict;
  PyObject* key = operands_key();
  if (!dict || !key || !PyDict_Check(dict)) Py_RETURN_NONE;
  PyObject* found = PyDict_GetItemWithError(dict, key);
  if (!found) {
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
  }
  if (!Py_IS_TYPE(found, &failed_type)) Py_RETURN_NONE;
  auto* f = reinterpret_cast<FailedCheck*>(found);
  return Py_BuildValue("(OOOO)", f->left, f->right, f->op, f->has_msg ? Py_True : Py_False);
}

PyMethodDef check_methods[] = {
    {kCheckMethod, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(check)), METH_FASTCALL,
     "check(*check)\n--\n\n"},
    {"bind", check_bind, METH_O, "bind(code)\n--\n\n"},
    {"operands", check_operands, METH_O, "operands(exc)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject check_type = [] {
  PyTypeObject t{};
  Py_SET_REFCNT(&t, 1);
  t.tp_name = "_quorvel.AssertCheck";
  t.tp_basicsize = sizeof(Check);
  t.tp_flags = Py_TPFLAGS_DEFAULT;
  t.tp_dealloc = check_dealloc;
  t.tp_methods = check_methods;
  t.tp_doc = "The check rewritten asserts call, in place of their marker constant.";
  return t;
}();

}  // namespace

PyObject* assert_check(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_Format(PyExc_TypeError, "assert_check() takes 1 positional argument but %zd were given", nargs);
    return nullptr;
  }
  if (PyType_Ready(&failed_type) < 0 || PyType_Ready(&check_type) < 0) return nullptr;
  PyObject* marker = PyUnicode_FromStringAndSize(kCheckMarker.data(), static_cast<Py_ssize_t>(kCheckMarker.size()));
  if (!marker) return nullptr;
  PyObject* empty = PyUnicode_FromStringAndSize("", 0);
  if (!empty) {
    Py_DECREF(marker);
    return nullptr;
  }
  auto* c = PyObject_New(Check, &check_type);
  if (!c) {
    Py_DECREF(marker);
    Py_DECREF(empty);
    return nullptr;
  }
  c->no_rhs = Py_NewRef(args[0]);
  c->marker = marker;
  c->empty = empty;
  return reinterpret_cast<PyObject*>(c);
}

}  // namespace quorvel::bridge
