// Phases that start from the collected tests: fixture-name validation, strict mode and selection.

#include "pipeline/pipeline.h"

namespace quorvel::pipeline {

Step Pipeline::validate() && {
  if (!std::holds_alternative<PipelinePhase::Collected>(phase.v)) return fail(unreachable("validate", "Collected"));
  return not_built("fixture-name validation");
}

Step Pipeline::strict_or_skip() && {
  if (!std::holds_alternative<PipelinePhase::Collected>(phase.v))
    return fail(unreachable("strict_or_skip", "Collected"));
  return not_built("strict mode and test selection");
}

}  // namespace quorvel::pipeline
