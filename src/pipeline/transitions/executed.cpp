// Phases after execution: retries and finalisation.

#include "pipeline/pipeline.h"

namespace quorvel::pipeline {

Step Pipeline::retry() && {
  if (!std::holds_alternative<PipelinePhase::Executed>(phase.v)) return fail(unreachable("retry", "Executed"));
  // Without configured retries the pipeline passes through unchanged.
  if (shared.config.retries == 0) return Transition::next(std::move(*this));
  return not_built("retries");
}

Result<types::ExitCode, Unreachable> Pipeline::finalize() && {
  if (!std::holds_alternative<PipelinePhase::Executed>(phase.v)) return fail(unreachable("finalize", "Executed"));
  auto t = not_built("finalisation");
  return std::get<Transition::Exit>(t.v).code;
}

}  // namespace quorvel::pipeline
