/*
 * Writes one "error: " line to standard error and returns the usage exit code.
 */
#include "types/usage_error.h"

#include <string>

#include "util/output.h"

namespace quorvel::types {

void print_error(std::string_view message) {
  std::string line;
  // Seven bytes for "error: " and one for the newline.
  line.reserve(message.size() + 8);
  line += "error: ";
  line += message;
  line += '\n';
  util::write_stderr(line);
}

ExitCode usage_error(std::string_view message) {
  print_error(message);
  return exit_code::kUsage;
}

}  // namespace quorvel::types
