/*
 * Formats the message for an operation this build lacks, and starting coverage always fails with
 * it.
 */
#include "pipeline/pending.h"

#include <fmt/format.h>

namespace quorvel::pipeline::pending {

std::string not_available(std::string_view what) { return fmt::format("{} is not available in this build yet", what); }

// Never succeeds; its error reads "coverage (--cov) is not available in this build yet".
Result<Ok> start_coverage() { return fail(not_available("coverage (--cov)")); }

}  // namespace quorvel::pipeline::pending
