#pragma once
// What is known about the result of a test and of a collection.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "affected/error.h"
#include "types/item.h"
#include "types/node_id.h"

namespace quorvel::types {

enum class OutcomeKind : std::uint8_t {
  Passed,
  Failed,
  Error,
  Skipped,
  Warned,
  XFailed,
  XPassed,
  Timeout,
  Flaky,
  Unknown
};

/// Lower-case name of a kind ("passed" ... "unknown").
std::string_view outcome_kind_name(OutcomeKind kind) noexcept;
/// Maps an exact lower-case name to its kind; anything else is Unknown.
OutcomeKind outcome_kind_from_name(std::string_view name) noexcept;

struct Frame {
  std::string file;
  LineNo lineno = 0;
  std::string name;
  std::string line;
  std::vector<LocalVar> locals;
  friend bool operator==(const Frame&, const Frame&) = default;
};

struct ComparisonDetail {
  std::string left;
  std::string right;
  std::string op;
  std::vector<FieldDiff> field_diffs;
  friend bool operator==(const ComparisonDetail&, const ComparisonDetail&) = default;
};

struct FailureDiagnostic {
  std::string message;
  std::string file;
  std::string source_line;
  std::vector<Frame> frames;
  std::optional<ComparisonDetail> comparison;
  LineNo lineno = 0;
  friend bool operator==(const FailureDiagnostic&, const FailureDiagnostic&) = default;
};

/// Assert lines without a message; never stored empty.
using LineList = std::optional<std::vector<std::uint64_t>>;

namespace outcome {
struct Passed {
  LineList lines;
};
struct Failed {
  std::unique_ptr<FailureDiagnostic> diag;
};
struct Error {
  std::unique_ptr<FailureDiagnostic> diag;
};
struct Skipped {
  std::string message;
};
struct Warned {
  std::string message;
  LineList lines;
};
struct XFailed {
  std::string message;
};
struct XPassed {
  bool strict = false;
};
struct Timeout {
  std::string message;
};
struct Flaky {
  std::string message;
  OutcomeKind first_kind = OutcomeKind::Failed;
  std::uint64_t retries = 1;  // attempts after the first, the passing one included
};
}  // namespace outcome

/// The result of one test. Copying copies the payload deeply.
class TestOutcome {
 public:
  using Variant = std::variant<outcome::Passed, outcome::Failed, outcome::Error, outcome::Skipped, outcome::Warned,
                               outcome::XFailed, outcome::XPassed, outcome::Timeout, outcome::Flaky>;

  TestOutcome() : v_(outcome::Passed{}) {}
  template <typename T, typename = std::enable_if_t<std::is_constructible_v<Variant, T&&> &&
                                                    !std::is_same_v<std::decay_t<T>, TestOutcome>>>
  TestOutcome(T&& value) : v_(std::forward<T>(value)) {}
  TestOutcome(const TestOutcome& other);
  TestOutcome& operator=(const TestOutcome& other);
  TestOutcome(TestOutcome&&) noexcept = default;
  TestOutcome& operator=(TestOutcome&&) noexcept = default;

  static TestOutcome failed(FailureDiagnostic diag);
  static TestOutcome error(FailureDiagnostic diag);
  /// An error whose diagnostic holds only `message`.
  static TestOutcome error_message(std::string message);

  /// Error "Worker subprocess exited unexpectedly".
  static TestOutcome crashed_sentinel();
  /// Error "Worker subprocess unresponsive after {secs}s" and the limit as a duration.
  static std::pair<TestOutcome, DurationMs> timed_out_sentinel(std::chrono::nanoseconds limit);

  OutcomeKind kind() const noexcept { return static_cast<OutcomeKind>(v_.index()); }
  /// Failed, error, timeout, and xpassed when strict.
  bool is_failing() const noexcept;
  /// The kind the timing cache keeps as the test's last outcome: a strict xpass is kept as a
  /// failure, so that `--lf` and `--ff` take it up as the exit code and the reports do.
  OutcomeKind recorded_kind() const noexcept {
    return kind() == OutcomeKind::XPassed && is_failing() ? OutcomeKind::Failed : kind();
  }
  /// The diagnostic of a failed or errored outcome, else null.
  const FailureDiagnostic* diagnostic() const noexcept;

  const Variant& variant() const noexcept { return v_; }
  Variant& variant() noexcept { return v_; }
  template <typename T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&v_);
  }
  template <typename T>
  bool is() const noexcept {
    return std::holds_alternative<T>(v_);
  }

 private:
  Variant v_;
};

/// The outcome of one test as a worker reported it.
struct ResolvedOutcome {
  NodeId node_id;
  TestOutcome outcome;
  DurationMs duration = 0.0;
};

/// A problem found while collecting.
struct CollectError {
  struct File {
    std::filesystem::path path;
    std::string message;
  };
  struct Message {
    std::string message;
  };
  using Affected = affected::AffectedError;
  std::variant<File, Message, Affected> v;

  /// "collection error in {path}:\n{message}", the message itself, or the affected text.
  std::string to_string() const;
};

}  // namespace quorvel::types

// Displays a collection error (or a reference to one) with the same text as `to_string`.
template <>
struct fmt::formatter<quorvel::types::CollectError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const quorvel::types::CollectError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
