#include "worker_session/watchdog.h"

#include <cstdlib>
#include <string_view>

namespace quorvel::worker_session {

std::uint64_t no_limit_watchdog_secs() {
  const char* env = std::getenv(kWatchdogEnvVar);
  if (!env || !*env) return kDefaultWatchdogSecs;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t secs = 0;
  for (char ch : std::string_view(env)) {
    if (ch < '0' || ch > '9') return kDefaultWatchdogSecs;
    auto digit = static_cast<std::uint64_t>(ch - '0');
    secs = secs > (max - digit) / 10 ? max : secs * 10 + digit;
  }
  return secs == 0 ? kDefaultWatchdogSecs : secs;
}

}  // namespace quorvel::worker_session
