#pragma once
// The first half of every call of `run`: resolve the command line, finish the commands that
// need no test pipeline, and build the state that all phases share.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pipeline/pipeline.h"
#include "pipeline/run.h"

namespace quorvel::pipeline {

/// A pipeline in phase `Empty`, or the exit code of an invocation that is already finished.
struct Setup {
  std::variant<Pipeline, types::ExitCode> v;
};

/// Resolves `args` (without the program name) and sets the invocation up.
Result<Setup, PythonRaised> setup(std::vector<std::string> args, const InspectCommand& inspect);

/// The pipeline command of a parsed command, when it has one.
std::optional<PipelineCommand> pipeline_command(const config::cli::Command& command);

/// The path arguments of a pipeline command, in argument order.
const std::vector<std::filesystem::path>& command_paths(const config::cli::Command& command);

/// Prints the internal dispatch error of a command that the test pipeline does not run; 4.
types::ExitCode refuse_misdispatched(const config::cli::Command& command);

/// Prints the refusal and answers 4 when a path argument does not exist.
std::optional<types::ExitCode> refuse_missing_targets(const config::cli::Command& command);

/// The same refusal for relative path arguments that do not exist below the root directory,
/// where the run will look for them.
std::optional<types::ExitCode> refuse_missing_under_root(const config::cli::Command& command,
                                                         const std::filesystem::path& root);

/// Config::load, then the merge that belongs to the command.
config::Config load_config(PipelineCommand kind, const config::cli::Command& command,
                           const std::filesystem::path& rootdir);

/// The shared state of the phases: cache, colour decision, interpreter path.
Result<PipelineShared, PythonRaised> build_shared(config::Config config, config::cli::Command command,
                                                  std::filesystem::path rootdir);

/// The query arguments that the deprecated `fixtures` runs with.
config::cli::QueryArgs fixtures_query(const config::cli::FixturesArgs& args);

/// The report printed by `env`.
std::string env_string();
/// The same, reading the operating-system description from the given os-release file.
std::string env_string_from(const std::filesystem::path& os_release);

}  // namespace quorvel::pipeline
