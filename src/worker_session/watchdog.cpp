/*
 * Builds the warning for a fixture teardown that overran its limit, and reads the silence limit of
 * a run without a per-test time limit from the environment, falling back to the worker's default.
 */
#include "worker_session/watchdog.h"

#include <fmt/format.h>

#include <cstdlib>
#include <string_view>

namespace quorvel::worker_session {

std::string teardown_overrun_message(std::optional<double> limit_secs, std::uint64_t grace_secs) {
  if (!limit_secs)
    return fmt::format("fixture teardown did not end within {}s; the run was ended, without the remaining teardowns",
                       grace_secs);
  return fmt::format(
      "fixture teardown ran past the time limit of {:g}s and did not end within {}s more; the run was ended, "
      "without the remaining teardowns",
      *limit_secs, grace_secs);
}

std::uint64_t no_limit_watchdog_secs() {
  const char* env = std::getenv(kWatchdogEnvVar);
  if (!env || !*env) return kDefaultWatchdogSecs;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t secs = 0;
  for (char ch : std::string_view(env)) {
    // Any non-digit, a sign or space included, makes the whole value fall back to the default.
    if (ch < '0' || ch > '9') return kDefaultWatchdogSecs;
    auto digit = static_cast<std::uint64_t>(ch - '0');
    // Once the next step would pass the largest value, secs sticks at max.
    secs = secs > (max - digit) / 10 ? max : secs * 10 + digit;
  }
  // "0" or "000" reads as zero, below the one-second minimum, so the default applies.
  return secs == 0 ? kDefaultWatchdogSecs : secs;
}

}  // namespace quorvel::worker_session
