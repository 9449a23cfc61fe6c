// Phases that start from the collected test files: change-based narrowing and the pre-scan.

#include "pipeline/pipeline.h"

namespace quorvel::pipeline {

Step Pipeline::affected() && {
  if (!std::holds_alternative<PipelinePhase::FilesCollected>(phase.v))
    return fail(unreachable("affected", "FilesCollected"));
  // Without --affected there is nothing to narrow.
  if (!shared.config.filter.affected) return Transition::next(std::move(*this));
  return not_built("change-based selection (--affected)");
}

Step Pipeline::prescan() && {
  if (!std::holds_alternative<PipelinePhase::FilesCollected>(phase.v))
    return fail(unreachable("prescan", "FilesCollected"));
  return not_built("the pre-scan of test files");
}

}  // namespace quorvel::pipeline
