#pragma once
// The JUnit XML report: a fixed document shape, written whole at the end of the run.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reporter/reporter.h"

namespace quorvel::reporter {

struct JunitResult {
  enum class Kind { Pass, Failure, Error, Skipped };
  std::string classname;
  std::string name;
  std::string message;
  double time = 0.0;  // seconds
  Kind kind = Kind::Pass;
  /// A test that passed on a retry: the message of its earlier failing attempt.
  std::optional<std::string> flaky_failure;
  /// The test's node id, which a later retry of the test is matched by (not written).
  std::string node_id;
};

class JunitReporter final : public Reporter {
 public:
  /// Starts the suite clock now.
  explicit JunitReporter(std::filesystem::path path);

  /// A test that passed on a retry replaces its earlier failing case: one case per test.
  void test_completed(const types::TestItem& item, const types::TestOutcome& outcome, const ParallelContext* context,
                      types::DurationMs duration) override;
  /// Writes the file: 255, or 4 after printing the error when it cannot be written.
  types::ExitCode finish(const std::vector<types::CollectError>& collect_errors, bool stopped,
                         const ReporterSession& session) override;
  /// Adds a failing case for one strict-mode violation (no node id: named "<strict>").
  void record_strict_violation(const std::optional<std::string>& node_id, std::string line);

  /// The document for the given results and suite time.
  static std::string render(const std::vector<JunitResult>& results, double elapsed_secs);

 private:
  std::filesystem::path path_;
  std::vector<JunitResult> results_;
  std::chrono::steady_clock::time_point start_;
};

/// Every character XML 1.0 does not allow becomes U+FFFD: controls below U+0020 other than tab,
/// LF and CR, U+FFFE and U+FFFF, and bytes that are not UTF-8 (encoded lone surrogates too).
std::string xml_safe(std::string_view text);
/// The dotted module path of a node id: before "::", without ".py", "/" as ".".
std::string junit_classname(std::string_view node_id);

}  // namespace quorvel::reporter
