#pragma once
// Owned references to Python objects and the one error type of every call into Python, without
// the pybind11 headers: code outside the bridge holds Python objects and errors only through
// these. Below them, the raw object-protocol calls of the assertion rewriter, which walks the
// host's syntax tree node by node on every import of a test module.
// Every function here must be called with the interpreter lock held.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

typedef struct _object PyObject;

namespace quorvel::bridge::capi {

/// A strong reference: released when the handle goes.
class PyRef {
 public:
  PyRef() noexcept = default;
  /// Takes over a new reference (null stays empty).
  static PyRef steal(PyObject* obj) noexcept;
  /// Adds a reference of its own to a borrowed one.
  static PyRef borrow(PyObject* obj) noexcept;
  PyRef(const PyRef& other) noexcept;
  PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PyRef& operator=(PyRef other) noexcept {
    std::swap(obj_, other.obj_);
    return *this;
  }
  ~PyRef();

  PyObject* get() const noexcept { return obj_; }
  /// Hands the reference over to the caller.
  PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
  explicit operator bool() const noexcept { return obj_ != nullptr; }

 private:
  PyObject* obj_ = nullptr;
};

/// A strong reference for an owner that may be destroyed where the interpreter lock is not
/// known to be held: the release takes the lock.
class LockedRef {
 public:
  LockedRef() noexcept = default;
  explicit LockedRef(PyRef ref) noexcept : obj_(ref.release()) {}
  LockedRef(const LockedRef&) = delete;
  LockedRef& operator=(const LockedRef&) = delete;
  LockedRef(LockedRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  LockedRef& operator=(LockedRef&& other) noexcept;
  ~LockedRef();

  /// A reference of its own to the object; call with the lock held.
  PyRef ref() const noexcept { return PyRef::borrow(obj_); }
  explicit operator bool() const noexcept { return obj_ != nullptr; }

 private:
  void reset() noexcept;
  PyObject* obj_ = nullptr;
};

}  // namespace quorvel::bridge::capi

namespace quorvel::bridge {

/// A Python exception taken out of the interpreter, owned until raised again or dropped.
struct PyError {
  capi::PyRef type;
  capi::PyRef value;
  capi::PyRef traceback;

  /// Takes the pending exception, normalised (a SystemError when none is pending).
  static PyError fetch();
  /// "{qualified type name}: {str(value)}", or "...: <exception str() failed>".
  std::string display() const;
  /// The `__name__` of the exception type, empty when unreadable.
  std::string type_name() const;
  /// Whether the exception is an instance of `exception` (a class or a tuple of classes).
  bool matches(PyObject* exception) const noexcept;
  /// Whether it is a KeyboardInterrupt (Ctrl+C): the run stops, nothing reports it as a failure.
  bool is_keyboard_interrupt() const noexcept;
  /// Whether it is a KeyboardInterrupt or one stands behind it (as its cause or the exception
  /// being handled when it was raised): Python 3.11 reports one raised while a class body's
  /// `__set_name__` runs as a RuntimeError, so Ctrl+C during an import can arrive as that.
  bool stems_from_keyboard_interrupt() const noexcept;
  /// Makes this the pending exception again.
  void restore() const;
};

template <typename T>
using PyResult = Result<T, PyError>;

}  // namespace quorvel::bridge

namespace quorvel::bridge::capi {

using Kwargs = std::vector<std::pair<const char*, PyRef>>;

/// import name
PyResult<PyRef> import_module(const char* name);
/// obj.name
PyResult<PyRef> get_attr(const PyRef& obj, const char* name);
/// obj.name as a list (a subclass of list is accepted); TypeError otherwise.
PyResult<PyRef> get_list_attr(const PyRef& obj, const char* name);
/// obj.name, the name given as a str
PyResult<PyRef> get_attr(const PyRef& obj, const PyRef& name);
/// obj.name as a list, the name given as a str; TypeError otherwise.
PyResult<PyRef> get_list_attr(const PyRef& obj, const PyRef& name);
/// callable(*args, **kwargs)
PyResult<PyRef> call_kwargs(const PyRef& callable, const Kwargs& kwargs, const std::vector<PyRef>& args = {});
/// obj.name(*args)
PyResult<PyRef> call_method(const PyRef& obj, const char* name, const std::vector<PyRef>& args);
/// type(obj).__name__
PyResult<std::string> class_name(const PyRef& obj);
/// callable()
PyResult<PyRef> call_no_args(const PyRef& callable);
/// The interned str of `text`: attribute names made once and looked up by identity.
PyResult<PyRef> interned(const char* text);

bool is_none(const PyRef& obj) noexcept;
PyRef none();
/// True or False.
PyRef new_bool(bool value);

PyResult<PyRef> new_str(std::string_view text);
PyResult<PyRef> new_int(std::int64_t value);
PyResult<PyRef> new_float(double value);
/// A new list holding the items.
PyResult<PyRef> new_list(const std::vector<PyRef>& items);
PyResult<PyRef> new_dict();
/// dict[key] = value
PyResult<Ok> dict_set(const PyRef& dict, std::string_view key, const PyRef& value);
PyResult<Ok> dict_set(const PyRef& dict, const PyRef& key, const PyRef& value);
/// The instance's own attribute dict (made when it has none yet), for objects whose class
/// defines no data descriptor for the names set in it.
PyResult<PyRef> instance_dict(const PyRef& obj);

/// A str's UTF-8 text; TypeError for anything else.
PyResult<std::string> to_string(const PyRef& obj);

/// The text of a str (the caller checked that it is one) as UTF-8, with every lone surrogate
/// written as U+FFFD. A str may hold those (os.fsdecode makes them of a file name that is not
/// UTF-8); the core reads every text from Python this way, so such text is shown, never refused.
/// False, with the Python error pending, only when the str cannot be read at all.
bool str_utf8(PyObject* str, std::string& out);
/// One dict of str to str, as its (key, value) pairs in the dict's order.
using TextDict = std::vector<std::pair<std::string, std::string>>;
/// A sequence, but not a str, of dicts whose keys and values are all str; TypeError otherwise.
PyResult<std::vector<TextDict>> to_text_dicts(const PyRef& obj);
/// An int as a signed 64-bit value; TypeError or OverflowError otherwise.
PyResult<std::int64_t> to_int64(const PyRef& obj);

/// The number of items of a list; TypeError when it is not a list.
PyResult<std::size_t> list_size(const PyRef& list);
/// The list's item at index, as an owned reference; IndexError when out of range.
PyResult<PyRef> list_item(const PyRef& list, std::size_t index);
/// list[index:index + 1] = items; TypeError when it is not a list.
PyResult<Ok> list_replace_item(const PyRef& list, std::size_t index, const std::vector<PyRef>& items);

}  // namespace quorvel::bridge::capi
