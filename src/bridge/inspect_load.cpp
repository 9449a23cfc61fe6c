#include "bridge/inspect_load.h"

#include <condition_variable>
#include <mutex>

#include "bridge/py.h"
#include "bridge/session.h"
#include "query/bridge.h"

namespace quorvel::bridge {
namespace {

// The thread running a load, while it holds the interpreter for one.
struct Running {
  std::mutex mu;
  std::condition_variable done;
  unsigned long thread = 0;
  bool stop_requested = false;
};
Running& running() {
  static Running* r = new Running();  // outlives every static that could still be torn down
  return *r;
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
  InspectLoadResult result{fail(std::string()), false, {}};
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
  {
    std::lock_guard lock(running().mu);
    running().thread = PyThread_get_thread_ident();
    running().stop_requested = false;
  }
  InspectLoadResult result = load_body(args);
  // Anything still pending belongs to a failure already turned into text, or is the stop.
  PyErr_Clear();
  {
    std::lock_guard lock(running().mu);
    result.stopped = running().stop_requested;
    running().thread = 0;
  }
  running().done.notify_all();
  PyGILState_Release(gil);
  return result;
}

void stop_inspect_load(std::chrono::milliseconds wait) {
  std::unique_lock lock(running().mu);
  if (running().thread == 0) return;
  // Only a BaseException gets through the Python half's "except Exception" guards.
  PyThreadState_SetAsyncExc(running().thread, PyExc_KeyboardInterrupt);
  running().stop_requested = true;
  PyThreadState* saved = PyEval_SaveThread();
  running().done.wait_for(lock, wait, [] { return running().thread == 0; });
  lock.unlock();
  PyEval_RestoreThread(saved);
}

}  // namespace quorvel::bridge
