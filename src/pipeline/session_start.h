#pragma once
// The session start and the common early exit of the phases.

#include <functional>
#include <variant>
#include <vector>

#include "bridge/session.h"
#include "bridge/violation.h"
#include "pipeline/pipeline.h"
#include "reporter/reporter.h"
#include "types/exit.h"
#include "types/outcome.h"

namespace quorvel::pipeline {

/// Builds the reporter for an early exit; called only when one happens.
using MakeReporter = std::function<reporter::ReporterPtr()>;

/// Finishes a freshly built reporter with the errors and an empty session; its code, 255 read as 0.
types::ExitCode early_exit_with_error(const std::vector<types::CollectError>& errors,
                                      const MakeReporter& make_reporter);

/// A started fixture session and the violations its conftest files gave.
struct StartedSession {
  bridge::FixtureSession session;
  std::vector<bridge::RawViolation> violations;
};

/// Opens the fixture session over the conftests, loads the plugins with their fixture homes and
/// initialises the async backend; a failure ends through the early exit and releases the session.
std::variant<StartedSession, types::ExitCode> init_session(const std::vector<std::filesystem::path>& conftests,
                                                           const PipelineShared& shared,
                                                           const MakeReporter& make_reporter);

}  // namespace quorvel::pipeline
