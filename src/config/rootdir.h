#pragma once
// The root directory of the project, and whether it configures Python plugins.

#include <filesystem>
#include <optional>

namespace quorvel::config {

/// The nearest directory at or above `start` (default ".") holding pyproject.toml, setup.cfg or
/// tox.ini; the canonical starting directory when none does.
std::filesystem::path find_rootdir(const std::optional<std::filesystem::path>& start);

/// Whether `dir` holds one of the markers find_rootdir looks for.
bool holds_root_marker(const std::filesystem::path& dir);

/// True when rootdir/pyproject.toml parses and [tool.quorvel] has a non-empty `plugins` array.
bool has_plugins_configured(const std::filesystem::path& rootdir);

}  // namespace quorvel::config
