#include "pipeline/pipeline.h"

#include <fmt/format.h>

namespace quorvel::pipeline {

std::string_view PipelinePhase::name() const {
  static constexpr std::string_view kNames[] = {"Empty",        "FilesCollected", "Prescanned", "MetadataFiltered",
                                                "SessionReady", "Collected",      "Ready",      "Executed"};
  return kNames[v.index()];
}

Unreachable unreachable(std::string_view operation, std::string_view phases) {
  return Unreachable{
      fmt::format("internal error: entered unreachable code: {} called outside {} phase", operation, phases)};
}

}  // namespace quorvel::pipeline
