// The phase that starts from an empty pipeline: finding the test files.

#include "pipeline/pipeline.h"

namespace quorvel::pipeline {

Step Pipeline::collect_files() && {
  if (!std::holds_alternative<PipelinePhase::Empty>(phase.v)) return fail(unreachable("collect_files", "Empty"));
  return not_built("test file collection");
}

}  // namespace quorvel::pipeline
