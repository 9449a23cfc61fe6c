#pragma once
// Shell completion scripts, written from the same command tree the parser uses.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "config/cli/command.h"
#include "config/cli/parser.h"

namespace quorvel::config::cli {

inline constexpr std::array<Shell, 5> kShells{Shell::Bash, Shell::Elvish, Shell::Fish, Shell::PowerShell, Shell::Zsh};

/// "bash", "elvish", "fish", "powershell" or "zsh".
std::string_view shell_name(Shell shell);
/// The shell named exactly so.
std::optional<Shell> shell_from_name(std::string_view name);

/// The completion script of the tree for the shell, under the tree's program name.
std::string completion_script(const CommandDef& tree, Shell shell);

}  // namespace quorvel::config::cli
