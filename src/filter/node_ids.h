#pragma once
// Selection of tests by node ids: literal selectors (an id and what lies under it) and glob
// selectors (whole ids, brackets literal), beside paths given whole.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "collector/glob.h"
#include "types/item.h"
#include "types/node_id.h"
#include "types/targets.h"

namespace quorvel::filter {

struct PathHash {
  std::size_t operator()(const std::filesystem::path& p) const noexcept { return std::filesystem::hash_value(p); }
};

/// One statically found test of a file: its name and, for a method, its class.
struct PrescannedTest {
  std::string_view name;
  std::optional<std::string_view> class_name;
};

/// Whether the selector selects the candidate, its parametrised cases or what lies under it;
/// with `both_directions`, also a selector below the candidate.
bool matches_node_id_prefix(std::string_view candidate, std::string_view selector, bool both_directions);

/// The text with every "[" and "]" made literal for the glob matcher.
std::string escape_node_id_brackets(std::string_view text);

/// One matcher per selector that compiles, in order; each bad one is warned about on stderr.
std::vector<collector::Glob> build_glob_matchers(const std::vector<std::string_view>& selectors);

/// The position of the first path given whole that holds the file (component-wise), if any.
std::optional<std::size_t> whole_path_position(std::string_view file, const types::TargetPositions& targets);

/// The items that some target selects, each once: an item below a path given whole, or one a
/// selector matches. They come in the order of the first target that selects each, and in
/// their own order for the same target. All of them when there is no selector.
std::vector<types::TestItemPtr> filter_by_node_ids(std::vector<types::TestItemPtr> items,
                                                   const std::vector<types::NodeId>& selectors,
                                                   const types::TargetPositions& targets);

/// The literal selectors that select no item, in selector order.
std::vector<types::NodeId> unmatched_literal_targets(const std::vector<types::NodeId>& selectors,
                                                     const std::vector<types::TestItemPtr>& items);

/// The "error: no such test" text, targets shown relative to the root (or the current) directory.
std::string render_unmatched_targets(const std::vector<types::NodeId>& targets, std::string_view root_dir);

/// Whether a pre-scanned file may hold a selected test: it is below a path given whole, or one
/// of its tests may match a selector.
bool file_matches_node_ids(std::string_view path, const std::vector<PrescannedTest>& prescanned,
                           const std::vector<std::string>& selectors, const types::TargetPositions& targets);

}  // namespace quorvel::filter
