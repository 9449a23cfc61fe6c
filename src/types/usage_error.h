#pragma once
// The one way a command refuses bad input or configuration: "error: ..." on standard error and
// exit code 4.

#include <string_view>

#include "types/exit.h"

namespace quorvel::types {

/// Prints "error: {message}" and a newline to standard error.
void print_error(std::string_view message);

/// Prints the message as `print_error` does; the usage error code, for the caller to return.
ExitCode usage_error(std::string_view message);

}  // namespace quorvel::types
