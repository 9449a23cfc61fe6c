#pragma once
// Running one test in the host interpreter through the Python executor.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "bridge/session.h"
#include "types/item.h"
#include "types/outcome.h"
#include "worker_result/convert.h"

namespace quorvel::bridge {

/// What the run pipeline passes with every in-process test.
struct ExecSettings {
  /// "post-mortem" or "always" under `debug`; none otherwise.
  std::optional<std::string> debug_mode;
  /// "cleanup", "failed" or "always".
  std::string keep_tmp = "cleanup";
  bool show_locals = false;
  bool show_internals = false;
  /// The time limit was derived from the timing cache: the Python half leaves the set-up of
  /// shared fixtures out of it, as the duration it was derived from may not have held one.
  bool derived_limit = false;
};

/// Calls executor.run_test for one test; every Python failure becomes an error outcome
/// "{node id} — {error}", except a KeyboardInterrupt, which gives none (the run stops).
std::optional<types::TestOutcome> run_test_with_session_obj(const types::TestItem& item, const FixtureSession& session,
                                                            std::optional<std::int64_t> timeout_secs,
                                                            const ExecSettings& settings);

/// What the core does between the tests of a batch. Called on the interpreter thread, from
/// inside the Python call that runs the batch.
class TestSink {
 public:
  virtual ~TestSink() = default;
  /// The outcome of the test in flight; true when the batch goes on, the next test (if any) then
  /// having been started.
  virtual bool completed(types::TestOutcome outcome) = 0;
};

/// How a batch ended besides its outcomes.
struct BatchEnd {
  /// Ctrl+C: the test in flight has no outcome, and the run stops.
  bool interrupted = false;
  /// The error outcome of the test in flight when a Python failure outside every test's own
  /// handling ended the batch: "{node id} — {error}", as run_test_with_session_obj gives it.
  std::optional<types::TestOutcome> error;
};

/// The tests of a batch one at a time, each through `run_one` (an optional outcome, none for
/// Ctrl+C), every outcome going to `sink` until it answers false.
template <typename RunOne>
BatchEnd run_one_by_one(std::span<const types::TestItemPtr> items, TestSink& sink, RunOne&& run_one) {
  BatchEnd end;
  for (const auto& item : items) {
    std::optional<types::TestOutcome> outcome = run_one(*item);
    if (!outcome) {
      end.interrupted = true;
      break;
    }
    if (!sink.completed(std::move(*outcome))) break;
  }
  return end;
}

/// Runs consecutive tests of one module (one module path, one time limit), every outcome going to
/// `sink` as it comes, until the sink answers false. While the executor's `run_test` is its own
/// function (checked before each test), the tests go to executor.run_tests in one call, each run
/// exactly as run_test runs it; otherwise each goes through run_test_with_session_obj. An
/// outcome object that cannot be read becomes the error outcome "{node id} — {error}" of its test.
BatchEnd run_tests_with_session_obj(std::span<const types::TestItemPtr> items, const FixtureSession& session,
                                    std::optional<std::int64_t> timeout_secs, const ExecSettings& settings,
                                    TestSink& sink);

}  // namespace quorvel::bridge
