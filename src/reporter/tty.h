#pragma once
// The standard reporter on an interactive terminal: a live bar on standard error, failures
// held back until the end (or streamed per result in verbose modes), printed above the bar.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reporter/options.h"
#include "reporter/parametrize_buffer.h"
#include "reporter/progress_bar.h"
#include "reporter/reporter.h"

namespace quorvel::reporter {

class TtyReporter final : public Reporter, public StandardReporter {
 public:
  TtyReporter(ReporterOpts opts, std::shared_ptr<ProgressBar> bar);
  /// Clears the bar and unhooks it from the log writer if `finish` never ran.
  ~TtyReporter() override;

  void test_started(const types::TestItem& item) override;
  void test_completed(const types::TestItem& item, const types::TestOutcome& outcome, const ParallelContext* context,
                      types::DurationMs duration) override;
  types::ExitCode finish(const std::vector<types::CollectError>& collect_errors, bool stopped,
                         const ReporterSession& session) override;
  void pre_finish() override;

  /// One result line, without newline.
  static std::string format_test_line(std::size_t name_width, bool color, const types::TestItem& item,
                                      const types::TestOutcome& outcome, types::DurationMs duration);
  /// Sets the bar's message from the running tests.
  void update_running_message();

 private:
  struct Deferred {
    types::NodeId node_id;
    types::TestItem item;
    types::TestOutcome outcome;
    types::DurationMs duration;
    std::optional<ParallelContext> context;
  };
  void dispatch_param_group(ParametrizeBuffer group);
  void flush_group();
  void close_bar();
  void print_result(const types::TestItem& item, const types::TestOutcome& outcome, types::DurationMs duration,
                    const ParallelContext* context);

  ReporterOpts opts_;
  std::vector<Deferred> deferred_;
  std::vector<types::SharedText> running_;
  std::optional<ParametrizeBuffer> group_;
  std::shared_ptr<ProgressBar> bar_;
  bool closed_ = false;
};

/// The five-column label of an outcome (empty for passed).
std::string outcome_label(const types::TestOutcome& outcome, bool color);
/// The name, or its longest whole-character prefix of at most max-3 bytes plus "...".
std::string truncate_name(std::string_view name, std::size_t max);
/// The warning categories of a warning message: the text before ":" of each line, merged.
std::string warning_categories(std::string_view message);

}  // namespace quorvel::reporter
