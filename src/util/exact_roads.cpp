/*
 * Reads the switch variable on the first call only and caches whether it is non-empty.
 */
#include "util/exact_roads.h"

#include <cstdlib>
#include <string>

namespace quorvel::util {

bool exact_roads() {
  static const bool on = [] {
    const char* env = std::getenv(std::string(kExactRoadsEnvVar).c_str());
    return env != nullptr && *env != '\0';
  }();
  return on;
}

}  // namespace quorvel::util
