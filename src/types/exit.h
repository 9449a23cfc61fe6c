#pragma once

#include <cstdint>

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
};

}  // namespace quorvel::types
