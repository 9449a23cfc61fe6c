#include "bridge/inspect_load.h"

#include "bridge/py.h"
#include "bridge/session.h"

namespace quorvel::bridge {
namespace {

std::vector<query::QueryEntry> to_entries(py::handle list) {
  std::vector<query::QueryEntry> out;
  for_each_in_sequence(list, [&](py::handle item) {
    if (!PyDict_Check(item.ptr())) throw py::type_error("expected a dict of str");
    py::dict d = py::reinterpret_borrow<py::dict>(item);
    query::QueryEntry e;
    for (auto [k, v] : d) e.set(to_text(k), to_text(v));
    out.push_back(std::move(e));
  });
  return out;
}

// Swaps sys.stdout and sys.stderr for bounded buffers, and puts the originals back.
class HeldStreams {
 public:
  HeldStreams() {
    sys_ = py::module_::import("sys");
    auto held = py::module_::import("quorvel._bridge.held_streams");
    old_out_ = sys_.attr("stdout");
    old_err_ = sys_.attr("stderr");
    buffer_ = held.attr("BoundedText")();
    sys_.attr("stdout") = buffer_;
    sys_.attr("stderr") = buffer_;
  }
  /// Restores the streams and returns what was written.
  std::string finish() {
    sys_.attr("stdout") = old_out_;
    sys_.attr("stderr") = old_err_;
    return to_text(buffer_.attr("getvalue")());
  }

 private:
  py::object sys_, old_out_, old_err_, buffer_;
};

InspectLoadResult load_body(const InspectLoadArgs& args) {
  InspectLoadResult result{fail(std::string()), {}};
  std::optional<HeldStreams> held;
  auto streams = guarded([&] {
    held.emplace();
    return Ok{};
  });
  auto fetched = [&]() -> PyResult<InspectLoadData> {
    auto created = FixtureSession::create(args.conftest_files, args.root);
    if (!created) return fail(std::move(created).error());
    FixtureSession session = std::move(created->first);
    if (!args.plugins.empty() && args.plugin_settings) {
      auto loaded = session.load_plugins(args.plugins, *args.plugin_settings);
      if (!loaded) return fail(std::move(loaded).error());
    }
    return guarded([&] {
      InspectLoadData data;
      auto qb = py::module_::import("quorvel._bridge.query_bridge");
      py::handle obj(session.object());
      data.fixtures = to_entries(qb.attr("fixture_entries")(obj.attr("_registry")));
      data.plugins = to_entries(qb.attr("plugin_entries")(obj.attr("_plugin_registry")));
      py::list files;
      for (const auto& f : args.test_files) files.append(py::str(f));
      data.deps = to_entries(qb.attr("test_fixture_deps")(files, obj));
      return data;
    });
  }();
  if (fetched) {
    result.data = std::move(fetched).value();
  } else {
    result.data = fail(fetched.error().display());
  }
  if (held) {
    auto out = guarded([&] { return held->finish(); });
    if (out) result.output = std::move(out).value();
  }
  if (!streams) PyErr_Clear();
  return result;
}

}  // namespace

InspectLoadResult load_inspect_data(const InspectLoadArgs& args) {
  PyGILState_STATE gil = PyGILState_Ensure();
  InspectLoadResult result = load_body(args);
  // Anything still pending belongs to a failure already turned into text.
  PyErr_Clear();
  PyGILState_Release(gil);
  return result;
}

}  // namespace quorvel::bridge
