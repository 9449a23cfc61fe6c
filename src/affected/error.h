#pragma once

#include <string>
#include <variant>

namespace quorvel::affected {

/// The failure of change-based selection.
struct AffectedError {
  struct NotGitRepo {};
  struct GitFailed {
    std::string message;
  };
  std::variant<NotGitRepo, GitFailed> kind;

  /// "--affected requires a git repository" or "git command failed: {text}".
  std::string to_string() const;
};

}  // namespace quorvel::affected
