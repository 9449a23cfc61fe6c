// Phases around the Python fixture session: starting it and collecting tests through it.

#include "pipeline/pipeline.h"

namespace quorvel::pipeline {

Step Pipeline::session() && {
  if (!std::holds_alternative<PipelinePhase::FilesCollected>(phase.v) &&
      !std::holds_alternative<PipelinePhase::MetadataFiltered>(phase.v))
    return fail(unreachable("session", "FilesCollected or MetadataFiltered"));
  return not_built("the fixture session");
}

Step Pipeline::collect() && {
  if (!std::holds_alternative<PipelinePhase::SessionReady>(phase.v))
    return fail(unreachable("collect", "SessionReady"));
  return not_built("test collection");
}

}  // namespace quorvel::pipeline
