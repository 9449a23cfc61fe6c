#include "bridge/loader_hook.h"

#include "bridge/py.h"
#include "bridge/python_names.h"

namespace quorvel::bridge {
namespace {

// The one rewriter of the process, set before the loader is given the function.
SourceRewriter installed_rewriter = nullptr;

// A dict of name to a value, from pairs in order. A key that is a function's name is interned:
// it is then the very object the compiled code names the function by, so the module's cache
// file stores it once and a warm run makes no string for it.
template <typename Pairs, typename Value>
PyObject* to_dict(const Pairs& pairs, Value&& value) {
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return nullptr;
  for (const auto& [name, item] : pairs) {
    PyObject* key = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    if (key != nullptr && name.find(':') == std::string::npos) PyUnicode_InternInPlace(&key);
    PyObject* made = key != nullptr ? value(item) : nullptr;
    int failed = made == nullptr || PyDict_SetItem(dict, key, made) != 0;
    Py_XDECREF(key);
    Py_XDECREF(made);
    if (failed) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

PyObject* int_list(const std::vector<std::int64_t>& items) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* n = PyLong_FromLongLong(items[i]);
    if (n == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), n);
  }
  return list;
}

PyObject* py_rewrite_source(PyObject*, PyObject* args) {
  PyObject* source = nullptr;
  int rewrite = 0;
  if (!PyArg_ParseTuple(args, "Up:rewrite_source", &source, &rewrite)) return nullptr;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(source, &size);
  if (data == nullptr) {
    // Lone surrogates: the tree rewrite reports what the interpreter makes of them.
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  auto done = installed_rewriter(std::string_view(data, static_cast<std::size_t>(size)), rewrite != 0);
  if (!done) Py_RETURN_NONE;
  PyObject* text = done->changed
                       ? PyUnicode_FromStringAndSize(done->text.data(), static_cast<Py_ssize_t>(done->text.size()))
                       : Py_NewRef(Py_None);
  PyObject* bare = to_dict(done->bare_lines, int_list);
  PyObject* lines = to_dict(done->def_lines, [](std::int64_t n) { return PyLong_FromLongLong(n); });
  PyObject* out = text != nullptr && bare != nullptr && lines != nullptr ? PyTuple_Pack(3, text, bare, lines) : nullptr;
  Py_XDECREF(text);
  Py_XDECREF(bare);
  Py_XDECREF(lines);
  return out;
}

PyMethodDef kRewriteSource = {python_names::loader::kRewriteSource, py_rewrite_source, METH_VARARGS,
                              "rewrite_source(source, rewrite)\n--\n\n"};

}  // namespace

PyResult<Ok> install_source_rewriter(SourceRewriter rewriter) {
  return guarded([rewriter]() -> Ok {
    py::module_ loader = py::module_::import(python_names::loader::kModule);
    const char* hook = python_names::loader::kRewriteSource;
    if (py::hasattr(loader, hook) && !loader.attr(hook).is_none()) return Ok{};
    installed_rewriter = rewriter;
    PyObject* fn = PyCFunction_New(&kRewriteSource, nullptr);
    if (fn == nullptr) throw py::error_already_set();
    loader.attr(hook) = py::reinterpret_steal<py::object>(fn);
    return Ok{};
  });
}

PyResult<Ok> take_exact_roads() {
  return guarded([]() -> Ok {
    py::module_::import(python_names::roads::kModule).attr(python_names::roads::kExact) = py::bool_(true);
    return Ok{};
  });
}

}  // namespace quorvel::bridge
