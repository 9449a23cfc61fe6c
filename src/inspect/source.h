#pragma once
// A node's file: where it is, its lines for the source view, and the hand-off to the editor.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inspect/graph/model.h"
#include "inspect/term/buffer.h"

namespace quorvel::inspect {

struct SourceLocation {
  std::string path;
  std::uint32_t line = 1;
};

/// The file of a fixture (not a plugin's or a built-in one) or a test; none for other kinds.
std::optional<SourceLocation> node_source_location(const graph::InspectGraph& graph, graph::NodeRef node);

/// The path as a file to open: a relative path is taken below the root directory, where the
/// graph's paths are relative to, not below the current directory.
std::string resolve_against_root(std::string_view root, std::string_view path);

/// Reading stops here: a view scrolled by a 16-bit offset can never show further.
inline constexpr std::size_t kMaxSourceLines = 65535 + 1024;

/// The numbered lines of the file at `path`, shown as `display`; a read error becomes the one
/// line "  Error reading {display}: {error}".
std::vector<term::Line> read_source_lines(const std::string& path, std::string_view display);

/// The editor: VISUAL, else EDITOR, else "vi".
std::string editor_program();

/// Runs the editor on the file with "+{line}" and the path, waiting for it with SIGINT and
/// SIGQUIT ignored (they belong to the editor then). When it could not start or did not end
/// with status 0, the text to tell the user, naming the editor.
std::optional<std::string> open_in_editor(const std::string& path, std::uint32_t line);

}  // namespace quorvel::inspect
