#include "bridge/execute.h"

#include <fmt/format.h>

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

// The bridge module as sys.modules holds it now (a test may have replaced or reloaded it): the
// lookup is a dict read, where the import machinery would cost more than a short test.
py::module_ bridge_module(const char* name) {
  // The name's text object is made once per name (the callers pass literals) and kept: it is
  // looked up for every test. Only the thread holding the interpreter lock gets here.
  static std::unordered_map<const char*, PyObject*> keys;
  PyObject*& key = keys[name];
  if (!key && !(key = PyUnicode_InternFromString(name))) throw py::error_already_set();
  if (PyObject* found = PyImport_GetModule(key)) return py::reinterpret_steal<py::module_>(found);
  if (PyErr_Occurred()) throw py::error_already_set();
  return py::module_::import(name);
}

}  // namespace

PyResult<worker_result::RawOutcome> extract_outcome(py::handle outcome) {
  return guarded([&] { return read_outcome(outcome); });
}

std::optional<types::TestOutcome> run_test_with_session_obj(const types::TestItem& item,
                                                            py::handle session_object,
                                                            std::optional<std::int64_t> time_limit,
                                                            const ExecSettings& settings) {
  // Everything is fetched and built anew for each test, so that nothing one test does to these
  // objects (or to the modules they come from) reaches the next one.
  auto result = guarded([&] {
    py::object executor = bridge_module("quorvel._bridge.executor");
    py::object test_meta = bridge_module("quorvel._bridge._test_meta").attr("TestMeta");
    py::object from_wire = bridge_module("quorvel._bridge._test_kind").attr("from_wire");
    py::object kind = from_wire(item.param_id ? py::object(py::str(*item.param_id)) : py::object(py::none()));
    // Filled while no other code holds it, as a new frozenset may be.
    py::object names = py::reinterpret_steal<py::object>(PyFrozenSet_New(nullptr));
    if (!names) throw py::error_already_set();
    item.markers.for_each([&](std::string_view n) {
      if (PySet_Add(names.ptr(), py::str(n.data(), n.size()).ptr()) != 0) throw py::error_already_set();
    });
    auto text = [](std::string_view v) { return py::str(v.data(), v.size()); };
    py::object meta = test_meta(text(item.module_path()), text(item.fn_name.view()), text(item.node_id.view()),
                                kind, names);
    py::object limit = time_limit ? py::object(py::int_(*time_limit)) : py::object(py::none());
    py::dict debug_kwargs;
    if (settings.debug_mode) debug_kwargs["mode"] = py::str(*settings.debug_mode);
    debug_kwargs["show_locals"] = py::bool_(settings.show_locals);
    debug_kwargs["show_internals"] = py::bool_(settings.show_internals);
    py::object debug = bridge_module("quorvel._bridge._runners").attr("DebugContext")(**debug_kwargs);
    py::object outcome = executor.attr("run_test")(meta, session_object, limit, py::str(settings.keep_tmp),
                                                   py::arg("debug") = debug);
    return read_outcome(outcome);
  });
  if (!result) {
    // Ctrl+C ends the run; it is never an outcome of the test that was running.
    if (result.error().is_keyboard_interrupt()) return std::nullopt;
    return types::TestOutcome::error_message(
        fmt::format("{} — {}", item.node_id.view(), result.error().display()));
  }
  return std::move(result).value().into_test_outcome();
}

std::optional<types::TestOutcome> run_test_with_session_obj(const types::TestItem& item,
                                                            const FixtureSession& session,
                                                            std::optional<std::int64_t> time_limit,
                                                            const ExecSettings& settings) {
  return run_test_with_session_obj(item, py::handle(session.object()), time_limit, settings);
}

}  // namespace quorvel::bridge
