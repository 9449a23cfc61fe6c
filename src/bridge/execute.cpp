#include "bridge/execute.h"

#include <fmt/format.h>

#include "bridge/raw_frame.h"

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
    if (!frame) throw std::move(frame).error();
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

worker_result::RawOutcome read_outcome(py::handle o) {
  namespace raw = worker_result::raw;
  using raw::Passed, raw::Failed, raw::Skipped, raw::Warned, raw::XFailed, raw::XPassed, raw::Timeout;
  std::string status = to_text(o.attr("status"));
  auto text = [&](const char* name) { return to_text(o.attr(name)); };
  if (status == "passed") return {Passed{to_line_list(o.attr("no_message_lines"))}};
  if (status == "failed") {
    Failed f;
    f.message = text("message");
    f.file = text("file");
    f.lineno = to_line(o.attr("lineno"));
    f.source_line = text("source_line");
    f.left = text("left");
    f.right = text("right");
    f.op = text("op");
    f.frames = to_frames(o.attr("frames"));
    f.field_diffs = to_field_diffs(o.attr("field_diffs"));
    return {std::move(f)};
  }
  if (status == "skipped") return {Skipped{text("message")}};
  if (status == "warned") {
    Warned w;
    w.message = text("message");
    w.no_message_lines = to_line_list(o.attr("no_message_lines"));
    return {std::move(w)};
  }
  if (status == "xfailed") return {XFailed{text("message")}};
  if (status == "xpassed") return {XPassed{to_bool(o.attr("strict"))}};
  if (status == "timeout") return {Timeout{text("message")}};
  // Every other status, "error" included, is read as an error.
  raw::Error e;
  e.message = text("message");
  e.file = text("file");
  e.lineno = to_line(o.attr("lineno"));
  e.source_line = text("source_line");
  e.frames = to_frames(o.attr("frames"));
  return {std::move(e)};
}

// The bridge module, from sys.modules once it is loaded: the import machinery costs more on every
// test than the lookup, and a short test takes only a few microseconds.
py::module_ bridge_module(const char* name) {
  if (PyObject* found = PyImport_GetModule(py::str(name).ptr()))
    return py::reinterpret_steal<py::module_>(found);
  if (PyErr_Occurred()) throw py::error_already_set();
  return py::module_::import(name);
}

}  // namespace

PyResult<worker_result::RawOutcome> extract_outcome(py::handle outcome) {
  return guarded([&] { return read_outcome(outcome); });
}

// Made once per run: a short test takes a few microseconds, and fetching these per test cost
// about as much as running it.
struct RunObjects {
  // The settings these were made for.
  std::optional<std::string> debug_mode;
  std::string keep_tmp;
  bool show_locals = false;
  bool show_internals = false;

  py::object run_test, test_meta, from_wire, debug_ctx, keep_tmp_text, no_markers;

  bool made_for(const ExecSettings& s) const {
    return debug_mode == s.debug_mode && keep_tmp == s.keep_tmp && show_locals == s.show_locals &&
           show_internals == s.show_internals;
  }

  ~RunObjects() {
    // The settings may outlive the interpreter; its objects are then gone already.
    if (!Py_IsInitialized()) {
      for (py::object* o : {&run_test, &test_meta, &from_wire, &debug_ctx, &keep_tmp_text, &no_markers})
        o->release();
      return;
    }
    PyGILState_STATE gil = PyGILState_Ensure();
    for (py::object* o : {&run_test, &test_meta, &from_wire, &debug_ctx, &keep_tmp_text, &no_markers})
      *o = py::object();
    PyGILState_Release(gil);
  }
};

namespace {

const RunObjects& run_objects(const ExecSettings& settings) {
  if (settings.run_objects && settings.run_objects->made_for(settings)) return *settings.run_objects;
  auto made = std::make_shared<RunObjects>();
  made->debug_mode = settings.debug_mode;
  made->keep_tmp = settings.keep_tmp;
  made->show_locals = settings.show_locals;
  made->show_internals = settings.show_internals;
  made->run_test = bridge_module("quorvel._bridge.executor").attr("run_test");
  made->test_meta = bridge_module("quorvel._bridge._test_meta").attr("TestMeta");
  made->from_wire = bridge_module("quorvel._bridge._test_kind").attr("from_wire");
  py::dict kwargs;
  if (settings.debug_mode) kwargs["mode"] = py::str(*settings.debug_mode);
  kwargs["show_locals"] = py::bool_(settings.show_locals);
  kwargs["show_internals"] = py::bool_(settings.show_internals);
  made->debug_ctx = bridge_module("quorvel._bridge._runners").attr("DebugContext")(**kwargs);
  made->keep_tmp_text = py::str(settings.keep_tmp);
  made->no_markers = py::frozenset(py::set());
  settings.run_objects = std::move(made);
  return *settings.run_objects;
}

}  // namespace

std::optional<types::TestOutcome> run_test_with_session_obj(const types::TestItem& item,
                                                            py::handle session_object,
                                                            std::optional<std::int64_t> time_limit,
                                                            const ExecSettings& settings) {
  auto result = guarded([&] {
    const RunObjects& run = run_objects(settings);
    py::object kind = run.from_wire(item.param_id ? py::object(py::str(*item.param_id)) : py::object(py::none()));
    // Most tests carry no marker: they share one empty set.
    py::object markers = run.no_markers;
    if (!item.markers.empty()) {
      py::set names;
      item.markers.for_each([&](std::string_view n) { names.add(py::str(n.data(), n.size())); });
      markers = py::frozenset(names);
    }
    py::object meta = run.test_meta(py::str(std::string(item.module_path())), py::str(item.fn_name.str()),
                                    py::str(item.node_id.str()), kind, markers);
    py::object limit = time_limit ? py::object(py::int_(*time_limit)) : py::object(py::none());
    py::object outcome = run.run_test(meta, session_object, limit, run.keep_tmp_text,
                                      py::arg("debug") = run.debug_ctx);
    return read_outcome(outcome);
  });
  if (!result) {
    // Ctrl+C ends the run; it is never an outcome of the test that was running.
    if (result.error().type && PyErr_GivenExceptionMatches(result.error().type.ptr(), PyExc_KeyboardInterrupt))
      return std::nullopt;
    return types::TestOutcome::error_message(
        fmt::format("{} — {}", item.node_id.view(), result.error().display()));
  }
  return std::move(result).value().into_test_outcome();
}

}  // namespace quorvel::bridge
