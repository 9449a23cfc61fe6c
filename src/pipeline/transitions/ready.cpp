// The phase that runs the selected tests.

#include "pipeline/pipeline.h"

namespace quorvel::pipeline {

Step Pipeline::execute() && {
  if (!std::holds_alternative<PipelinePhase::Ready>(phase.v)) return fail(unreachable("execute", "Ready"));
  return not_built("test execution");
}

}  // namespace quorvel::pipeline
