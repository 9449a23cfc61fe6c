#include "query/fzf.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include "process/process.h"
#include "query/collect.h"
#include "query/format.h"
#include "query/run_query.h"

extern char** environ;

namespace quorvel::query::fzf {
namespace {

/// While the finder runs it owns the terminal: Ctrl+C and Ctrl+\ are its keys, and they reach
/// the whole foreground group. The waiting parent ignores both, as system(3) does, so that a
/// Ctrl+C meant for the finder (or for a run it became) does not end this process with a
/// traceback once the wait returns.
class IgnoreInteractiveSignals {
 public:
  IgnoreInteractiveSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &old_int_);
    sigaction(SIGQUIT, &ignore, &old_quit_);
  }
  ~IgnoreInteractiveSignals() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGQUIT, &old_quit_, nullptr);
  }
  IgnoreInteractiveSignals(const IgnoreInteractiveSignals&) = delete;
  IgnoreInteractiveSignals& operator=(const IgnoreInteractiveSignals&) = delete;

 private:
  struct sigaction old_int_ {};
  struct sigaction old_quit_ {};
};

/// Writes everything, retrying interrupted writes; any other failure (the user left the finder
/// before it read its input) ends the write quietly.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace

std::vector<std::string> fzf_arguments(ResourceKind kind) {
  std::vector<std::string> args = {
      "--ansi",
      "--delimiter=\t",
      "--with-nth=1..",
      fmt::format("--preview=quorvel query {} --detail {{1}} --color always", resource_name(kind)),
      "--preview-window=right:50%:wrap",
      "--bind=ctrl-y:execute-silent(echo -n {1} | xclip -selection clipboard 2>/dev/null || echo -n {1} | pbcopy "
      "2>/dev/null)",
      "--bind=ctrl-e:execute($EDITOR {2} 2>/dev/null)",
  };
  switch (kind) {
    case ResourceKind::Tests:
      args.insert(args.end(), {"--multi", "--bind=enter:become(quorvel run -- {+1})", "--bind=ctrl-r:become(quorvel debug -- {1})",
                               "--header=TAB select \u2502 ENTER run \u2502 ^R debug \u2502 ^Y copy \u2502 ^E edit"});
      break;
    case ResourceKind::Fixtures:
      args.insert(args.end(),
                  {"--bind=enter:execute(quorvel query fixtures --tree)", "--header=ENTER tree \u2502 ^Y copy \u2502 ^E edit"});
      break;
    case ResourceKind::Marks:
    case ResourceKind::Plugins:
      args.emplace_back("--header=^Y copy \u2502 ^E edit");
      break;
  }
  return args;
}

std::optional<std::vector<std::string>> fzf_environment(const std::vector<std::string>& environment,
                                                        const std::filesystem::path& python_executable) {
  if (python_executable.empty()) return std::nullopt;
  const std::filesystem::path dir = python_executable.parent_path();
  if (dir.empty() || ::access((dir / "quorvel").c_str(), X_OK) != 0) return std::nullopt;
  std::vector<std::string> out = environment;
  for (auto& entry : out) {
    if (entry.rfind("PATH=", 0) != 0) continue;
    entry = "PATH=" + dir.string() + (entry.size() > 5 ? ":" + entry.substr(5) : "");
    return out;
  }
  out.push_back("PATH=" + dir.string());
  return out;
}

Result<Ok> run_fzf(const config::cli::QueryArgs& args, const std::vector<std::filesystem::path>& files,
                   const bridge::FixtureSession* session, const config::Config& config,
                   const std::filesystem::path& python_executable) {
  // A bad expression is refused before any file is read or Python is asked.
  std::optional<Expr> expr;
  if (args.expression) {
    auto compiled = compile_for(args.resource, *args.expression);
    if (!compiled) return fail(std::move(compiled.error()));
    expr = std::move(*compiled);
  }
  auto entries = collect_entries(args.resource, files, session, config);
  if (!entries) return fail(std::move(entries.error()));
  if (expr) *entries = filter_entries(std::move(*entries), *expr);
  if (entries->empty()) return fail(std::string("no results to display"));

  const std::string input = format_tab(*entries, default_columns(args.resource));
  process::Command command;
  command.program = "fzf";
  command.args = fzf_arguments(args.resource);
  command.env = fzf_environment(current_environment(), python_executable);
  command.stdin_mode = process::Stdio::Pipe;

  IgnoreInteractiveSignals ignore_signals;
  auto child = process::spawn(command);
  if (!child) {
    if (child.error().code == ENOENT) return fail(std::string("fzf not found. Install fzf to use --fzf."));
    return fail(fmt::format("failed to spawn fzf: {}", child.error().message));
  }
  write_all(child->stdin_pipe.get(), input);
  // Closing the pipe is the end of the input the finder waits for.
  child->stdin_pipe.reset();
  auto status = child->wait();
  if (!status) return fail(fmt::format("fzf error: {}", status.error().message));
  // Quitting, picking, or a command the finder became: whatever its status, the run went as asked.
  return Ok{};
}

}  // namespace quorvel::query::fzf
