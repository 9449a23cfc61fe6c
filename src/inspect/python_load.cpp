#include "inspect/python_load.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "assert_rewriter/loader_hook.h"
#include "bridge/cli_host.h"
#include "bridge/held_output.h"
#include "bridge/load_thread.h"
#include "bridge/session.h"
#include "pipeline/collection/collect.h"
#include "pipeline/collection/registration.h"
#include "prescan/reading.h"
#include "query/bridge.h"

namespace quorvel::inspect {
namespace {

using bridge::FixtureSession;

// Loads and the end of the inspector meet here. Once the inspector has ended, the interpreter
// may shut down at any moment, and a thread that then asks for the lock crashes the process: no
// load starts after that, and one under way is stopped first.
struct Running {
  std::mutex mu;
  std::condition_variable changed;
  /// Loads between their check of `closed` and holding the lock.
  int entering = 0;
  /// The thread of the load that holds the interpreter, 0 for none.
  unsigned long thread = 0;
  bool closed = false;
  bool stop_requested = false;
};
Running& running() {
  static Running* r = new Running();  // outlives every static that could still be torn down
  return *r;
}

InspectLoadResult load_body(const InspectLoadArgs& args) {
  InspectLoadResult result{fail(std::string()), false, {}};
  // A conftest that prints while the inspector owns the screen would write over it.
  bridge::HeldPythonOutput held;
  std::optional<bridge::FreshImports> fresh;
  // Registration reports its failures as collection errors: one text for them all.
  auto refused = [](const std::vector<types::CollectError>& errors) {
    std::string text;
    for (const auto& e : errors) text += (text.empty() ? "" : "\n") + e.to_string();
    return text;
  };
  auto fetched = [&]() -> Result<InspectLoadData> {
    // A refresh must see the project's files as they are now, not as an earlier load imported
    // them.
    auto began = bridge::FreshImports::begin();
    if (!began) return fail(began.error().display());
    fresh = std::move(began).value();
    if (auto hooked = assert_rewriter::prepare_loader(); !hooked && hooked.error().is_keyboard_interrupt())
      return fail(hooked.error().display());
    auto created = FixtureSession::create(args.conftest_files, args.root);
    if (!created) return fail(created.error().display());
    FixtureSession session = std::move(created->first);
    if (!args.plugins.empty() && args.plugin_settings) {
      auto loaded = session.load_plugins(args.plugins, *args.plugin_settings);
      if (!loaded) return fail(loaded.error().display());
      auto errors = pipeline::collection::register_plugin_homes(session, args.plugins, *args.plugin_settings,
                                                                prescan::initial_trust());
      if (!errors.empty()) return fail(refused(errors));
    }
    std::vector<std::filesystem::path> files(args.test_files.begin(), args.test_files.end());
    // Before the fixtures are listed, and never a test module: those fixtures are not listed.
    if (args.config) {
      // The inspector makes no run: its readings are as trusted as a run's start.
      auto registered =
          pipeline::collection::register_fixture_modules(files, *args.config, session, prescan::initial_trust());
      if (!registered.errors.empty()) return fail(refused(registered.errors));
    }
    auto fixtures = query::bridge::fixture_entries(session);
    if (!fixtures) return fail(fixtures.error().display());
    auto plugins = query::bridge::plugin_entries(session);
    if (!plugins) return fail(plugins.error().display());
    auto deps = query::bridge::test_fixture_deps(session, files);
    if (!deps) return fail(deps.error().display());
    return InspectLoadData{std::move(fixtures).value(), std::move(plugins).value(), std::move(deps).value()};
  }();
  if (fresh) fresh->end(args.root);
  result.data = std::move(fetched);
  result.output = held.release();
  return result;
}

}  // namespace

InspectLoadResult load_inspect_data(const InspectLoadArgs& args) {
  Running& r = running();
  InspectLoadResult stopped{fail(std::string("stopped")), true, {}};
  {
    std::lock_guard lock(r.mu);
    if (r.closed) return stopped;
    ++r.entering;
  }
  // The lock is released last, once no Python object of the load is left.
  bridge::InterpreterLock gil;
  {
    std::lock_guard lock(r.mu);
    --r.entering;
    if (!r.closed) r.thread = bridge::interpreter_thread_id();
  }
  r.changed.notify_all();
  if (r.thread != bridge::interpreter_thread_id()) return stopped;
  InspectLoadResult result = load_body(args);
  // Anything still pending belongs to a failure already turned into text, or is the stop.
  bridge::clear_python_error();
  {
    std::lock_guard lock(r.mu);
    result.stopped = r.stop_requested;
    r.thread = 0;
  }
  r.changed.notify_all();
  return result;
}

void stop_inspect_load(std::chrono::milliseconds wait) {
  Running& r = running();
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(r.mu);
  r.closed = true;
  bool sent = false;
  while (r.entering > 0 || r.thread != 0) {
    if (r.thread != 0 && !sent) {
      bridge::interrupt_thread(r.thread);
      r.stop_requested = true;
      sent = true;
    }
    lock.unlock();
    // The load needs the interpreter to see the stop, and the mutex is never held while
    // waiting for the interpreter.
    bridge::run_without_gil([&] {
      std::unique_lock wait_lock(r.mu);
      r.changed.wait_until(wait_lock, deadline,
                           [&] { return (r.entering == 0 && r.thread == 0) || (r.thread != 0 && !sent); });
    });
    lock.lock();
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
}

}  // namespace quorvel::inspect
