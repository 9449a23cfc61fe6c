#include "pipeline/pipeline.h"

#include <fmt/format.h>

#include "reporter/factory.h"

namespace quorvel::pipeline {

reporter::ReporterPtr PipelineShared::make_error_reporter() const {
  reporter::ReporterOpts opts = reporter_opts;
  opts.verbosity = config::Verbosity::Normal;
  std::optional<std::filesystem::path> json, junit;
  if (auto run = std::get_if<config::cli::RunArgs>(&command.v)) {
    json = run->json;
    junit = run->junit_xml;
  }
  return reporter::make_reporter(std::move(opts), terminal_output, json, junit, {});
}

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
