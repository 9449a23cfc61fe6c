#pragma once
// The standard reporter for pipes and CI logs: nothing live, everything printed at the end.

#include <string>
#include <vector>

#include "reporter/options.h"
#include "reporter/reporter.h"

namespace quorvel::reporter {

class CiReporter final : public Reporter, public StandardReporter {
 public:
  explicit CiReporter(ReporterOpts opts) : opts_(std::move(opts)) {}

  void test_completed(const types::TestItem& item, const types::TestOutcome& outcome, const ParallelContext* context,
                      types::DurationMs duration) override;
  types::ExitCode finish(const std::vector<types::CollectError>& collect_errors, bool stopped,
                         const ReporterSession& session) override;
  void pre_finish() override;

  /// The failure text of a failed, errored or timed-out test; empty when none is shown.
  static std::string failure_text(const ReporterOpts& opts, const types::TestItem& item,
                                  const types::TestOutcome& outcome, const ParallelContext* context);
  /// One progress character per outcome kind.
  static std::string_view progress_char(const types::TestOutcome& outcome);

 private:
  struct Failure {
    types::NodeId node_id;  // matched exactly when the test turns out flaky
    std::string text;
  };
  ReporterOpts opts_;
  std::vector<Failure> failures_;
  std::string progress_;
};

}  // namespace quorvel::reporter
