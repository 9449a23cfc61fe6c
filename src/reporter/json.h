#pragma once
// The CTRF JSON report, written whole at the end of the run.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "reporter/reporter.h"

namespace quorvel::reporter {

struct CtrfTest {
  std::string name;
  std::string status;     // "passed", "failed" or "skipped"
  double duration = 0.0;  // milliseconds; written rounded to a whole number
  std::optional<std::string> message;
  /// Passed on a retry: written as "flaky" and "retries" (the attempts after the first).
  std::optional<std::uint64_t> retries;
};

class JsonReporter final : public Reporter {
 public:
  /// Starts the run's clock now (the summary's "start").
  explicit JsonReporter(std::filesystem::path path);

  /// A test that passed on a retry replaces its earlier failing record: one record per test.
  void test_completed(const types::TestItem& item, const types::TestOutcome& outcome, const ParallelContext* context,
                      types::DurationMs duration) override;
  /// Writes the file: 255, or 4 after printing the error when it cannot be written.
  types::ExitCode finish(const std::vector<types::CollectError>& collect_errors, bool stopped,
                         const ReporterSession& session) override;

  /// Adds a record directly (strict-mode abort reports its violations this way).
  void push(CtrfTest test) { tests_.push_back(std::move(test)); }
  /// The record of one result.
  static CtrfTest record_for(const types::TestItem& item, const types::TestOutcome& outcome,
                             types::DurationMs duration);
  /// The document for the records, which are sorted by name (stable) and moved out; `start_ms`
  /// and `stop_ms` are the run's times in milliseconds since the Unix epoch.
  static std::string render(std::vector<CtrfTest>& tests, std::int64_t start_ms, std::int64_t stop_ms);

 private:
  std::filesystem::path path_;
  std::vector<CtrfTest> tests_;
  std::int64_t start_ms_;
};

}  // namespace quorvel::reporter
