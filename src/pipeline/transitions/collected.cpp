// Phases that start from the collected tests: fixture-name validation, strict mode and selection.

#include <fmt/format.h>

#include "edit_distance/edit_distance.h"
#include "pipeline/helpers.h"
#include "pipeline/pipeline.h"

namespace quorvel::pipeline {

std::string format_fixture_errors(const std::vector<std::pair<types::NodeId, std::string>>& unknown,
                                  const std::vector<std::string>& known) {
  std::vector<std::string> lines;
  for (const auto& [node_id, name] : unknown) {
    if (auto suggestion = edit_distance::closest_match(name, known, 2))
      lines.push_back(fmt::format("  {} - fixture '{}' not found (did you mean '{}'?)", node_id.view(), name, *suggestion));
    else
      lines.push_back(fmt::format("  {} - fixture '{}' not found", node_id.view(), name));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

Step Pipeline::validate() && {
  if (!std::holds_alternative<PipelinePhase::Collected>(phase.v)) return fail(unreachable("validate", "Collected"));
  auto& collected = std::get<PipelinePhase::Collected>(phase.v);
  auto make_reporter = [this] { return shared.make_error_reporter(); };
  auto unknown = bridge::validate_fixture_names(collected.session, collected.items);
  if (!unknown) return Transition::exit(helpers::early_exit_with_error({std::move(unknown).error()}, make_reporter));
  if (unknown->empty()) return Transition::next(std::move(*this));
  auto known = bridge::registered_fixture_names(collected.session);
  std::string message =
      "ERROR collecting tests\n" + format_fixture_errors(*unknown, known ? *known : std::vector<std::string>{});
  types::CollectError error{types::CollectError::Message{std::move(message)}};
  return Transition::exit(helpers::early_exit_with_error({std::move(error)}, make_reporter));
}

Step Pipeline::strict_or_skip() && {
  if (!std::holds_alternative<PipelinePhase::Collected>(phase.v))
    return fail(unreachable("strict_or_skip", "Collected"));
  return not_built("strict mode and test selection");
}

}  // namespace quorvel::pipeline
