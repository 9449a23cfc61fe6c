#include "pipeline/pipeline.h"

#include <fmt/format.h>

#include "util/output.h"

namespace quorvel::pipeline {

std::string_view PipelinePhase::name() const {
  static constexpr std::string_view kNames[] = {"Empty",    "FilesCollected", "Prescanned", "MetadataFiltered",
                                                "SessionReady", "Collected",   "Ready",      "Executed"};
  return kNames[v.index()];
}

Unreachable unreachable(std::string_view operation, std::string_view phases) {
  return Unreachable{fmt::format("internal error: entered unreachable code: {} called outside {} phase", operation, phases)};
}

Transition not_built(std::string_view what) {
  util::write_stderr(fmt::format("error: {} is not available in this build yet\n", what));
  return Transition::exit(types::exit_code::kUsage);
}

}  // namespace quorvel::pipeline
