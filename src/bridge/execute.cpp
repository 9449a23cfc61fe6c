#include "bridge/execute.h"

#include <fmt/format.h>

#include <array>
#include <initializer_list>
#include <string_view>
#include <unordered_map>

#include "bridge/raw_frame.h"
#include "bridge/session_object.h"

namespace quorvel::bridge {
namespace {

std::uint64_t to_line(py::handle h) { return to_unsigned(h, UINT64_MAX); }

std::vector<std::uint64_t> to_line_list(py::handle seq) {
  std::vector<std::uint64_t> out;
  std::size_t n = 0;
  for_each_in_sequence(
      seq,
      [&](py::handle v) {
        if (out.capacity() < n) out.reserve(n);
        out.push_back(to_line(v));
      },
      &n);
  return out;
}

std::vector<types::Frame> to_frames(py::handle seq) {
  std::vector<types::Frame> out;
  for_each_in_sequence(seq, [&](py::handle f) {
    auto frame = read_raw_frame(f);
    if (!frame) {
      frame.error().restore();
      throw py::error_already_set();
    }
    out.push_back(worker_result::into_frame(std::move(frame).value()));
  });
  return out;
}

std::vector<types::FieldDiff> to_field_diffs(py::handle seq) {
  std::vector<types::FieldDiff> out;
  for_each_in_sequence(seq, [&](py::handle d) {
    auto t = to_text_tuple(d, 3);
    out.push_back(types::FieldDiff{std::move(t[0]), std::move(t[1]), std::move(t[2])});
  });
  return out;
}

// The attribute, module and keyword names of the per-test calls, made once and interned: an
// interned name is found by identity in every dict it is looked up in, where a text made anew
// for each read would be hashed and compared each time. Only the thread holding the interpreter
// lock gets here; the names live as long as the process.
struct Names {
  PyObject* status;
  PyObject* message;
  PyObject* file;
  PyObject* lineno;
  PyObject* source_line;
  PyObject* left;
  PyObject* right;
  PyObject* op;
  PyObject* frames;
  PyObject* field_diffs;
  PyObject* no_message_lines;
  PyObject* strict;
  PyObject* executor_module;
  PyObject* meta_module;
  PyObject* kind_module;
  PyObject* runners_module;
  PyObject* run_test;
  PyObject* test_meta;
  PyObject* from_wire;
  PyObject* debug_context;
  // Keyword names of the calls: DebugContext(show_locals=, show_internals=), the same with
  // mode= first, and run_test(..., debug=).
  PyObject* debug_flags_kw;
  PyObject* debug_mode_kw;
  PyObject* debug_kw;
};

PyObject* kwnames(std::initializer_list<PyObject*> names) {
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
  if (!t) throw py::error_already_set();
  Py_ssize_t i = 0;
  for (PyObject* n : names) {
    Py_INCREF(n);
    PyTuple_SET_ITEM(t, i++, n);
  }
  return t;
}

const Names& names() {
  static const Names n = [] {
    Names m{};
    m.status = interned_name("status");
    m.message = interned_name("message");
    m.file = interned_name("file");
    m.lineno = interned_name("lineno");
    m.source_line = interned_name("source_line");
    m.left = interned_name("left");
    m.right = interned_name("right");
    m.op = interned_name("op");
    m.frames = interned_name("frames");
    m.field_diffs = interned_name("field_diffs");
    m.no_message_lines = interned_name("no_message_lines");
    m.strict = interned_name("strict");
    m.executor_module = interned_name("quorvel._bridge.executor");
    m.meta_module = interned_name("quorvel._bridge._test_meta");
    m.kind_module = interned_name("quorvel._bridge._test_kind");
    m.runners_module = interned_name("quorvel._bridge._runners");
    m.run_test = interned_name("run_test");
    m.test_meta = interned_name("TestMeta");
    m.from_wire = interned_name("from_wire");
    m.debug_context = interned_name("DebugContext");
    PyObject* mode = interned_name("mode");
    PyObject* show_locals = interned_name("show_locals");
    PyObject* show_internals = interned_name("show_internals");
    m.debug_flags_kw = kwnames({show_locals, show_internals});
    m.debug_mode_kw = kwnames({mode, show_locals, show_internals});
    m.debug_kw = kwnames({interned_name("debug")});
    return m;
  }();
  return n;
}

py::object steal_or_throw(PyObject* obj) {
  if (!obj) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(obj);
}

py::object get(py::handle o, PyObject* name) { return steal_or_throw(PyObject_GetAttr(o.ptr(), name)); }

worker_result::RawOutcome read_outcome(py::handle o) {
  namespace raw = worker_result::raw;
  using raw::Passed, raw::Failed, raw::Skipped, raw::Warned, raw::XFailed, raw::XPassed, raw::Timeout;
  const Names& n = names();
  std::string status = to_text(get(o, n.status));
  auto text = [&](PyObject* name) { return to_text(get(o, name)); };
  if (status == "passed") return {Passed{to_line_list(get(o, n.no_message_lines))}};
  if (status == "failed") {
    Failed f;
    f.message = text(n.message);
    f.file = text(n.file);
    f.lineno = to_line(get(o, n.lineno));
    f.source_line = text(n.source_line);
    f.left = text(n.left);
    f.right = text(n.right);
    f.op = text(n.op);
    f.frames = to_frames(get(o, n.frames));
    f.field_diffs = to_field_diffs(get(o, n.field_diffs));
    return {std::move(f)};
  }
  if (status == "skipped") return {Skipped{text(n.message)}};
  if (status == "warned") {
    Warned w;
    w.message = text(n.message);
    w.no_message_lines = to_line_list(get(o, n.no_message_lines));
    return {std::move(w)};
  }
  if (status == "xfailed") return {XFailed{text(n.message)}};
  if (status == "xpassed") return {XPassed{to_bool(get(o, n.strict))}};
  if (status == "timeout") return {Timeout{text(n.message)}};
  // Every other status, "error" included, is read as an error.
  raw::Error e;
  e.message = text(n.message);
  e.file = text(n.file);
  e.lineno = to_line(get(o, n.lineno));
  e.source_line = text(n.source_line);
  e.frames = to_frames(get(o, n.frames));
  return {std::move(e)};
}

// The bridge module as sys.modules holds it now (a test may have replaced or reloaded it): a
// plain read of the interpreter's module dict, where the import machinery (which also checks
// whether the module is still being imported) would cost more than a short test.
py::object bridge_module(PyObject* key) {
  PyObject* found = PyDict_GetItemWithError(PyImport_GetModuleDict(), key);
  if (found) return py::reinterpret_borrow<py::object>(found);
  if (PyErr_Occurred()) throw py::error_already_set();
  return steal_or_throw(PyImport_Import(key));
}

py::object new_text(std::string_view v) {
  return steal_or_throw(PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size())));
}

// One text object kept while the same text keeps coming: the module path of consecutive tests,
// the function name of consecutive cases of one parametrised test, the run's keep_tmp and debug
// mode. A str is immutable, so handing the same one to every test changes nothing the test can
// see, and its hash is computed once. Callers pass the object on as a call argument at once:
// the callee holds its own reference from then on.
class TextReuse {
 public:
  py::handle get(std::string_view v) {
    if (!obj_ || v != text_) {
      PyObject* made = PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
      if (!made) throw py::error_already_set();
      text_.assign(v);
      Py_XSETREF(obj_, made);
    }
    return obj_;
  }

 private:
  std::string text_;
  // Never released: the holder is static and may outlive the interpreter.
  PyObject* obj_ = nullptr;
};

// Marker names come from a small fixed set per run; each name's str is made once.
py::handle marker_name(std::string_view name) {
  static std::unordered_map<std::string, PyObject*> made;
  auto it = made.find(std::string(name));
  if (it != made.end()) return it->second;
  PyObject* s = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  if (!s) throw py::error_already_set();
  PyUnicode_InternInPlace(&s);
  made.emplace(std::string(name), s);
  return s;
}

py::object marker_names(const types::MarkerSet& markers) {
  // A frozenset is immutable: every test without markers gets the same empty one.
  static PyObject* const empty = [] {
    PyObject* set = PyFrozenSet_New(nullptr);
    if (!set) PyErr_Clear();  // then each test makes its own
    return set;
  }();
  if (markers.empty() && empty) return py::reinterpret_borrow<py::object>(empty);
  // Filled while no other code holds it, as a new frozenset may be.
  py::object set = steal_or_throw(PyFrozenSet_New(nullptr));
  markers.for_each([&](std::string_view n) {
    if (PySet_Add(set.ptr(), marker_name(n).ptr()) != 0) throw py::error_already_set();
  });
  return set;
}

// callable(*args) through vectorcall, with `kw` naming the last arguments as keywords. `args`
// keeps one free slot in front, so that a bound method can be called without a copy.
template <std::size_t N>
py::object vcall(py::handle callable, std::array<PyObject*, N>& args, std::size_t positional, PyObject* kw) {
  return steal_or_throw(
      PyObject_Vectorcall(callable.ptr(), args.data() + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kw));
}

}  // namespace

std::optional<types::TestOutcome> run_test_with_session_obj(const types::TestItem& item, py::handle session_object,
                                                            std::optional<std::int64_t> time_limit,
                                                            const ExecSettings& settings) {
  // Everything is fetched and built anew for each test, so that nothing one test does to these
  // objects (or to the modules they come from) reaches the next one. Only immutable text is
  // kept from one test to the next.
  static TextReuse module_text, fn_text, keep_tmp_text, mode_text;
  auto result = guarded([&] {
    const Names& n = names();
    py::object executor = bridge_module(n.executor_module);
    py::object test_meta = get(bridge_module(n.meta_module), n.test_meta);
    py::object from_wire = get(bridge_module(n.kind_module), n.from_wire);
    py::object param = item.param_id ? new_text(*item.param_id) : py::object(py::none());
    std::array<PyObject*, 2> kind_args{nullptr, param.ptr()};
    py::object kind = vcall(from_wire, kind_args, 1, nullptr);
    py::object markers = marker_names(item.markers);
    py::handle module_path = module_text.get(item.module_path());
    py::handle fn_name = fn_text.get(item.fn_name.view());
    py::object node_id = new_text(item.node_id.view());
    std::array<PyObject*, 6> meta_args{nullptr,       module_path.ptr(), fn_name.ptr(),
                                       node_id.ptr(), kind.ptr(),        markers.ptr()};
    py::object meta = vcall(test_meta, meta_args, 5, nullptr);
    py::object limit = time_limit ? steal_or_throw(PyLong_FromLongLong(*time_limit)) : py::object(py::none());
    py::object debug_context = get(bridge_module(n.runners_module), n.debug_context);
    PyObject* show_locals = settings.show_locals ? Py_True : Py_False;
    PyObject* show_internals = settings.show_internals ? Py_True : Py_False;
    py::object debug;
    if (settings.debug_mode) {
      std::array<PyObject*, 4> debug_args{nullptr, mode_text.get(*settings.debug_mode).ptr(), show_locals,
                                          show_internals};
      debug = vcall(debug_context, debug_args, 0, n.debug_mode_kw);
    } else {
      std::array<PyObject*, 3> debug_args{nullptr, show_locals, show_internals};
      debug = vcall(debug_context, debug_args, 0, n.debug_flags_kw);
    }
    py::object run_test = get(executor, n.run_test);
    std::array<PyObject*, 6> run_args{
        nullptr,    meta.ptr(), session_object.ptr(), limit.ptr(), keep_tmp_text.get(settings.keep_tmp).ptr(),
        debug.ptr()};
    py::object outcome = vcall(run_test, run_args, 4, n.debug_kw);
    return read_outcome(outcome);
  });
  if (!result) {
    // Ctrl+C ends the run; it is never an outcome of the test that was running.
    if (result.error().is_keyboard_interrupt()) return std::nullopt;
    return types::TestOutcome::error_message(fmt::format("{} — {}", item.node_id.view(), result.error().display()));
  }
  return std::move(result).value().into_test_outcome();
}

std::optional<types::TestOutcome> run_test_with_session_obj(const types::TestItem& item, const FixtureSession& session,
                                                            std::optional<std::int64_t> time_limit,
                                                            const ExecSettings& settings) {
  return run_test_with_session_obj(item, py::handle(session.object()), time_limit, settings);
}

}  // namespace quorvel::bridge
