#pragma once
// What execution needs of the Python fixture session and of the timing cache, as two small
// interfaces: the run uses the bridge and the cache behind them, tests use plain stand-ins.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bridge/execute.h"
#include "config/enums.h"
#include "reporter/stats.h"
#include "types/groups.h"
#include "types/item.h"
#include "types/outcome.h"
#include "util/result.h"

namespace quorvel::pipeline::execution {

/// A scope end that failed: a teardown error, or Ctrl+C during a teardown, which stops the run.
struct ScopeError {
  std::string message;
  bool interrupted = false;

  ScopeError(Error e) : message(std::move(e.message)) {}
  ScopeError(std::string text, bool by_interrupt) : message(std::move(text)), interrupted(by_interrupt) {}
};
using ScopeResult = Result<Ok, ScopeError>;

class SessionOps {
 public:
  virtual ~SessionOps() = default;
  /// Runs one test in this interpreter; none when Ctrl+C interrupted it.
  virtual std::optional<types::TestOutcome> run_test(const types::TestItem& item,
                                                     std::optional<std::int64_t> timeout_secs,
                                                     const bridge::ExecSettings& options) = 0;
  /// Runs consecutive tests of one module that share one time limit, the first already started,
  /// one after the other as run_test runs each; every outcome goes to `sink`, which starts the
  /// next test, until it answers false. This one calls run_test for each test.
  virtual bridge::BatchEnd run_batch(std::span<const types::TestItemPtr> items,
                                     std::optional<std::int64_t> timeout_secs, const bridge::ExecSettings& options,
                                     bridge::TestSink& sink) {
    return bridge::run_one_by_one(items, sink,
                                  [&](const types::TestItem& item) { return run_test(item, timeout_secs, options); });
  }
  /// The limit the test really runs with, which its watchdog follows: the given one, unless a
  /// `timeout` marker replaces it.
  virtual std::optional<double> effective_timeout_secs(const types::TestItem& /*item*/,
                                                       std::optional<std::int64_t> timeout_secs) {
    if (!timeout_secs) return std::nullopt;
    return static_cast<double>(*timeout_secs);
  }
  /// Imports a test module before its first test is timed; false when Ctrl+C interrupted it.
  virtual bool load_module(std::string_view /*module_path*/) { return true; }
  /// The diagnostics recorded since the last call, in order.
  virtual std::vector<reporter::DiagnosticEntry> drain_diagnostics() = 0;
  /// Scope ends; the error is the Python error's display text.
  virtual ScopeResult end_module(const std::string& module_path) = 0;
  virtual ScopeResult end_package(const std::string& package_dir) = 0;
  virtual ScopeResult end_task() = 0;
  virtual ScopeResult end_process() = 0;
  virtual std::vector<std::vector<std::string>> shared_fixture_groups() = 0;
  virtual std::vector<std::string> shared_fixture_names() = 0;
  /// Named in the warning about teardowns that a lost worker never ran.
  virtual std::vector<std::string> process_lifetime_fixture_names() = 0;
};

class CacheOps {
 public:
  virtual ~CacheOps() = default;
  /// ceil(multiplier x cached seconds), at least 1; none without a cached duration.
  virtual std::optional<std::uint64_t> suggested_timeout_secs(const types::TestItem& item, double multiplier) const = 0;
  /// How many of the items have a cached duration, and the sum of those in milliseconds.
  virtual std::pair<std::size_t, double> sum_and_count(const std::vector<types::TestItemPtr>& items) const = 0;
  /// Reorders the module groups by the schedule strategy.
  virtual void order_groups(std::vector<types::ModuleGroup>& groups, config::ScheduleStrategy strategy) const = 0;
};

}  // namespace quorvel::pipeline::execution
