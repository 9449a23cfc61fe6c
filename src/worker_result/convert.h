#pragma once
// One road from a test's reported result to its outcome: worker result lines and the Python
// half's in-process outcome objects both become a RawOutcome, converted here.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "types/item.h"
#include "types/outcome.h"
#include "worker_result/wire.h"

namespace quorvel::worker_result {

namespace raw {
struct Passed {
  std::vector<std::uint64_t> no_message_lines;
};
struct Failed {
  std::string message;
  std::string file;
  std::string source_line;
  std::vector<types::Frame> frames;
  std::string left;
  std::string right;
  std::string op;
  std::vector<types::FieldDiff> field_diffs;
  types::LineNo lineno = 0;
};
struct Error {
  std::string message;
  std::string file;
  std::string source_line;
  std::vector<types::Frame> frames;
  types::LineNo lineno = 0;
};
struct Skipped {
  std::string message;
};
struct Warned {
  std::string message;
  std::vector<std::uint64_t> no_message_lines;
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
}  // namespace raw

/// A result exactly as the Python half describes it, without node id and duration.
struct RawOutcome {
  std::variant<raw::Passed, raw::Failed, raw::Error, raw::Skipped, raw::Warned, raw::XFailed, raw::XPassed,
               raw::Timeout>
      v;

  /// Consumes the raw result into the test's outcome; line numbers are kept as they are.
  types::TestOutcome into_test_outcome() &&;
};

/// Keeps the numbers above 0, in order and with repeats.
std::vector<std::uint64_t> filter_tips(const std::vector<std::int64_t>& lines);

/// Moves a traceback frame over field by field.
types::Frame into_frame(RawFrame&& frame);

}  // namespace quorvel::worker_result
