#include "query/fzf.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <unordered_map>

#include <fmt/format.h>

#include "process/fatal_signal.h"
#include "process/interactive.h"
#include "process/process.h"
#include "query/collect.h"
#include "query/format.h"
#include "query/run_query.h"

extern char** environ;

namespace quorvel::query::fzf {
namespace {

// The finder while it runs; read by the signal handler below, so an atomic and nothing else.
std::atomic<pid_t> g_finder{0};

// SIGTERM or SIGHUP to this process must not leave the finder (or the run it became) behind,
// still owning the terminal in raw mode. It gets SIGTERM, which lets it restore the terminal,
// and a second to end before SIGKILL; then this process ends by the signal it received.
extern "C" void end_finder_then_die(int signo) {
  const int saved = errno;
  const pid_t pid = g_finder.load();
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    bool reaped = false;
    for (int i = 0; i < 100 && !reaped; ++i) {
      const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
      if (r == pid || (r < 0 && errno != EINTR)) {
        reaped = true;
        break;
      }
      struct timespec tick {
        0, 10'000'000
      };
      ::nanosleep(&tick, nullptr);
    }
    if (!reaped) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  process::die_by_signal(signo);
  errno = saved;
}

/// For the lifetime of the wait: SIGTERM and SIGHUP end the finder first. A signal that is
/// ignored (nohup) or handled by the program keeps its disposition.
class EndFinderWithThisProcess {
 public:
  explicit EndFinderWithThisProcess(pid_t pid) {
    g_finder.store(pid);
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      struct sigaction current {};
      if (::sigaction(kSignals[i], nullptr, &current) != 0) continue;
      if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
      struct sigaction ours {};
      ours.sa_handler = end_finder_then_die;
      sigfillset(&ours.sa_mask);
      ours.sa_flags = SA_RESTART;
      if (::sigaction(kSignals[i], &ours, &old_[i]) == 0) installed_[i] = true;
    }
  }
  ~EndFinderWithThisProcess() {
    for (std::size_t i = 0; i < kSignals.size(); ++i)
      if (installed_[i]) ::sigaction(kSignals[i], &old_[i], nullptr);
    g_finder.store(0);
  }
  EndFinderWithThisProcess(const EndFinderWithThisProcess&) = delete;
  EndFinderWithThisProcess& operator=(const EndFinderWithThisProcess&) = delete;

 private:
  static constexpr std::array<int, 2> kSignals = {SIGTERM, SIGHUP};
  std::array<struct sigaction, 2> old_{};
  std::array<bool, 2> installed_{};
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
      // Only the name shows and is searched; the hidden path and line are for the editor.
      "--with-nth=1",
      fmt::format("--preview=quorvel query {} --detail {{1}} --color always", resource_name(kind)),
      "--preview-window=right:50%:wrap",
      // One argument, split for width.
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
      "--bind=ctrl-y:execute-silent(echo -n {1} | xclip -selection clipboard 2>/dev/null || echo -n {1} | pbcopy "
      "2>/dev/null)",
      // The path is absolute, so a file name cannot become an editor option; an entry without a
      // file opens nothing.
      "--bind=ctrl-e:execute(if [ -n {3} ]; then $EDITOR +{3} {2}; elif [ -n {2} ]; then $EDITOR {2}; fi)",
  };
  switch (kind) {
    case ResourceKind::Tests:
      args.insert(args.end(),
                  {"--multi", "--bind=enter:become(quorvel run -- {+1})", "--bind=ctrl-r:become(quorvel debug -- {1})",
                   "--header=TAB select \u2502 ENTER run \u2502 ^R debug \u2502 ^Y copy \u2502 ^E edit"});
      break;
    case ResourceKind::Fixtures:
      args.insert(args.end(), {"--bind=enter:execute(quorvel query fixtures --tree)",
                               "--header=ENTER tree \u2502 ^Y copy \u2502 ^E edit"});
      break;
    // The picked line holds the hidden fields too: only the name is printed.
    case ResourceKind::Marks:
      args.insert(args.end(), {"--bind=enter:become(printf '%s\\n' {1})", "--header=^Y copy \u2502 ^E edit"});
      break;
    case ResourceKind::Plugins:
      args.insert(args.end(), {"--bind=enter:become(printf '%s\\n' {1})", "--header=^Y copy"});
      break;
  }
  return args;
}

std::string fzf_input(const std::vector<QueryEntry>& entries, ResourceKind kind, const std::filesystem::path& root) {
  auto text = [](const QueryEntry& entry, std::string_view key) {
    const std::string* value = entry.get(key);
    return value ? std::string_view(*value) : std::string_view();
  };
  std::string out;
  // Many entries share a file: each is looked at once.
  std::unordered_map<std::string_view, bool> is_file;
  for (const auto& entry : entries) {
    std::string_view file, line;
    switch (kind) {
      case ResourceKind::Tests:
      case ResourceKind::Fixtures:
        file = text(entry, "source");
        line = text(entry, "lineno");
        break;
      case ResourceKind::Marks:
        // The first file whose tests carry the mark.
        file = text(entry, "used_in");
        file = file.substr(0, file.find(','));
        break;
      case ResourceKind::Plugins: break;
    }
    // Built-in fixtures name no file of their own.
    const std::filesystem::path path = file.empty() ? std::filesystem::path() : root / std::filesystem::path(file);
    bool exists = false;
    if (!file.empty()) {
      auto [it, added] = is_file.try_emplace(file, false);
      std::error_code ec;
      if (added) it->second = std::filesystem::is_regular_file(path, ec);
      exists = it->second;
    }
    out += text(entry, "name");
    out += '\t';
    if (exists) out += path.lexically_normal().string();
    out += '\t';
    if (exists) out += line;
    out += '\n';
  }
  return out;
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

Result<Ok> run_fzf(const config::cli::QueryArgs& args, std::vector<QueryEntry> entries,
                   const std::filesystem::path& root, const std::filesystem::path& python_executable) {
  if (args.expression) {
    auto compiled = compile_for(args.resource, *args.expression);
    if (!compiled) return fail(std::move(compiled.error()));
    entries = filter_entries(std::move(entries), *compiled);
  }
  if (entries.empty()) return fail(std::string("no results to display"));

  const std::string input = fzf_input(entries, args.resource, root);
  process::Command command;
  command.program = "fzf";
  command.args = fzf_arguments(args.resource);
  command.env = fzf_environment(current_environment(), python_executable);
  command.stdin_mode = process::Stdio::Pipe;
  command.interactive = true;

  process::IgnoreInteractiveSignals ignore_signals;
  auto child = process::spawn(command);
  if (!child) {
    if (child.error().code == ENOENT) return fail(std::string("fzf not found. Install fzf to use --fzf."));
    return fail(fmt::format("failed to spawn fzf: {}", child.error().message));
  }
  auto status = [&] {
    EndFinderWithThisProcess end_with_us(child->id());
    write_all(child->stdin_pipe.get(), input);
    // Closing the pipe is the end of the input the finder waits for.
    child->stdin_pipe.reset();
    return child->wait();
  }();
  if (!status) return fail(fmt::format("fzf error: {}", status.error().message));
  // Quitting, picking, or a command the finder became: whatever its status, the run went as asked.
  return Ok{};
}

}  // namespace quorvel::query::fzf
