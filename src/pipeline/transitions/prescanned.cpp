// The phase that narrows the pre-scanned test files by their metadata.

#include "pipeline/pipeline.h"

namespace quorvel::pipeline {

Step Pipeline::filter_metadata() && {
  if (!std::holds_alternative<PipelinePhase::Prescanned>(phase.v))
    return fail(unreachable("filter_metadata", "Prescanned"));
  return not_built("the metadata filter");
}

}  // namespace quorvel::pipeline
