#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "types/node_id.h"
#include "types/outcome.h"

namespace quorvel::types {

/// The exit code of a run: 0 success, 1 failing outcome, 2 stopped at the failure limit,
/// 3 collection errors, 4 usage and configuration errors. 255 means "no opinion" and
/// never leaves `run`.
using ExitCode = std::uint8_t;

namespace exit_code {
inline constexpr ExitCode kSuccess = 0;
inline constexpr ExitCode kFailure = 1;
inline constexpr ExitCode kStopped = 2;
inline constexpr ExitCode kCollection = 3;
inline constexpr ExitCode kUsage = 4;
inline constexpr ExitCode kNoOpinion = 255;
}  // namespace exit_code

/// Reads a final 255 as 0.
constexpr ExitCode final_exit_code(ExitCode code) noexcept {
  return code == exit_code::kNoOpinion ? exit_code::kSuccess : code;
}

/// The timing record of one executed test.
struct TestTiming {
  NodeId node_id;
  DurationMs duration = 0.0;
  OutcomeKind kind = OutcomeKind::Unknown;
  /// What the timing cache keeps as the test's last outcome where that is not `kind`: a strict
  /// xpass is kept as a failure, for `--lf` and `--ff`; the retry step goes by `kind`.
  std::optional<OutcomeKind> recorded{};
};

/// The timing record of a test that ended with `outcome` after `duration` milliseconds.
inline TestTiming timing_of(NodeId node_id, DurationMs duration, const TestOutcome& outcome) {
  const OutcomeKind recorded = outcome.recorded_kind();
  return TestTiming{std::move(node_id), duration, outcome.kind(),
                    recorded == outcome.kind() ? std::nullopt : std::optional<OutcomeKind>(recorded)};
}

}  // namespace quorvel::types
