/*
 * Decides whether standard output gets colour, with a process-wide override that force_color_on
 * sets and nothing clears.
 */
#include "colors/terminal.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace quorvel::colors {
namespace {
bool g_color_forced = false;
}

bool stdout_color_support() {
  if (g_color_forced) return true;
  if (!isatty(STDOUT_FILENO)) return false;
  // A NO_COLOR that is set but empty does not disable colour.
  if (const char* no = std::getenv("NO_COLOR"); no && *no) return false;
  const char* term = std::getenv("TERM");
  return !(term && std::strcmp(term, "dumb") == 0);
}

void force_color_on() { g_color_forced = true; }

}  // namespace quorvel::colors
