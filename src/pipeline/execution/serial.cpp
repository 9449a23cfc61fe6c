#include "pipeline/execution/serial.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "bridge/signals.h"
#include "bridge/watchdog.h"
#include "log/log.h"
#include "pipeline/collection/doctest_items.h"
#include "pipeline/execution/overrun.h"
#include "worker_session/watchdog.h"

namespace quorvel::pipeline::execution {
namespace {

constexpr std::string_view kTarget = "_quorvel::pipeline::execution";

std::int64_t saturate_i64(std::uint64_t v) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(v, kMax));
}

}  // namespace

void PhaseResult::absorb(PhaseResult other) {
  timings.insert(timings.end(), std::make_move_iterator(other.timings.begin()),
                 std::make_move_iterator(other.timings.end()));
  stopped = stopped || other.stopped;
  if (!internal_error) internal_error = std::move(other.internal_error);
  on_workers.merge(other.on_workers);
  failures += other.failures;
  collect_errors.insert(collect_errors.end(), std::make_move_iterator(other.collect_errors.begin()),
                        std::make_move_iterator(other.collect_errors.end()));
  added.insert(added.end(), std::make_move_iterator(other.added.begin()), std::make_move_iterator(other.added.end()));
  worker_fixture_timings.insert(worker_fixture_timings.end(),
                                std::make_move_iterator(other.worker_fixture_timings.begin()),
                                std::make_move_iterator(other.worker_fixture_timings.end()));
}

std::optional<std::int64_t> timeout_secs_for(const SerialDispatch& d, const types::TestItem& item) {
  std::optional<std::uint64_t> limit = d.timeout_secs;
  if (d.timeout_multiplier && d.cache) {
    if (auto suggested = d.cache->suggested_timeout_secs(item, *d.timeout_multiplier))
      limit = std::max(*suggested, d.timeout_secs.value_or(1));
  }
  if (!limit) return std::nullopt;
  return saturate_i64(*limit);
}

bool limit_is_derived(const SerialDispatch& d, const types::TestItem& item) {
  if (!d.timeout_multiplier || !d.cache) return false;
  auto suggested = d.cache->suggested_timeout_secs(item, *d.timeout_multiplier);
  return suggested && (!d.timeout_secs || *suggested > *d.timeout_secs);
}

void forward_diagnostics(SessionOps& session, reporter::Reporter& reporter) {
  auto diagnostics = session.drain_diagnostics();
  if (!diagnostics.empty()) reporter.record_diagnostics(std::move(diagnostics));
}

bool finish_scope(ScopeResult ended, std::string_view label, SessionOps& session, reporter::Reporter& reporter) {
  if (!ended && ended.error().interrupted) {
    QLOG(Info, kTarget, "teardown interrupted", {log::Field{"context", std::string(label)}});
    forward_diagnostics(session, reporter);
    return true;
  }
  if (!ended) {
    QLOG(Warn, kTarget, "teardown error",
         {log::Field{"e", ended.error().message}, log::Field{"context", std::string(label)}});
    reporter.record_teardown_warning(label, ended.error().message);
  }
  forward_diagnostics(session, reporter);
  return false;
}

namespace {

// One serial step's tests, each started, watched and finished the same way whether it runs on
// its own or in a batch of its module's tests.
class SerialRun final : public bridge::TestSink {
 public:
  SerialRun(const SerialDispatch& d, reporter::Reporter& reporter, bridge::TestWatchdog& watchdog, PhaseResult& result)
      : d_(d), session_(*d.session), reporter_(reporter), watchdog_(watchdog), result_(result) {}

  /// Runs the module's tests in order; false when the run stops (failure limit, Ctrl+C).
  bool run_module(const std::vector<types::TestItemPtr>& items) {
    items_ = &items;
    started_ = finished_ = 0;
    if (!load(items)) return stop();
    while (finished_ < items.size()) {
      const std::size_t i = finished_;
      const types::TestItem& item = *items[i];
      if (started_ <= i && !start(i)) return false;
      auto limit = timeout_secs_for(d_, item);
      const bool derived = limit_is_derived(d_, item);
      if (!batchable(item)) {
        if (!run_alone(item, limit)) return false;
        continue;
      }
      // A batch hands one module path and one limit to the Python half for all its tests.
      std::size_t end = i + 1;
      while (end < items.size() && batchable(*items[end]) && items[end]->module_path() == item.module_path() &&
             timeout_secs_for(d_, *items[end]) == limit && limit_is_derived(d_, *items[end]) == derived)
        ++end;
      batch_end_ = end;
      batch_limit_ = limit;
      watch(item, limit);
      bridge::BatchEnd ended =
          session_.run_batch(std::span(items).subspan(i, end - i), limit, options_for(derived), *this);
      if (ended.interrupted) {
        // Ctrl+C: stop as at the failure limit, still tearing the module's fixtures down.
        if (watching_) unwatch();
        return stop();
      }
      if (result_.stopped) return false;
      if (watching_ && ended.error) {
        if (!finish(std::move(*ended.error))) return false;
      } else if (watching_) {
        // The batch ended before the test it had been given (the executor's own batch does not,
        // but the loop must never wait on a test that nothing runs): that one runs on its own.
        unwatch();
        if (finished_ == i && !run_alone(item, limit)) return false;
      }
    }
    return true;
  }

  /// The outcome of a batch's test in flight; starts the batch's next test.
  bool completed(types::TestOutcome outcome) override {
    if (!finish(std::move(outcome))) return false;
    if (finished_ == batch_end_) return true;
    if (started_ <= finished_ && !start(finished_)) return false;
    watch(*(*items_)[finished_], batch_limit_);
    return true;
  }

 private:
  // A test whose `timeout` marker replaces the core's limit asks the Python half for that limit
  // before it runs; under `debug` every test runs on its own.
  bool batchable(const types::TestItem& item) const {
    return !d_.options.debug_mode && !item.markers.has(types::marker_bit::kTimeout);
  }

  bool stop() {
    result_.stopped = true;
    return false;
  }

  const bridge::ExecSettings& options_for(bool derived) {
    if (!derived) return d_.options;
    derived_options_ = d_.options;
    derived_options_.derived_limit = true;
    return derived_options_;
  }

  // The module is imported before its first test is timed, as collection imports a module whose
  // tests the cache does not serve: charged to that test, the import would make the suite look
  // far longer than it is, and the next run would start workers for it. The first test's
  // watchdog guards it. A module of doctests alone is imported by its doctests, under their limit.
  bool load(const std::vector<types::TestItemPtr>& items) {
    auto first = std::find_if(items.begin(), items.end(), [](const types::TestItemPtr& item) {
      return !item->fn_name.view().starts_with(types::kDoctestPrefix);
    });
    if (first == items.end()) return true;
    watch(**first, timeout_secs_for(d_, **first));
    const bool loaded = session_.load_module((*first)->module_path());
    unwatch();
    return loaded;
  }

  bool start(std::size_t index) {
    started_ = index + 1;
    reporter_.test_started(*(*items_)[index]);
    // Ctrl+C that a plugin reporter caught while hearing the start, or one that the evaluation
    // loop has not acted on yet, or one that the code it interrupted caught: the test does not
    // run. The evaluation loop's is taken first, so that it does not surface in a teardown.
    return !(bridge::interrupt_requested() || (d_.interrupted && d_.interrupted()) ||
             bridge::interrupted_from_outside()) ||
           stop();
  }

  void watch(const types::TestItem& item, std::optional<std::int64_t> limit) {
    began_ = std::chrono::steady_clock::now();
    // A limit the timing cache derived pauses while shared fixtures are set up, which the
    // watchdog does not see: it guards the configured limit only, as a worker's silence limit does.
    if (limit && limit_is_derived(d_, item))
      limit = d_.timeout_secs ? std::optional<std::int64_t>(saturate_i64(*d_.timeout_secs)) : std::nullopt;
    std::optional<double> watched;
    if (limit && !d_.options.debug_mode) watched = static_cast<double>(*limit);
    watchdog_.begin(item, watched);
    watching_ = true;
    // A marker's limit replaces the core's; it is read while the core's already guards the call.
    if (!d_.options.debug_mode && item.markers.has(types::marker_bit::kTimeout))
      watchdog_.set_limit(session_.effective_timeout_secs(item, limit));
  }

  double unwatch() {
    watchdog_.end();
    watching_ = false;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began_).count();
  }

  bool run_alone(const types::TestItem& item, std::optional<std::int64_t> limit) {
    watch(item, limit);
    auto outcome = session_.run_test(item, limit, options_for(limit_is_derived(d_, item)));
    if (!outcome) {
      unwatch();
      // Ctrl+C: stop as at the failure limit, still tearing the module's fixtures down.
      return stop();
    }
    return finish(std::move(*outcome));
  }

  // Ends the test in flight with its outcome; false when the run stops after it.
  bool finish(types::TestOutcome outcome) {
    const types::TestItem& item = *(*items_)[finished_];
    double ms = unwatch();
    ++finished_;
    forward_diagnostics(session_, reporter_);
    result_.timings.push_back(types::timing_of(item.node_id, ms, outcome));
    reporter_.test_completed(item, outcome, nullptr, ms);
    if (outcome.is_failing()) ++result_.failures;
    // Ctrl+C that a plugin reporter caught stops the run as one in a test does; so does the
    // terminal's that the test's own code caught (it keeps the outcome it ended with). One the
    // evaluation loop has not acted on yet is taken, so that it does not surface in a teardown.
    if (bridge::interrupt_requested()) return stop();
    if (bridge::interrupted_from_outside()) {
      if (d_.interrupted) (void)d_.interrupted();
      return stop();
    }
    if (d_.maxfail != 0 && result_.failures >= d_.maxfail) return stop();
    return true;
  }

  const SerialDispatch& d_;
  SessionOps& session_;
  reporter::Reporter& reporter_;
  bridge::TestWatchdog& watchdog_;
  PhaseResult& result_;
  // The module's tests, how many of them were started and finished, and the end of the batch
  // that runs now with its limit.
  const std::vector<types::TestItemPtr>* items_ = nullptr;
  std::size_t started_ = 0;
  std::size_t finished_ = 0;
  std::size_t batch_end_ = 0;
  std::optional<std::int64_t> batch_limit_;
  bool watching_ = false;
  std::chrono::steady_clock::time_point began_;
  // The run's settings for a test whose limit the cache derived.
  bridge::ExecSettings derived_options_;
};

}  // namespace

PhaseResult execute_groups(const SerialDispatch& d, std::vector<types::TaskGroup> tasks, reporter::Reporter& reporter) {
  SessionOps& session = *d.session;
  PhaseResult result;
  std::size_t total = 0;
  for (const auto& task : tasks)
    for (const auto& module : task.modules) total += module.items.size();
  result.timings.reserve(total);
  // A test that defeats its time limit would hold the run forever; under `debug` nothing is timed.
  bridge::TestWatchdog watchdog(worker_session::watchdog_grace(),
                                end_run_on_overrun(reporter, worker_session::watchdog_grace()));
  // Fixture teardowns at a scope end get the configured limit, as a test's own teardown does.
  std::optional<double> scope_limit;
  if (d.timeout_secs && !d.options.debug_mode) scope_limit = static_cast<double>(*d.timeout_secs);
  auto end_scope = [&](const std::string& label, auto&& end) {
    watchdog.begin_scope(label, scope_limit);
    ScopeResult ended = end();
    watchdog.end();
    return finish_scope(std::move(ended), label, session, reporter);
  };

  SerialRun run(d, reporter, watchdog, result);
  for (const auto& task : tasks) {
    for (const auto& module : task.modules) {
      std::string module_path = module.path.string();
      run.run_module(module.items);
      if (end_scope(fmt::format("end_module({})", module_path), [&] { return session.end_module(module_path); }))
        result.stopped = true;
      if (result.stopped) break;
    }
    if (result.stopped) break;
    if (task.package) {
      std::string dir = task.package->string();
      if (end_scope(fmt::format("end_package({})", dir), [&] { return session.end_package(dir); })) {
        result.stopped = true;
        break;
      }
    }
  }
  if (end_scope("end_task", [&] { return session.end_task(); })) result.stopped = true;
  return result;
}

}  // namespace quorvel::pipeline::execution
