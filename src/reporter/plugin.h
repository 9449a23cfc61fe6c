#pragma once
// A reporter object contributed by a Python plugin, taking part in reporting.

#include "bridge/py_object.h"
#include "reporter/reporter.h"

namespace quorvel::reporter {

/// Forwards test starts, results and the end of the run to the plugin object's methods, called
/// with keyword arguments only. A method that raises is logged and ignored, except Ctrl+C,
/// which stops the run as interrupted. Has no opinion on the exit code.
class PyPluginReporter final : public Reporter {
 public:
  explicit PyPluginReporter(bridge::capi::PyRef object) noexcept : object_(std::move(object)) {}

  void test_started(const types::TestItem& item) override;
  void test_completed(const types::TestItem& item, const types::TestOutcome& outcome, const ParallelContext* context,
                      types::DurationMs duration) override;
  types::ExitCode finish(const std::vector<types::CollectError>& collect_errors, bool stopped,
                         const ReporterSession& session) override;

 private:
  // Released under the interpreter lock: the composite may be dropped anywhere.
  bridge::capi::LockedRef object_;
};

}  // namespace quorvel::reporter
