#include "pipeline/execution/overrun.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "bridge/cli_host.h"
#include "log/log.h"

namespace quorvel::pipeline::execution {
namespace {

// The watchdog's own target: the user reads this line as the watchdog's, wherever it is decided.
constexpr std::string_view kTarget = "_quorvel::bridge::watchdog";

// What the stuck test printed, still in Python's buffer into a pipe: flushed when the interpreter
// lock comes free within `wait` (a test asleep or looping in Python gives it up; one stuck in C
// code may not, and the run then ends without it rather than wait on it).
void flush_python_output_within(std::chrono::milliseconds wait) {
  auto flushed = std::make_shared<std::promise<void>>();
  std::future<void> done = flushed->get_future();
  std::thread([flushed] {
    bridge::flush_python_std_streams();
    flushed->set_value();
  }).detach();
  done.wait_for(wait);
}

}  // namespace

bridge::TestWatchdog::Overrun end_run_on_overrun(reporter::Reporter& reporter, std::chrono::seconds grace) {
  return [&reporter, grace](const bridge::TestWatchdog::Watched& what, double limit_secs, double elapsed_ms) {
    flush_python_output_within(std::chrono::seconds(1));
    std::string name = what.item ? std::string(what.item->node_id.view()) : what.scope;
    QLOG(Error, kTarget, "ran past its time limit and the grace; ending the run without it",
         {log::field("in_flight", name), log::field("limit_secs", limit_secs),
          log::field("grace_secs", static_cast<std::uint64_t>(grace.count()))});
    if (what.item) {
      types::TestOutcome outcome(types::outcome::Timeout{
          fmt::format("test exceeded its time limit of {:g}s and did not stop within {}s more; the run was "
                      "ended, without fixture teardown",
                      limit_secs, grace.count())});
      reporter.test_completed(*what.item, outcome, nullptr, elapsed_ms);
    } else {
      reporter.record_teardown_warning(
          what.scope, fmt::format("fixture teardown ran past the time limit of {:g}s and did not end within {}s "
                                  "more; the run was ended, without the remaining teardowns",
                                  limit_secs, grace.count()));
    }
    reporter::ReporterSession session;
    types::ExitCode code = reporter.finish({}, true, session);
    std::fflush(nullptr);
    // The interpreter thread is stuck, possibly holding the interpreter lock: exiting normally
    // would wait for it forever.
    std::_Exit(types::final_exit_code(code));
  };
}

}  // namespace quorvel::pipeline::execution
