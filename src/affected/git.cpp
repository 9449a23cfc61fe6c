#include "affected/git.h"

#include <vector>

namespace quorvel::affected::git {
namespace {

Result<process::Output, process::ProcessError> run_git(std::vector<std::string> args, const std::filesystem::path& dir,
                                                       const process::Interrupted& interrupted) {
  process::Command command;
  command.program = "git";
  command.args = std::move(args);
  command.cwd = dir.string();
  command.stderr_mode = process::Stdio::Pipe;
  // An empty input: git never waits on the terminal (a pager, a credential prompt).
  return process::run_capture(std::move(command), std::string_view(), interrupted);
}

}  // namespace

Result<process::Output, process::ProcessError> show_toplevel(const std::filesystem::path& dir,
                                                             const process::Interrupted& interrupted) {
  return run_git({"--no-optional-locks", "rev-parse", "--show-toplevel"}, dir, interrupted);
}

Result<process::Output, process::ProcessError> diff_names(const std::filesystem::path& toplevel,
                                                          const std::string& base,
                                                          const process::Interrupted& interrupted) {
  // Without --no-renames a moved module is listed under its new path only, and the tests that
  // still import it by its old name (and now fail) would not be selected.
  return run_git({"--no-optional-locks", "diff", "--name-only", "--no-renames", "-z", "--end-of-options", base, "--"},
                 toplevel, interrupted);
}

Result<process::Output, process::ProcessError> untracked_names(const std::filesystem::path& toplevel,
                                                               const process::Interrupted& interrupted) {
  return run_git({"--no-optional-locks", "ls-files", "--others", "--exclude-standard", "-z", "--", "*.py"}, toplevel,
                 interrupted);
}

Result<process::Output, process::ProcessError> tracked_names(const std::filesystem::path& toplevel,
                                                             const std::vector<std::string>& dirs,
                                                             const process::Interrupted& interrupted) {
  // Literal: a directory's name is never read as a pattern.
  std::vector<std::string> args{"--no-optional-locks", "--literal-pathspecs", "ls-files", "-z", "--"};
  args.insert(args.end(), dirs.begin(), dirs.end());
  return run_git(std::move(args), toplevel, interrupted);
}

}  // namespace quorvel::affected::git
