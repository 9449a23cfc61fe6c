#include "bridge/inspect_load.h"

#include "bridge/py.h"
#include "bridge/session.h"
#include "query/bridge.h"

namespace quorvel::bridge {
namespace {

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
    InspectLoadData data;
    auto fixtures = query::bridge::fixture_entries(session);
    if (!fixtures) return fail(std::move(fixtures).error());
    auto plugins = query::bridge::plugin_entries(session);
    if (!plugins) return fail(std::move(plugins).error());
    std::vector<std::filesystem::path> files(args.test_files.begin(), args.test_files.end());
    auto deps = query::bridge::test_fixture_deps(session, files);
    if (!deps) return fail(std::move(deps).error());
    return InspectLoadData{std::move(fixtures).value(), std::move(plugins).value(), std::move(deps).value()};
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
