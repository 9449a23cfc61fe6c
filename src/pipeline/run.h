#pragma once

#include <string>
#include <vector>

#include "types/exit.h"
#include "util/result.h"

namespace quorvel::pipeline {

/// A Python exception is set in the interpreter; the caller raises it.
struct PythonRaised {};

/// Runs one command line (without the program name) and returns its exit code.
Result<types::ExitCode, PythonRaised> run(std::vector<std::string> args);

struct Unreachable;
/// Abandons a command whose phase was called out of order: the message goes to standard
/// error and becomes the pending RuntimeError.
PythonRaised abandon(const Unreachable& unreachable);

}  // namespace quorvel::pipeline
