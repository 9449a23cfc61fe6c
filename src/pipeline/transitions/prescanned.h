#pragma once
// The per-file test of the metadata filter: can a pre-scanned file hold a selected test?

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "filter/last_failed.h"
#include "filter/node_ids.h"
#include "pipeline/pipeline.h"
#include "prescan/prescan.h"

namespace quorvel::pipeline::transitions {

/// The selection settings every per-file test reads; built once, shared read-only.
struct MetadataFilterInputs {
  std::optional<std::string> expression;
  std::vector<std::string> node_ids;
  /// The run's last failures, as the cache holds them; none when they do not narrow the files.
  const filter::LastFailed* failed_ids = nullptr;
  types::TargetPositions targets;
  bool has_node_ids = false;
  bool failed_only = false;
};

/// False as soon as the node ids, the expression or the last failures rule out every
/// pre-scanned test of the file; an expression that does not parse rules out nothing.
bool file_passes_all_filters(const std::filesystem::path& path, const std::vector<prescan::PrescanItem>& items,
                             const MetadataFilterInputs& inputs);

/// The inputs of the run's per-file tests; the last failures only when `failed_only`.
MetadataFilterInputs metadata_filter_inputs(PipelineShared& shared, bool failed_only);

/// What the pre-scan tells of the recorded failures among a run's selected tests.
enum class FailuresSeen {
  /// None of them is a pre-scanned test that the node ids and the expression select.
  None,
  /// Only the import can tell: a failed parametrised case, or a file read as dynamic or not at all.
  Unsure,
  /// At least one is a pre-scanned test that the node ids and the expression select.
  Selected,
};

/// Whether the recorded failures (`inputs.failed_ids`, set and not empty) are among the tests the other
/// filters select in these pre-scanned files.
FailuresSeen failures_seen(const std::vector<PrescanModule>& modules, const MetadataFilterInputs& inputs);

}  // namespace quorvel::pipeline::transitions
