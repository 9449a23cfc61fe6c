#include "pipeline/execution/overrun.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bridge/cli_host.h"
#include "bridge/coverage.h"
#include "bridge/lock_at_exit.h"
#include "log/log.h"
#include "util/output.h"
#include "worker_session/watchdog.h"

namespace quorvel::pipeline::execution {
namespace {

// The watchdog's own target: the user reads this line as the watchdog's, wherever it is decided.
constexpr std::string_view kTarget = "_quorvel::bridge::watchdog";

// How long the last reports wait for the interpreter lock, which the stuck code may hold (a test
// asleep or looping in Python gives it up; one stuck in C code may not).
constexpr std::chrono::seconds kInterpreterLockWait{5};

}  // namespace

bridge::TestWatchdog::Overrun end_run_on_overrun(reporter::Reporter& reporter, std::chrono::seconds grace) {
  return [&reporter, grace](const bridge::TestWatchdog::Watched& what, double limit_secs, double elapsed_ms) {
    std::string name = what.item ? std::string(what.item->node_id.view()) : what.scope;
    QLOG(Error, kTarget, "ran past its time limit and the grace; ending the run without it",
         {log::field("in_flight", name), log::field("limit_secs", limit_secs),
          log::field("grace_secs", static_cast<std::uint64_t>(grace.count()))});
    types::ExitCode code = types::exit_code::kSuccess;
    auto report = [&] {
      if (what.item) {
        types::TestOutcome outcome(types::outcome::Timeout{
            fmt::format("test exceeded its time limit of {:g}s and did not stop within {}s more; the run was "
                        "ended, without fixture teardown",
                        limit_secs, grace.count())});
        reporter.test_completed(*what.item, outcome, nullptr, elapsed_ms);
      } else {
        reporter.record_teardown_warning(what.scope, worker_session::teardown_overrun_message(
                                                         limit_secs, static_cast<std::uint64_t>(grace.count())));
      }
      reporter::ReporterSession session;
      code = reporter.finish({}, true, session);
      std::fflush(nullptr);
    };
    // Plugin reporters and coverage are Python: they are called by a thread that holds the
    // interpreter lock, when the stuck code lets one have it. What was measured so far is
    // reported as at any summary; the exit code stays the run's.
    bool reported = bridge::run_holding_interpreter_lock(kInterpreterLockWait, [&] {
      // What the stuck test printed, still in Python's buffer into a pipe, comes before the summary.
      bridge::flush_python_std_streams();
      report();
      for (const auto& warning : bridge::report_coverage_in_flight())
        util::write_stderr(fmt::format("warning: {}\n", warning));
    });
    if (!reported) {
      // Without the lock the plugin reporters sit out (they check for it); the rest reports.
      report();
      if (bridge::coverage_in_flight())
        util::write_stderr(
            "warning: coverage report failed: the code still running holds the interpreter lock; nothing was "
            "saved\n");
    }
    std::fflush(nullptr);
    // The interpreter thread is stuck, possibly holding the interpreter lock: exiting normally
    // would wait for it forever.
    std::_Exit(types::final_exit_code(code));
  };
}

}  // namespace quorvel::pipeline::execution
