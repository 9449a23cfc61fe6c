/*
 * Maps a failure's message to a fixed hint by substring match. The await wording is tested before
 * the shared-fixture wording, so a message that matches both gets the async hint.
 */
#include "reporter/format/suggestions.h"

namespace quorvel::reporter::format {

std::optional<std::string> suggest_fix(const types::TestOutcome& outcome) {
  const types::FailureDiagnostic* d = outcome.diagnostic();
  // No diagnostic, or an empty message, gives no hint.
  if (!d || d->message.empty()) return std::nullopt;
  const std::string& m = d->message;
  auto has = [&](const char* s) { return m.find(s) != std::string::npos; };
  if (has("can't be used in 'await'") || has("cannot be used in 'await'"))
    return "The test is async but a fixture returned a non-awaitable value. Mark the fixture as "
           "`async def` or make the test synchronous.";
  if (has("SharedFixtureMutationError") || has("shared fixture"))
    return "Shared fixtures are frozen to prevent cross-test mutation. Use `shared=False` for a "
           "mutable per-test copy.";
  return std::nullopt;
}

}  // namespace quorvel::reporter::format
