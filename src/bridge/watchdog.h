#pragma once
// The watchdog of tests that run on the interpreter thread. The time limit there is a signal
// that Python code can swallow (a bare `except:`), that C code never sees, and that does not
// cover fixture teardown; once a test overruns its limit by the grace, the watchdog takes the
// run over from its own thread. It never takes the interpreter lock: the stuck thread may hold it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bridge/session.h"
#include "types/exit.h"
#include "types/item.h"

namespace quorvel::bridge {

class TestWatchdog {
 public:
  /// What is in flight: a test, or a scope end (its label, for example "end_module(a.py)").
  struct Watched {
    const types::TestItem* item = nullptr;
    std::string scope;
  };
  /// Runs on the watchdog's thread, without the interpreter lock, when what is in flight ran
  /// past its limit plus the grace. It must end the process; the interpreter thread is parked.
  using Overrun = std::function<void(const Watched& what, double limit_secs, double elapsed_ms)>;

  TestWatchdog(std::chrono::seconds grace, Overrun on_overrun);
  ~TestWatchdog();
  TestWatchdog(const TestWatchdog&) = delete;
  TestWatchdog& operator=(const TestWatchdog&) = delete;

  /// Watches `item` from now; without a limit it is not timed.
  void begin(const types::TestItem& item, std::optional<double> limit_secs);
  /// Replaces the limit of what is in flight, still measured from its start; none: not timed.
  void set_limit(std::optional<double> limit_secs);
  /// Watches the fixture teardowns of a scope end from now.
  void begin_scope(std::string label, std::optional<double> limit_secs);
  /// Stops watching the test in flight. When the watchdog took the run over meanwhile, this
  /// never returns: the thread waits, holding what it holds, for the process to end.
  void end();

 private:
  void loop();

  const std::chrono::seconds grace_;
  const Overrun on_overrun_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Watched> watched_;
  std::chrono::steady_clock::time_point start_;
  std::optional<double> limit_;
  bool taken_over_ = false;
  bool stopping_ = false;
  bool no_thread_ = false;
  // Started by the first test that has a limit: most runs have none.
  std::thread thread_;
};

/// The limit a test really runs with in the host: a `timeout` marker's seconds replace the
/// core's limit (an invalid marker means none). Reads the marker through the session
/// (interpreter lock held); when that fails, the core's limit stands.
std::optional<double> effective_timeout_secs(const FixtureSession& session, const types::TestItem& item,
                                             std::optional<std::int64_t> core_limit);

}  // namespace quorvel::bridge
