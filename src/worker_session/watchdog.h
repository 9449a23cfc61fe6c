#pragma once
// The silence limit of a worker. Every conversion saturates: a huge per-test time limit
// gives a watchdog that never fires, not one that wraps around to a few seconds.

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "worker_protocol.h"

namespace quorvel::worker_session {

/// Silence limit without a per-test time limit (the worker's constant: it spaces its heartbeat
/// to fit).
inline constexpr std::uint64_t kDefaultWatchdogSecs = worker_protocol::kSilenceLimitSecs;
/// Grace added to a per-test time limit (the worker's constant: its own guards act within it).
inline constexpr std::uint64_t kWatchdogGraceSecs = worker_protocol::kLimitGraceSecs;
/// Environment variable replacing the silence limit of a run without a per-test time limit:
/// whole seconds, at least 1. The worker reads it too and spaces its heartbeat to fit.
using worker_protocol::kWatchdogEnvVar;

/// How long past its limit a test on the interpreter thread may run before the watchdog acts:
/// the grace a worker gets.
inline std::chrono::seconds watchdog_grace() { return std::chrono::seconds(kWatchdogGraceSecs); }

/// The silence limit of a run without a per-test time limit: the environment's value when it
/// is a whole number of seconds from 1 up (a larger one saturates), else 600 s.
std::uint64_t no_limit_watchdog_secs();

/// The teardown warning of a scope whose fixtures were still being torn down `grace_secs` past
/// their time limit (none: past the silence limit), when the run was ended for it.
std::string teardown_overrun_message(std::optional<double> limit_secs, std::uint64_t grace_secs);

/// `no_limit` without a time limit, else the limit plus 30 s, saturating at the largest value.
constexpr std::uint64_t watchdog_secs(std::optional<std::uint64_t> timeout_secs,
                                      std::uint64_t no_limit = kDefaultWatchdogSecs) {
  if (!timeout_secs) return no_limit;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  return *timeout_secs > max - kWatchdogGraceSecs ? max : *timeout_secs + kWatchdogGraceSecs;
}

/// The seconds as a steady-clock duration, capped at the clock's largest duration.
inline std::chrono::steady_clock::duration saturating_duration(std::uint64_t secs) {
  using D = std::chrono::steady_clock::duration;
  constexpr auto max_secs = std::chrono::duration_cast<std::chrono::seconds>(D::max()).count();
  if (secs >= static_cast<std::uint64_t>(max_secs)) return D::max();
  return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

/// Now plus the seconds, capped at the clock's far end.
inline std::chrono::steady_clock::time_point deadline_after_secs(std::uint64_t secs) {
  auto now = std::chrono::steady_clock::now();
  auto d = saturating_duration(secs);
  if (d > std::chrono::steady_clock::time_point::max() - now) return std::chrono::steady_clock::time_point::max();
  return now + d;
}

}  // namespace quorvel::worker_session
