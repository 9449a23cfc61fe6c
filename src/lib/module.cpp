// The extension module `_quorvel`: multi-phase initialisation and seven thin functions.
// The raw C API is used here because the exact text signatures, documentation and
// registration order are part of the module's contract.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <climits>

#include <string>
#include <string_view>
#include <vector>

#include "bridge/assert_raise.h"
#include "bridge/py_object.h"
#include "lib/entry.h"
#include "log/log.h"

namespace {

using quorvel::lib::RewriteResult;

// Raises TypeError in Python's own wording, with the function and parameter names, for anything
// but a str; otherwise fills out with the text through str_utf8.
bool extract_text(PyObject* obj, const char* func, const char* param, std::string& out) {
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str, not %.100s", func, param, Py_TYPE(obj)->tp_name);
    return false;
  }
  return quorvel::bridge::capi::str_utf8(obj, out);
}

PyObject* py_run(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"args", nullptr};
  PyObject* seq = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:run", const_cast<char**>(kwlist), &seq)) return nullptr;
  // A single str must not be split into characters.
  if (PyUnicode_Check(seq) || PyBytes_Check(seq) || !PySequence_Check(seq)) {
    PyErr_Format(PyExc_TypeError, "run() argument 'args' must be a sequence of str, not %.100s", Py_TYPE(seq)->tp_name);
    return nullptr;
  }
  // The fast form gives list or tuple access by index with borrowed items; fast holds a reference
  // that is released on every exit below.
  PyObject* fast = PySequence_Fast(seq, "run() argument 'args' must be a sequence of str");
  if (!fast) return nullptr;
  std::vector<std::string> argv;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
  argv.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(fast, i);
    if (!PyUnicode_Check(item)) {
      PyErr_Format(PyExc_TypeError, "run() argument 'args' must contain only str, item %zd is %.100s", i,
                   Py_TYPE(item)->tp_name);
      Py_DECREF(fast);
      return nullptr;
    }
    // Arguments that were not valid UTF-8 reach Python with surrogate escapes; they are passed
    // on as their original bytes so that the parser refuses them as a usage error.
    PyObject* bytes = PyUnicode_AsEncodedString(item, "utf-8", "surrogateescape");
    // A failed encoding leaves its Python error set; fast is released before null is returned to
    // raise it.
    if (!bytes) {
      Py_DECREF(fast);
      return nullptr;
    }
    // The bytes are copied into argv before bytes is dropped, because PyBytes_AS_STRING points
    // into that object.
    argv.emplace_back(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
  }
  Py_DECREF(fast);
  auto code = quorvel::lib::run_command(std::move(argv));
  if (!code) return nullptr;
  // The exit code reaches Python as an int.
  return PyLong_FromLong(*code);
}

PyObject* py_rewrite_asserts(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"source", "filename", nullptr};
  PyObject* source = nullptr;
  PyObject* filename = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UU:rewrite_asserts", const_cast<char**>(kwlist), &source, &filename))
    return nullptr;
  // The "U" format already ensures both are str; extract_text turns them into UTF-8 strings.
  std::string src, name;
  if (!extract_text(source, "rewrite_asserts", "source", src)) return nullptr;
  if (!extract_text(filename, "rewrite_asserts", "filename", name)) return nullptr;
  RewriteResult result = quorvel::lib::rewrite_asserts(src, name);
  if (!result.tree) return nullptr;
  // PyTuple_Pack takes references of its own, so both references from the rewrite are dropped
  // afterwards whether or not packing worked; a null pair carries the Python error.
  PyObject* pair = PyTuple_Pack(2, result.tree, result.bare_lines);
  Py_DECREF(result.tree);
  Py_XDECREF(result.bare_lines);
  return pair;
}

/// A new Python list of the texts, or nullptr with the Python error set.
template <class Texts>
PyObject* text_list(const Texts& texts) {
  // The list starts with empty slots; PyList_SET_ITEM takes over each new string's reference, and
  // dropping the list on a failure also drops the strings already placed.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(texts.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PyObject* s = PyUnicode_FromStringAndSize(texts[i].data(), static_cast<Py_ssize_t>(texts[i].size()));
    if (!s) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), s);
  }
  return list;
}

// The marker names are views; text_list copies each into a new str.
PyObject* py_builtin_markers(PyObject*, PyObject*) { return text_list(quorvel::lib::builtin_marker_names()); }

PyObject* py_python_files(PyObject*, PyObject* arg) {
  std::string rootdir;
  if (!extract_text(arg, "python_files", "rootdir", rootdir)) return nullptr;
  return text_list(quorvel::lib::python_files(rootdir));
}

PyObject* py_parent_only(PyObject*, PyObject* arg) {
  // PyLong_AsLong gives -1 both for a real -1 and for an error, so PyErr_Occurred tells them
  // apart; an int -1 with no error goes on to the ValueError below.
  const long fd = PyLong_AsLong(arg);
  if (fd == -1 && PyErr_Occurred()) return nullptr;
  if (fd < 0 || fd > INT_MAX) {
    PyErr_SetString(PyExc_ValueError, "parent_only: not a descriptor");
    return nullptr;
  }
  quorvel::lib::parent_only(static_cast<int>(fd));
  Py_RETURN_NONE;
}

PyObject* py_end_with_parent(PyObject*, PyObject*) {
  if (quorvel::lib::end_with_parent()) Py_RETURN_TRUE;
  Py_RETURN_FALSE;
}

PyObject* py_trace(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"level", "module", "message", nullptr};
  PyObject *level = nullptr, *module = nullptr, *message = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UUU:trace", const_cast<char**>(kwlist), &level, &module, &message))
    return nullptr;
  std::string lv, mod, msg;
  if (!extract_text(level, "trace", "level", lv) || !extract_text(module, "trace", "module", mod) ||
      !extract_text(message, "trace", "message", msg))
    return nullptr;
  quorvel::lib::trace(lv, mod, msg);
  Py_RETURN_NONE;
}

// A docstring that starts with a signature line followed by "--" and a blank line gives the
// function its __text_signature__.
#define QUORVEL_TRACE_DOC                                                      \
  "trace(level, module, message)\n--\n\n"                                      \
  "Emit a tracing event from Python bridge code.\n\n"                          \
  "Called directly by Python for developer-level traces on the serial path.\n" \
  "Worker subprocesses use LDJSON `{\"type\": \"trace\"}` instead."

// Functions taking keywords are cast through void(*)() to fit PyCFunction; their flags tell Python
// to call them with keywords. The table order is the order of registration, and the null entry
// ends the loop in exec_module.
PyMethodDef kFunctions[] = {
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_run)), METH_VARARGS | METH_KEYWORDS,
     "run(args)\n--\n\n"},
    {"rewrite_asserts", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_rewrite_asserts)),
     METH_VARARGS | METH_KEYWORDS, "rewrite_asserts(source, filename)\n--\n\n"},
    {"builtin_markers", py_builtin_markers, METH_NOARGS, "builtin_markers()\n--\n\n"},
    {"python_files", py_python_files, METH_O, "python_files(rootdir)\n--\n\n"},
    {"trace", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_trace)), METH_VARARGS | METH_KEYWORDS,
     QUORVEL_TRACE_DOC},
    {"assert_check", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(quorvel::bridge::assert_check)),
     METH_FASTCALL, "assert_check(no_rhs)\n--\n\n"},
    {"parent_only", py_parent_only, METH_O, "parent_only(fd)\n--\n\n"},
    {"end_with_parent", py_end_with_parent, METH_NOARGS, "end_with_parent()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Runs for each module object created from kModule; logging is installed before any function
// exists.
int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "_quorvel: execution step expects a module object");
    return -1;
  }
  quorvel::lib::install_logging();
  // One registration at a time, in order: a failure leaves the earlier ones in place.
  for (PyMethodDef* def = kFunctions; def->ml_name; ++def) {
    // The module name passed as the third argument becomes the function's __module__; the
    // reference is dropped once the function is made.
    PyObject* name = PyModule_GetNameObject(module);
    if (!name) return -1;
    PyObject* func = PyCFunction_NewEx(def, module, name);
    Py_DECREF(name);
    if (!func) return -1;
    // PyModule_AddObjectRef takes its own reference, so func is dropped both when it succeeds and
    // when it fails.
    int rc = PyModule_AddObjectRef(module, def->ml_name, func);
    Py_DECREF(func);
    if (rc < 0) return -1;
  }
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// Size 0 gives the module no per-module state; multi-phase initialisation comes from the slots.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_quorvel", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace

// PyModuleDef_Init hands the definition back to the importer, which creates the module and runs
// exec_module; default visibility lets the importer find the init symbol by name.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__quorvel() { return PyModuleDef_Init(&kModule); }
