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

}  // namespace quorvel::pipeline
