#pragma once
// The CTRF JSON report, written whole at the end of the run.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "reporter/reporter.h"

namespace quorvel::reporter {

struct CtrfTest {
  std::string name;
  std::string status;  // "passed", "failed" or "skipped"
  double duration = 0.0;
  std::optional<std::string> message;
};

class JsonReporter final : public Reporter {
 public:
  explicit JsonReporter(std::filesystem::path path) : path_(std::move(path)) {}

  void test_completed(const types::TestItem& item, const types::TestOutcome& outcome,
                      const ParallelContext* context, types::DurationMs duration) override;
  /// Writes the file: 255, or 4 after printing the error when it cannot be written.
  types::ExitCode finish(const std::vector<types::CollectError>& collect_errors, bool interrupted,
                         const ReporterSession& session) override;

  /// Adds a record directly (strict-mode abort reports its violations this way).
  void push(CtrfTest test) { tests_.push_back(std::move(test)); }
  /// The record of one result.
  static CtrfTest record_for(const types::TestItem& item, const types::TestOutcome& outcome,
                             types::DurationMs duration);
  /// The document for the records, which are sorted by name (stable) and moved out.
  static std::string render(std::vector<CtrfTest>& tests);

 private:
  std::filesystem::path path_;
  std::vector<CtrfTest> tests_;
};

}  // namespace quorvel::reporter
