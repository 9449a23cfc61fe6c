#pragma once

#include <functional>
#include <string>
#include <vector>

#include "types/exit.h"
#include "util/result.h"

namespace quorvel::config::cli {
struct InspectArgs;
}

namespace quorvel::pipeline {

/// A Python exception is set in the interpreter; the caller raises it.
struct PythonRaised {};

/// Runs the `inspect` command. The inspector sits above the pipeline, so the entry point
/// hands it in; the pipeline only parses the command line that names it.
using InspectCommand = std::function<types::ExitCode(const config::cli::InspectArgs&)>;

/// Runs one command line (without the program name) and returns its exit code.
Result<types::ExitCode, PythonRaised> run(std::vector<std::string> args, const InspectCommand& inspect);

struct Unreachable;
/// Abandons a command whose phase was called out of order: the message goes to standard
/// error and becomes the pending RuntimeError.
PythonRaised abandon(const Unreachable& unreachable);

}  // namespace quorvel::pipeline
