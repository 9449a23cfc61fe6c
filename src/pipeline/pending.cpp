#include "pipeline/pending.h"

#include <fmt/format.h>

namespace quorvel::pipeline::pending {

std::string not_available(std::string_view what) { return fmt::format("{} is not available in this build yet", what); }

Result<std::string> run_query(const config::cli::QueryArgs&) { return fail(not_available("the query command")); }

Result<Ok> run_fzf(const config::cli::QueryArgs&) { return fail(not_available("the fuzzy finder")); }

Result<std::string> tree_fixtures() { return fail(not_available("the fixture tree")); }

}  // namespace quorvel::pipeline::pending
