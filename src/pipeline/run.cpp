#include "pipeline/run.h"

#include <cstdio>

namespace quorvel::pipeline {

Result<types::ExitCode, PythonRaised> run(std::vector<std::string> args) {
  std::fputs("error: the run pipeline is not available in this build yet\n", stderr);
  return types::exit_code::kUsage;
}

}  // namespace quorvel::pipeline
