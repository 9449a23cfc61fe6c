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
  /// `git diff` refused the base revision; `message` is git's standard error.
  struct BadBase {
    std::string base;
    std::string message;
  };
  std::variant<NotGitRepo, GitFailed, BadBase> kind;

  /// One line: "--affected requires a git repository", "git command failed: {text}" or "git
  /// could not compare with '{base}' ({text})", where text is the first line of git's message.
  std::string to_string() const;
};

}  // namespace quorvel::affected
