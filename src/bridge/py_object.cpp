/*
 * Implements the owned reference handles, the raw object-protocol helpers and PyError. Almost
 * every helper feeds a C API result through `checked`: a null return becomes a PyError fetched
 * from the pending exception, and a new reference becomes an owned PyRef. Type mismatches are
 * raised as Python TypeErrors and fetched at once, so no helper returns with an exception still
 * pending. `str_utf8` is the one text reader shared by `to_string`, `to_text_dicts`,
 * `get_list_attr` and PyError's `display` and `type_name`. PyError is filled by `fetch` and can be
 * raised again with `restore`, which leaves the PyError still holding its references.
 */
#include "bridge/py_object.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "util/utf8.h"

namespace quorvel::bridge::capi {

// Takes over the reference without adding one, so the caller must pass a new reference (or null,
// which gives an empty handle).
PyRef PyRef::steal(PyObject* obj) noexcept {
  PyRef ref;
  ref.obj_ = obj;
  return ref;
}

// Py_XINCREF ignores null, so `borrow(nullptr)` is an empty handle, just as `steal(nullptr)` is.
PyRef PyRef::borrow(PyObject* obj) noexcept {
  Py_XINCREF(obj);
  return steal(obj);
}

PyRef::PyRef(const PyRef& other) noexcept : obj_(other.obj_) { Py_XINCREF(obj_); }

PyRef::~PyRef() { Py_XDECREF(obj_); }

// PyGILState_Ensure works whether or not this thread already holds the lock, so the release is
// valid from any thread. It is skipped once the interpreter is no longer initialised, because the
// lock cannot be taken then.
void LockedRef::reset() noexcept {
  if (!obj_ || !Py_IsInitialized()) return;
  PyGILState_STATE state = PyGILState_Ensure();
  Py_DECREF(std::exchange(obj_, nullptr));
  PyGILState_Release(state);
}

// Without the self-check, `reset` would drop the reference and then copy back the now-null
// pointer.
LockedRef& LockedRef::operator=(LockedRef&& other) noexcept {
  if (this != &other) {
    reset();
    obj_ = std::exchange(other.obj_, nullptr);
  }
  return *this;
}

LockedRef::~LockedRef() { reset(); }

namespace {

// Shared tail of every call that returns a new reference or null. Null means a pending exception,
// and `fetch` turns even a missing one into a SystemError.
PyResult<PyRef> checked(PyObject* obj) {
  if (!obj) return fail(PyError::fetch());
  return PyRef::steal(obj);
}

// Raises and fetches in one step, so callers get the error with nothing left pending. Its Ok
// result type is why callers move the error into their own `fail`.
PyResult<Ok> type_error(const char* format, const char* a, const char* b) {
  PyErr_Format(PyExc_TypeError, format, a, b);
  return fail(PyError::fetch());
}

}  // namespace

PyResult<PyRef> import_module(const char* name) { return checked(PyImport_ImportModule(name)); }

PyResult<PyRef> get_attr(const PyRef& obj, const char* name) {
  return checked(PyObject_GetAttrString(obj.get(), name));
}

PyResult<PyRef> get_list_attr(const PyRef& obj, const char* name) {
  auto value = get_attr(obj, name);
  if (!value) return value;
  if (!PyList_Check(value->get())) {
    auto err = type_error("attribute '%s' must be a list, not %.100s", name, Py_TYPE(value->get())->tp_name);
    return fail(std::move(err.error()));
  }
  return value;
}

// PyTuple_SET_ITEM steals a reference, so each argument is first copied into a temporary PyRef and
// released into the slot. The caller's vector keeps its own references. On an early return, the
// dict and tuple handles free what was built so far.
PyResult<PyRef> call_kwargs(const PyRef& callable, const Kwargs& kwargs, const std::vector<PyRef>& args) {
  auto dict = new_dict();
  if (!dict) return fail(std::move(dict.error()));
  for (const auto& [key, value] : kwargs)
    if (PyDict_SetItemString(dict->get(), key, value.get()) < 0) return fail(PyError::fetch());
  auto tuple = checked(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  if (!tuple) return tuple;
  for (std::size_t i = 0; i < args.size(); ++i)
    PyTuple_SET_ITEM(tuple->get(), static_cast<Py_ssize_t>(i), PyRef(args[i]).release());
  return checked(PyObject_Call(callable.get(), tuple->get(), dict->get()));
}

PyResult<PyRef> call_method(const PyRef& obj, const char* name, const std::vector<PyRef>& args) {
  auto method = get_attr(obj, name);
  if (!method) return method;
  auto tuple = checked(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  if (!tuple) return tuple;
  for (std::size_t i = 0; i < args.size(); ++i)
    PyTuple_SET_ITEM(tuple->get(), static_cast<Py_ssize_t>(i), PyRef(args[i]).release());
  return checked(PyObject_Call(method->get(), tuple->get(), nullptr));
}

PyResult<std::string> class_name(const PyRef& obj) {
  // A class made at run time (every node class of the host's syntax tree) keeps its __name__ as
  // tp_name, kept in step when __name__ is set; a built-in one prefixes its module.
  PyTypeObject* type = Py_TYPE(obj.get());
  // A static type's tp_name may carry a module prefix: "pkg.Name" becomes "Name". A heap type's
  // tp_name is returned whole. This function never returns a failure.
  std::string_view name = type->tp_name;
  if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) {
    if (auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  }
  return std::string(name);
}

PyResult<PyRef> call_no_args(const PyRef& callable) { return checked(PyObject_CallNoArgs(callable.get())); }

PyResult<PyRef> interned(const char* text) { return checked(PyUnicode_InternFromString(text)); }
PyResult<PyRef> get_attr(const PyRef& obj, const PyRef& name) {
  return checked(PyObject_GetAttr(obj.get(), name.get()));
}

PyResult<PyRef> get_list_attr(const PyRef& obj, const PyRef& name) {
  auto value = get_attr(obj, name);
  if (!value) return value;
  if (!PyList_Check(value->get())) {
    std::string text;
    // An unreadable name becomes empty text in the message. Its error is cleared first so that
    // `type_error` raises on a clean state.
    if (!str_utf8(name.get(), text)) PyErr_Clear();
    auto err = type_error("attribute '%s' must be a list, not %.100s", text.c_str(), Py_TYPE(value->get())->tp_name);
    return fail(std::move(err.error()));
  }
  return value;
}

// None is a singleton, so identity is the whole test.
bool is_none(const PyRef& obj) noexcept { return obj.get() == Py_None; }

PyRef none() { return PyRef::borrow(Py_None); }

// The two bool singletons, each handed out with a reference of the caller's own.
PyRef new_bool(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }

PyResult<PyRef> new_str(std::string_view text) {
  return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyResult<PyRef> new_int(std::int64_t value) { return checked(PyLong_FromLongLong(value)); }

PyResult<PyRef> new_list(const std::vector<PyRef>& items) {
  // PyList_New leaves its slots null, and every one is filled before the list is returned.
  // SET_ITEM steals, hence the copy-then-release, as in `call_kwargs`.
  auto list = checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < items.size(); ++i)
    PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), PyRef(items[i]).release());
  return list;
}

PyResult<PyRef> new_float(double value) { return checked(PyFloat_FromDouble(value)); }

PyResult<PyRef> new_dict() { return checked(PyDict_New()); }

PyResult<Ok> dict_set(const PyRef& dict, std::string_view key, const PyRef& value) {
  auto k = new_str(key);
  if (!k) return fail(std::move(k.error()));
  if (PyDict_SetItem(dict.get(), k->get(), value.get()) < 0) return fail(PyError::fetch());
  return Ok{};
}

PyResult<Ok> dict_set(const PyRef& dict, const PyRef& key, const PyRef& value) {
  if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return fail(PyError::fetch());
  return Ok{};
}

PyResult<PyRef> instance_dict(const PyRef& obj) { return checked(PyObject_GenericGetDict(obj.get(), nullptr)); }

PyResult<std::string> to_string(const PyRef& obj) {
  if (!PyUnicode_Check(obj.get())) {
    auto err = type_error("expected %s, not %.100s", "str", Py_TYPE(obj.get())->tp_name);
    return fail(std::move(err.error()));
  }
  std::string out;
  // On false, `str_utf8` leaves the Python error pending for `fetch` to take.
  if (!str_utf8(obj.get(), out)) return fail(PyError::fetch());
  return out;
}

bool str_utf8(PyObject* str, std::string& out) {
  Py_ssize_t len = 0;
  // The UTF-8 buffer belongs to the str, so it is copied out.
  if (const char* data = PyUnicode_AsUTF8AndSize(str, &len)) {
    out.assign(data, static_cast<std::size_t>(len));
    return true;
  }
  // Only a lone surrogate makes a str unencodable; anything else (no memory) is a real failure.
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
  PyErr_Clear();
  const Py_ssize_t n = PyUnicode_GET_LENGTH(str);
  const int kind = PyUnicode_KIND(str);
  const void* data = PyUnicode_DATA(str);
  out.clear();
  out.reserve(static_cast<std::size_t>(n) + 8);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    util::append_utf8(out, c);
  }
  return true;
}

PyResult<std::vector<TextDict>> to_text_dicts(const PyRef& obj) {
  const char* const kNot = "'%.100s' object cannot be converted to '%s'";
  // A str is a sequence of str, so it would pass every check below as a list of nothing useful.
  if (PyUnicode_Check(obj.get()) || !PySequence_Check(obj.get()))
    return fail(std::move(type_error(kNot, Py_TYPE(obj.get())->tp_name, "Sequence").error()));
  // Gives a list or tuple that is indexed directly. Its items are borrowed and live as long as
  // `items`.
  auto items = checked(PySequence_Fast(obj.get(), "expected a sequence"));
  if (!items) return fail(std::move(items.error()));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items->get());
  std::vector<TextDict> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items->get(), i);
    if (!PyDict_Check(item)) return fail(std::move(type_error(kNot, Py_TYPE(item)->tp_name, "PyDict").error()));
    TextDict dict;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // Pairs come in the dict's insertion order, with borrowed key and value.
    while (PyDict_Next(item, &pos, &key, &value)) {
      // Both key and value are checked before either is read. The first non-str fails the whole
      // call, so no partial result is returned.
      for (PyObject* text : {key, value})
        if (!PyUnicode_Check(text))
          return fail(std::move(type_error(kNot, Py_TYPE(text)->tp_name, "PyString").error()));
      std::string k, v;
      if (!str_utf8(key, k) || !str_utf8(value, v)) return fail(PyError::fetch());
      dict.emplace_back(std::move(k), std::move(v));
    }
    out.push_back(std::move(dict));
  }
  return out;
}

PyResult<std::int64_t> to_int64(const PyRef& obj) {
  if (!PyLong_Check(obj.get())) {
    auto err = type_error("expected %s, not %.100s", "int", Py_TYPE(obj.get())->tp_name);
    return fail(std::move(err.error()));
  }
  // -1 is also a valid value, so PyErr_Occurred tells it apart from a failure. A value above 2^63
  // − 1 fails with OverflowError. PyLong_Check accepts bool, so True reads as 1.
  long long value = PyLong_AsLongLong(obj.get());
  if (value == -1 && PyErr_Occurred()) return fail(PyError::fetch());
  return static_cast<std::int64_t>(value);
}

PyResult<std::size_t> list_size(const PyRef& list) {
  if (!PyList_Check(list.get())) {
    auto err = type_error("expected %s, not %.100s", "list", Py_TYPE(list.get())->tp_name);
    return fail(std::move(err.error()));
  }
  return static_cast<std::size_t>(PyList_GET_SIZE(list.get()));
}

PyResult<PyRef> list_item(const PyRef& list, std::size_t index) {
  auto size = list_size(list);
  if (!size) return fail(std::move(size.error()));
  // `index` is unsigned, so this one comparison covers every out-of-range case.
  if (index >= *size) {
    PyErr_Format(PyExc_IndexError, "list index %zu out of range (length %zu)", index, *size);
    return fail(PyError::fetch());
  }
  // PyList_GET_ITEM returns a borrowed reference; borrow adds the caller's own.
  return PyRef::borrow(PyList_GET_ITEM(list.get(), static_cast<Py_ssize_t>(index)));
}

PyResult<Ok> list_replace_item(const PyRef& list, std::size_t index, const std::vector<PyRef>& items) {
  // The size itself goes unused here; the call only checks that `list` is a list.
  auto size = list_size(list);
  if (!size) return fail(std::move(size.error()));
  auto replacement = new_list(items);
  if (!replacement) return fail(std::move(replacement.error()));
  auto at = static_cast<Py_ssize_t>(index);
  // Replaces one element with any number of items: three items grow the list by two, and no items
  // removes the element.
  if (PyList_SetSlice(list.get(), at, at + 1, replacement->get()) < 0) return fail(PyError::fetch());
  return Ok{};
}

}  // namespace quorvel::bridge::capi

namespace quorvel::bridge {

PyError PyError::fetch() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // Called with nothing pending: a SystemError takes its place, so every PyError has a type.
  if (!type) {
    PyErr_SetString(PyExc_SystemError, "a call into Python failed without setting an exception");
    PyErr_Fetch(&type, &value, &tb);
  }
  // Normalising turns a lazily raised (type, args) pair into an instance. Attaching the traceback
  // lets the value alone carry it when it is raised again or chained.
  PyErr_NormalizeException(&type, &value, &tb);
  if (value && tb) PyException_SetTraceback(value, tb);
  using capi::PyRef;
  return PyError{PyRef::steal(type), PyRef::steal(value), PyRef::steal(tb)};
}

std::string PyError::type_name() const {
  if (!type) return {};
  // Every failure below is cleared, so `type_name` never leaves an exception pending. An empty
  // string is its only sign of trouble.
  PyObject* name = PyObject_GetAttrString(type.get(), "__name__");
  if (!name || !PyUnicode_Check(name)) {
    Py_XDECREF(name);
    PyErr_Clear();
    return {};
  }
  std::string out;
  if (!capi::str_utf8(name, out)) {
    out.clear();
    PyErr_Clear();
  }
  Py_DECREF(name);
  return out;
}

std::string PyError::display() const {
  std::string name;
  if (type) {
    // Uses __qualname__, unlike `type_name`: a nested class shows as "Outer.Inner". A missing or
    // non-str qualname falls back to "<unknown>".
    PyObject* q = PyObject_GetAttrString(type.get(), "__qualname__");
    if (q && PyUnicode_Check(q) && !capi::str_utf8(q, name)) name.clear();
    Py_XDECREF(q);
    PyErr_Clear();
  }
  if (name.empty()) name = "<unknown>";
  // str() runs Python code and may itself fail; that failure is cleared and reported in the text
  // instead.
  PyObject* text = value ? PyObject_Str(value.get()) : nullptr;
  if (!text) {
    PyErr_Clear();
    return name + ": <exception str() failed>";
  }
  std::string message;
  std::string out;
  if (!capi::str_utf8(text, message)) {
    PyErr_Clear();
    out = name + ": <exception str() failed>";
  } else {
    out = name + ": " + message;
  }
  Py_DECREF(text);
  return out;
}

bool PyError::matches(PyObject* exception) const noexcept {
  return type && PyErr_GivenExceptionMatches(type.get(), exception);
}

bool PyError::is_keyboard_interrupt() const noexcept { return matches(PyExc_KeyboardInterrupt); }

bool PyError::stems_from_keyboard_interrupt() const noexcept {
  if (is_keyboard_interrupt()) return true;
  // A few links only: a chain can loop back on itself.
  capi::PyRef current = value;
  // Each link prefers __cause__ over __context__. A RuntimeError whose cause is a
  // KeyboardInterrupt returns true at the first link. Both getters return new references, hence
  // the steals.
  for (int link = 0; link < 8 && current; ++link) {
    // A value that is not an exception instance ends the walk with false.
    if (!PyExceptionInstance_Check(current.get())) return false;
    capi::PyRef behind = capi::PyRef::steal(PyException_GetCause(current.get()));
    if (!behind) behind = capi::PyRef::steal(PyException_GetContext(current.get()));
    if (behind && PyErr_GivenExceptionMatches(behind.get(), PyExc_KeyboardInterrupt)) return true;
    current = std::move(behind);
  }
  return false;
}

void PyError::restore() const {
  // PyErr_Restore steals all three references, so copies are released into it and this PyError
  // keeps its own.
  PyErr_Restore(capi::PyRef(type).release(), capi::PyRef(value).release(), capi::PyRef(traceback).release());
}

}  // namespace quorvel::bridge
