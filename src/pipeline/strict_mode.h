#pragma once
// Applying the configured strict mode to the collected tests.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bridge/violation.h"
#include "pipeline/pipeline.h"
#include "strict/strict.h"
#include "types/exit.h"
#include "types/item.h"

namespace quorvel::pipeline {

/// What strict mode lets through: the tests to run, the tests held back because of a
/// per-test violation, every violation, and the summary lines of the suite-level ones.
struct StrictSplit {
  std::vector<types::TestItemPtr> items;
  std::vector<types::TestItemPtr> withheld;
  std::vector<strict::StrictViolation> violations;
  std::vector<std::string> suite_lines;
};

/// Without a mode: everything runs and the findings are ignored. "abort" with a violation:
/// prints the STRICT VIOLATIONS block, writes the report files of `run` and answers the exit
/// code (3, or a report writer's higher code). "enforce": holds back the tests a per-test
/// violation names.
std::variant<StrictSplit, types::ExitCode> apply_strict_mode(const PipelineShared& shared,
                                                             std::vector<types::TestItemPtr> items,
                                                             std::vector<bridge::RawViolation> raw);

/// The error message of the first per-test violation naming the node id, if any.
std::optional<std::string> held_back_message(const std::vector<strict::StrictViolation>& violations,
                                             std::string_view node_id);

}  // namespace quorvel::pipeline
