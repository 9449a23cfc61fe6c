#include "bridge/execute.h"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <initializer_list>
#include <string_view>
#include <unordered_map>

#include "bridge/python_names.h"
#include "bridge/raw_frame.h"
#include "bridge/session_object.h"
#include "util/exact_roads.h"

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
  PyObject* run_tests;
  PyObject* own_run_test;
  PyObject* test_meta;
  PyObject* from_wire;
  PyObject* debug_context;
  PyObject* derived_limit;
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
    m.executor_module = interned_name(python_names::executor::kModule);
    m.meta_module = interned_name(python_names::test_meta::kModule);
    m.kind_module = interned_name(python_names::test_kind::kModule);
    m.runners_module = interned_name(python_names::runners::kModule);
    m.run_test = interned_name(python_names::executor::kRunTest);
    m.run_tests = interned_name(python_names::executor::kRunTests);
    m.own_run_test = interned_name(python_names::executor::kOwnRunTest);
    m.test_meta = interned_name(python_names::test_meta::kTestMeta);
    m.from_wire = interned_name(python_names::test_kind::kFromWire);
    m.debug_context = interned_name(python_names::runners::kDebugContext);
    m.derived_limit = interned_name(python_names::runners::kDerivedLimit);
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

// Notes, importing them once, the modules the tests' calls below look up by name: before the
// first test, while no test can have taken them out of sys.modules or narrowed sys.path.
void keep_own_modules() {
  static const bool kept = [] {
    for (const char* name :
         {python_names::executor::kModule, python_names::test_meta::kModule, python_names::test_kind::kModule,
          python_names::runners::kModule, python_names::collect::kModule})
      (void)own_module(name);
    return true;
  }();
  (void)kept;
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

TextReuse& keep_tmp_text() {
  static TextReuse text;
  return text;
}

// The time limit as Python gets it: an int of seconds (a DerivedLimit, which is one, when the
// limit came from the timing cache), or None.
py::object limit_object(std::optional<std::int64_t> timeout_secs, const ExecSettings& settings) {
  if (!timeout_secs) return py::object(py::none());
  py::object secs = steal_or_throw(PyLong_FromLongLong(*timeout_secs));
  if (!settings.derived_limit) return secs;
  const Names& n = names();
  py::object make = get(own_module(n.runners_module), n.derived_limit);
  std::array<PyObject*, 2> args{nullptr, secs.ptr()};
  return vcall(make, args, 1, nullptr);
}

// DebugContext(mode=, show_locals=, show_internals=) of the run's settings, mode only under `debug`.
py::object debug_context(const ExecSettings& settings) {
  static TextReuse mode_text;
  const Names& n = names();
  py::object make = get(own_module(n.runners_module), n.debug_context);
  PyObject* show_locals = settings.show_locals ? Py_True : Py_False;
  PyObject* show_internals = settings.show_internals ? Py_True : Py_False;
  if (settings.debug_mode) {
    std::array<PyObject*, 4> args{nullptr, mode_text.get(*settings.debug_mode).ptr(), show_locals, show_internals};
    return vcall(make, args, 0, n.debug_mode_kw);
  }
  std::array<PyObject*, 3> args{nullptr, show_locals, show_internals};
  return vcall(make, args, 0, n.debug_flags_kw);
}

// The error outcome of a test whose call failed in Python: its node id and the error.
types::TestOutcome call_error(const types::TestItem& item, const PyError& error) {
  return types::TestOutcome::error_message(fmt::format("{} — {}", item.node_id.view(), error.display()));
}

// The batch whose tests are running: its items, the one in flight and where outcomes go. The
// Python half reaches it through one callable that lives for the process, so a reference a test
// keeps to that callable can never reach a batch that has ended. A batch run from inside a test
// (the runner run within a test) stands in front of the outer one until it ends.
struct ActiveBatch {
  std::span<const types::TestItemPtr> items;
  std::size_t in_flight = 0;
  TestSink* sink = nullptr;
  bool stopped = false;
  // What the sink threw: it must not unwind through the interpreter, so it is kept until the
  // Python call has returned and thrown again from there.
  std::exception_ptr failure;
};

ActiveBatch* active_batch = nullptr;

PyObject* batch_completed(PyObject* /*self*/, PyObject* outcome_object) {
  ActiveBatch* batch = active_batch;
  if (!batch || batch->stopped || batch->in_flight >= batch->items.size()) {
    PyErr_SetString(PyExc_RuntimeError, "no test of a batch is in flight");
    return nullptr;
  }
  try {
    const types::TestItem& item = *batch->items[batch->in_flight];
    // A passed test may come as the list or tuple of its lines with a bare assert alone.
    auto read = guarded([&]() -> worker_result::RawOutcome {
      if (PyList_Check(outcome_object) || PyTuple_Check(outcome_object))
        return {worker_result::raw::Passed{to_line_list(py::handle(outcome_object))}};
      return read_outcome(py::handle(outcome_object));
    });
    if (!read && read.error().is_keyboard_interrupt()) {
      // Ctrl+C while the outcome was read: the test gets none, as on the road of one test.
      read.error().restore();
      return nullptr;
    }
    types::TestOutcome outcome = read ? std::move(read).value().into_test_outcome() : call_error(item, read.error());
    ++batch->in_flight;
    bool more = batch->sink->completed(std::move(outcome));
    if (!more) batch->stopped = true;
    return Py_NewRef(more ? Py_True : Py_False);
  } catch (...) {
    batch->failure = std::current_exception();
    batch->stopped = true;
    PyErr_SetString(PyExc_SystemError, "the runner failed between two tests");
    return nullptr;
  }
}

py::handle batch_callback() {
  static PyMethodDef def{"completed", batch_completed, METH_O, nullptr};
  // Made once, never released: it may be called (and refused) after any batch has ended.
  static PyObject* const callable = [] {
    PyObject* f = PyCFunction_New(&def, nullptr);
    if (!f) throw py::error_already_set();
    return f;
  }();
  return callable;
}

// The run_tests of the executor that sys.modules holds now, when its run_test is the executor's
// own function (so that no one could tell the batch from one call per test); none otherwise. A
// read that fails says none: the test's own call reads again and reports the failure.
py::object batch_runner() {
  if (util::exact_roads()) return {};  // the test suite's switch: one call per test
  const Names& n = names();
  py::object executor = own_module(n.executor_module);
  auto read = [&](PyObject* name) {
    PyObject* found = PyObject_GetAttr(executor.ptr(), name);
    if (found) return py::reinterpret_steal<py::object>(found);
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
  };
  py::object run_test = read(n.run_test);
  if (!run_test) return {};
  py::object own = read(n.own_run_test);
  if (!own || !run_test.is(own)) return {};
  return read(n.run_tests);
}

// One call of run_tests for `items`: `done` counts the outcomes handed to the sink, `stopped`
// tells whether the sink stopped the batch.
BatchEnd run_batch(std::span<const types::TestItemPtr> items, const FixtureSession& session,
                   const py::object& run_tests, std::optional<std::int64_t> timeout_secs, const ExecSettings& settings,
                   TestSink& sink, std::size_t& done, bool& stopped) {
  static TextReuse module_text;
  BatchEnd end;
  ActiveBatch batch;
  batch.items = items;
  batch.sink = &sink;
  struct Restore {
    ActiveBatch* outer;
    ~Restore() { active_batch = outer; }
  } restore{std::exchange(active_batch, &batch)};
  auto result = guarded([&] {
    const Names& n = names();
    const auto size = static_cast<Py_ssize_t>(items.size());
    py::object fn_names = steal_or_throw(PyList_New(size));
    py::object node_ids = steal_or_throw(PyList_New(size));
    bool any_param = false;
    for (const auto& item : items) any_param = any_param || item->param_id.has_value();
    py::object param_ids = any_param ? steal_or_throw(PyList_New(size)) : py::object(py::none());
    // Consecutive cases of one parametrised test share their function name's text.
    PyObject* last_fn = nullptr;
    for (Py_ssize_t i = 0; i < size; ++i) {
      const types::TestItem& item = *items[static_cast<std::size_t>(i)];
      std::string_view fn = item.fn_name.view();
      PyObject* fn_obj = last_fn && fn == items[static_cast<std::size_t>(i - 1)]->fn_name.view()
                             ? Py_NewRef(last_fn)
                             : new_text(fn).release().ptr();
      PyList_SET_ITEM(fn_names.ptr(), i, fn_obj);
      last_fn = fn_obj;
      PyList_SET_ITEM(node_ids.ptr(), i, new_text(item.node_id.view()).release().ptr());
      if (any_param)
        PyList_SET_ITEM(param_ids.ptr(), i,
                        item.param_id ? new_text(*item.param_id).release().ptr() : Py_NewRef(Py_None));
    }
    py::object limit = limit_object(timeout_secs, settings);
    py::object debug = debug_context(settings);
    std::array<PyObject*, 10> args{nullptr,
                                   session.object(),
                                   module_text.get(items.front()->module_path()).ptr(),
                                   fn_names.ptr(),
                                   param_ids.ptr(),
                                   node_ids.ptr(),
                                   limit.ptr(),
                                   keep_tmp_text().get(settings.keep_tmp).ptr(),
                                   batch_callback().ptr(),
                                   debug.ptr()};
    vcall(run_tests, args, 8, n.debug_kw);
    return Ok{};
  });
  done = batch.in_flight;
  stopped = batch.stopped;
  // The SystemError that carried the sink's failure out of Python is dropped with `result`.
  if (batch.failure) std::rethrow_exception(batch.failure);
  if (result) return end;
  if (result.error().is_keyboard_interrupt()) {
    end.interrupted = true;
  } else if (!batch.stopped && batch.in_flight < items.size()) {
    end.error = call_error(*items[batch.in_flight], result.error());
  }
  return end;
}

}  // namespace

std::optional<types::TestOutcome> run_test_with_session_obj(const types::TestItem& item, py::handle session_object,
                                                            std::optional<std::int64_t> timeout_secs,
                                                            const ExecSettings& settings) {
  // Everything is fetched and built anew for each test, so that nothing one test does to these
  // objects (or to the modules they come from) reaches the next one. Only immutable text is
  // kept from one test to the next.
  static TextReuse module_text, fn_text;
  auto result = guarded([&] {
    keep_own_modules();
    const Names& n = names();
    py::object executor = own_module(n.executor_module);
    py::object test_meta = get(own_module(n.meta_module), n.test_meta);
    py::object from_wire = get(own_module(n.kind_module), n.from_wire);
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
    py::object limit = limit_object(timeout_secs, settings);
    py::object debug = debug_context(settings);
    py::object run_test = get(executor, n.run_test);
    std::array<PyObject*, 6> run_args{
        nullptr,    meta.ptr(), session_object.ptr(), limit.ptr(), keep_tmp_text().get(settings.keep_tmp).ptr(),
        debug.ptr()};
    py::object outcome = vcall(run_test, run_args, 4, n.debug_kw);
    return read_outcome(outcome);
  });
  if (!result) {
    // Ctrl+C ends the run; it is never an outcome of the test that was running.
    if (result.error().is_keyboard_interrupt()) return std::nullopt;
    return call_error(item, result.error());
  }
  return std::move(result).value().into_test_outcome();
}

std::optional<types::TestOutcome> run_test_with_session_obj(const types::TestItem& item, const FixtureSession& session,
                                                            std::optional<std::int64_t> timeout_secs,
                                                            const ExecSettings& settings) {
  return run_test_with_session_obj(item, py::handle(session.object()), timeout_secs, settings);
}

BatchEnd run_tests_with_session_obj(std::span<const types::TestItemPtr> items, const FixtureSession& session,
                                    std::optional<std::int64_t> timeout_secs, const ExecSettings& settings,
                                    TestSink& sink) {
  BatchEnd end;
  // Before each test, as the one-test road reads run_test for each: the batch runs while the
  // executor's run_test is its own; otherwise the next test takes the one-test road, and the
  // batch may take over again after it.
  bool alone = false;
  while (!items.empty()) {
    auto runner = alone ? PyResult<py::object>(py::object()) : guarded([] {
      keep_own_modules();
      return batch_runner();
    });
    alone = false;
    if (!runner) {
      if (runner.error().is_keyboard_interrupt()) end.interrupted = true;
      else end.error = call_error(*items.front(), runner.error());
      return end;
    }
    if (!*runner) {
      std::optional<types::TestOutcome> outcome =
          run_test_with_session_obj(*items.front(), session, timeout_secs, settings);
      if (!outcome) {
        end.interrupted = true;
        return end;
      }
      items = items.subspan(1);
      if (!sink.completed(std::move(*outcome))) return end;
      continue;
    }
    std::size_t done = 0;
    bool stopped = false;
    end = run_batch(items, session, *runner, timeout_secs, settings, sink, done, stopped);
    if (end.interrupted || end.error || stopped || done >= items.size()) return end;
    // The batch ended before a test because the executor changed: that test, and any after it,
    // go on as the executor now is. One that ended before its first test never runs it itself.
    alone = done == 0;
    items = items.subspan(done);
  }
  return end;
}

}  // namespace quorvel::bridge
