#include "pipeline/pending.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace quorvel::pipeline::pending {
namespace {
bool g_color_forced = false;
}

std::string not_available(std::string_view what) { return fmt::format("{} is not available in this build yet", what); }

Result<Ok> start_coverage() { return fail(not_available("coverage (--cov)")); }

bool needs_python(query::ResourceKind resource, const std::optional<std::string>&) {
  return resource == query::ResourceKind::Fixtures || resource == query::ResourceKind::Plugins;
}

Result<std::string> run_query(const config::cli::QueryArgs&) { return fail(not_available("the query command")); }

Result<Ok> run_fzf(const config::cli::QueryArgs&) { return fail(not_available("the fuzzy finder")); }

Result<std::string> tree_fixtures() { return fail(not_available("the fixture tree")); }

bool stdout_color_support() {
  if (g_color_forced) return true;
  if (!isatty(STDOUT_FILENO)) return false;
  if (const char* no = std::getenv("NO_COLOR"); no && *no) return false;
  const char* term = std::getenv("TERM");
  return !(term && std::strcmp(term, "dumb") == 0);
}

void force_color_on() { g_color_forced = true; }

}  // namespace quorvel::pipeline::pending
