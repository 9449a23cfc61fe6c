#include "pipeline/setup.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <utility>

#include "bridge/cli_host.h"
#include "bridge/signals.h"
#include "bridge/stdlib_names.h"
#include "cache/timing_cache.h"
#include "collector/collector.h"
#include "colors/terminal.h"
#include "config/cli/completions.h"
#include "config/rootdir.h"
#include "pipeline/collection/registration.h"
#include "pipeline/plugin_options.h"
#include "reporter/report_file.h"
#include "target/missing.h"
#include "types/usage_error.h"
#include "util/output.h"
#include "util/utf8.h"
#include "worker_session/worker_process.h"

#ifndef QUORVEL_VERSION
#define QUORVEL_VERSION "0.0.0"
#endif

namespace quorvel::pipeline {
namespace {

using config::cli::Command;

constexpr std::string_view kArch =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__i386__)
    "x86";
#else
    "unknown";
#endif

// Reports are written at the end of the run, when a test may have moved the process to another
// directory: a relative path means one below the directory the run was started in.
void anchor_report_paths(config::cli::RunArgs& run) {
  for (auto* path : {&run.json, &run.junit_xml}) {
    if (!*path || (*path)->is_absolute()) continue;
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(**path, ec);
    if (!ec) *path = std::move(absolute);
  }
}

// A report that cannot be written is refused before the run, which would otherwise lose every
// result at its end; the directories it goes into are made.
std::optional<types::ExitCode> refuse_unwritable_reports(const Command& command) {
  auto run = std::get_if<config::cli::RunArgs>(&command.v);
  if (!run) return std::nullopt;
  // One file cannot hold both reports: the second written would replace the first.
  if (run->json && run->junit_xml) {
    std::error_code ec;
    auto json = std::filesystem::weakly_canonical(*run->json, ec);
    auto junit = std::filesystem::weakly_canonical(*run->junit_xml, ec);
    if (!ec && json == junit)
      return types::usage_error(fmt::format("--json and --junit-xml name the same file: {}", run->json->string()));
  }
  for (const auto& [path, kind] : {std::pair{&run->json, "JSON report"}, std::pair{&run->junit_xml, "JUnit XML"}}) {
    if (!*path) continue;
    if (auto ready = reporter::prepare_report_file(**path); !ready)
      return types::usage_error(
          fmt::format("cannot write {} to {}: {}", kind, (*path)->string(), ready.error().message));
  }
  return std::nullopt;
}

bool is_debug(const config::Config& c) { return std::holds_alternative<config::ExecutionMode::Debug>(c.execution.v); }

}  // namespace

std::optional<PipelineCommand> pipeline_command(const Command& command) {
  // Named by type rather than by position, so a new or reordered subcommand cannot land on
  // another command's pipeline.
  struct ByCommand {
    std::optional<PipelineCommand> operator()(const config::cli::RunArgs&) const { return PipelineCommand::Run; }
    std::optional<PipelineCommand> operator()(const config::cli::DebugArgs&) const { return PipelineCommand::Debug; }
    std::optional<PipelineCommand> operator()(const config::cli::QueryArgs&) const { return PipelineCommand::Query; }
    std::optional<PipelineCommand> operator()(const config::cli::FixturesArgs&) const {
      return PipelineCommand::Fixtures;
    }
    std::optional<PipelineCommand> operator()(const config::cli::InspectArgs&) const { return std::nullopt; }
    std::optional<PipelineCommand> operator()(const Command::Env&) const { return std::nullopt; }
    std::optional<PipelineCommand> operator()(const Command::Completions&) const { return std::nullopt; }
  };
  return std::visit(ByCommand{}, command.v);
}

const std::vector<std::filesystem::path>& command_paths(const Command& command) {
  static const std::vector<std::filesystem::path> kNone;
  if (auto r = std::get_if<config::cli::RunArgs>(&command.v)) return r->paths;
  if (auto d = std::get_if<config::cli::DebugArgs>(&command.v)) return d->paths;
  if (auto q = std::get_if<config::cli::QueryArgs>(&command.v)) return q->paths;
  if (auto f = std::get_if<config::cli::FixturesArgs>(&command.v)) return f->paths;
  return kNone;
}

types::ExitCode refuse_misdispatched(const Command& command) {
  return types::usage_error(
      fmt::format("internal dispatch error \u2014 `{}` is handled before the test pipeline and must not reach it",
                  command.debug()));
}

std::optional<types::ExitCode> refuse_missing_targets(const Command& command) {
  auto missing = target::missing_paths(command_paths(command));
  if (missing.empty()) return std::nullopt;
  util::write_stderr(target::render_missing_paths(missing));
  return types::exit_code::kUsage;
}

std::optional<types::ExitCode> refuse_missing_under_root(const Command& command, const std::filesystem::path& root) {
  // A relative path is used below the root directory, so that is where it has to exist; one
  // that exists only beside the current directory would otherwise collect nothing.
  std::vector<std::filesystem::path> missing;
  for (const auto& p : command_paths(command)) {
    if (p.is_absolute()) continue;
    if (!target::missing_paths({root / p}).empty()) missing.push_back(p);
  }
  if (missing.empty()) return std::nullopt;
  util::write_stderr(target::render_missing_paths(missing));
  return types::exit_code::kUsage;
}

// A configured entry that names nothing (a pattern, a directory since renamed) would make a run
// that collects nothing and ends green while the tests sit elsewhere. Only where the entries are
// the run's targets: paths on the command line replace them.
std::optional<types::ExitCode> refuse_missing_testpaths(const config::Config& config) {
  const auto& targets = config.paths.testpaths;
  std::vector<std::filesystem::path> missing;
  for (const auto& p : config.paths.configured_testpaths) {
    if (std::find(targets.begin(), targets.end(), p) == targets.end()) continue;
    if (target::missing_paths({p}).empty()) continue;
    // As the table writes it: relative to the root directory, unless it lies outside.
    std::filesystem::path entry = p.lexically_relative(config.rootdir);
    if (entry.empty() || *entry.begin() == "..") entry = p;
    missing.push_back(std::move(entry));
  }
  if (missing.empty()) return std::nullopt;
  util::write_stderr(target::render_missing_testpaths(missing));
  return types::exit_code::kUsage;
}

// A file named on the command line that is no test file would otherwise make an empty run, or
// leave its node ids matching no test.
std::optional<types::ExitCode> refuse_files_no_pattern_takes(const Command& command, const config::Config& config) {
  auto refused = collector::files_no_pattern_takes(command_paths(command), collection::discovery_config(config),
                                                   config.doctest.has_value());
  if (refused.empty()) return std::nullopt;
  util::write_stderr(collector::render_files_no_pattern_takes(refused, config.paths.python_files));
  return types::exit_code::kUsage;
}

config::cli::QueryArgs fixtures_query(const config::cli::FixturesArgs& args) {
  config::cli::QueryArgs q;
  q.resource = config::ResourceKind::Fixtures;
  q.paths = args.paths;
  return q;
}

config::Config load_config(PipelineCommand kind, const Command& command, const std::filesystem::path& rootdir) {
  config::Config c = config::Config::load(rootdir, bridge::flush_python_std_streams);
  switch (kind) {
    case PipelineCommand::Run:
      return config::Config::merge_run_args(std::move(c), std::get<config::cli::RunArgs>(command.v));
    case PipelineCommand::Debug:
      return config::Config::merge_debug_args(std::move(c), std::get<config::cli::DebugArgs>(command.v));
    case PipelineCommand::Query:
      return config::Config::merge_query_args(std::move(c), std::get<config::cli::QueryArgs>(command.v));
    case PipelineCommand::Fixtures:
      return config::Config::merge_query_args(std::move(c),
                                              fixtures_query(std::get<config::cli::FixturesArgs>(command.v)));
  }
  return c;
}

Result<PipelineShared, PythonRaised> build_shared(config::Config config, Command command,
                                                  std::filesystem::path rootdir) {
  cache::PendingCache cache = cache::PendingCache::load(rootdir);
  bool stdout_tty = isatty(STDOUT_FILENO) == 1;
  bool debug = is_debug(config);
  bool use_color = false;
  switch (config.color) {
    case config::ColorMode::Always:
      colors::force_color_on();
      use_color = true;
      break;
    case config::ColorMode::Auto: use_color = (stdout_tty || debug) && colors::stdout_color_support(); break;
    case config::ColorMode::Never: break;
  }
  // The pre-scan reads this set on the data-parallel pool, which must never call into Python.
  bridge::init_stdlib_names();
  // Before a conftest or a test module can set a variable: the module cache compares what an
  // import read with the environment the run was launched with.
  cache::hold_launch_environment();
  auto executable = bridge::python_executable();
  if (!executable) {
    executable.error().restore();
    return fail(PythonRaised{});
  }
  worker_session::set_worker_path_entry(bridge::first_path_entry());

  bool above_normal = config.verbosity != config::Verbosity::Normal;
  PipelineShared s;
  s.reporter_opts.durations = config.durations;
  s.reporter_opts.name_width = 45;
  s.reporter_opts.color = use_color;
  s.reporter_opts.expand_tips = above_normal || config.expand_tips;
  s.reporter_opts.expand_warnings = above_normal || config.expand_warnings;
  s.reporter_opts.show_locals = config.show_locals;
  s.reporter_opts.tb_style = config.tb;
  s.reporter_opts.verbosity = config.verbosity;
  s.config = std::move(config);
  s.command = std::move(command);
  s.root_text = std::move(rootdir);
  s.python_executable = std::move(executable).value();
  s.cache = std::move(cache);
  s.terminal_output = stdout_tty && !debug;
  s.use_color = use_color;
  return s;
}

Result<Setup, PythonRaised> setup(std::vector<std::string> args, const InspectCommand& inspect) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back("quorvel");
  for (auto& a : args) argv.push_back(std::move(a));

  auto first = config::cli::QuorvelCli::resolve(argv);
  std::optional<config::cli::QuorvelCli::Resolved> resolved;
  // Values of plugin options that the first parse did not know, read by hand.
  std::optional<PluginValues> plugin_values;
  if (first) {
    resolved = std::move(first).value();
  } else {
    const auto& err = first.error();
    if (err.kind != config::cli::ErrorKind::DisplayVersion && plugin_options_may_apply(err.kind)) {
      auto retried = retry_with_plugin_options(argv, err.kind);
      if (!retried) return fail(PythonRaised{});
      if (auto code = std::get_if<types::ExitCode>(&*retried)) return Setup{*code};
      if (auto reparse = std::get_if<PluginReparse>(&*retried)) {
        resolved = std::move(reparse->resolved);
        plugin_values = std::move(reparse->values);
      }
    }
    if (!resolved) {
      switch (err.kind) {
        case config::cli::ErrorKind::DisplayVersion:
        case config::cli::ErrorKind::DisplayHelp:
        case config::cli::ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand:
          util::write_stdout(err.text);
          return Setup{types::exit_code::kSuccess};
        default: util::write_stderr(err.text + "\n"); return Setup{types::exit_code::kUsage};
      }
    }
  }
  Command command = std::move(resolved->command);
  bool use_gitignore = resolved->use_gitignore;

  // Only the test pipeline's commands may come back from a parse without the plugin options.
  if (plugin_values && !pipeline_command(command)) return Setup{refuse_misdispatched(command)};
  if (auto run = std::get_if<config::cli::RunArgs>(&command.v)) {
    if (auto msg = run->validate()) return Setup{types::usage_error(*msg)};
    anchor_report_paths(*run);
  } else if (auto debug = std::get_if<config::cli::DebugArgs>(&command.v)) {
    if (auto msg = debug->validate()) return Setup{types::usage_error(*msg)};
  } else if (auto inspect_args = std::get_if<config::cli::InspectArgs>(&command.v)) {
    return Setup{inspect(*inspect_args)};
  } else if (std::holds_alternative<Command::Env>(command.v)) {
    util::write_stdout(env_string() + "\n");
    return Setup{types::exit_code::kSuccess};
  } else if (auto completions = std::get_if<Command::Completions>(&command.v)) {
    util::write_stdout(config::cli::completion_script(config::cli::QuorvelCli::command_def(), completions->shell));
    return Setup{types::exit_code::kSuccess};
  }

  PipelineCommand kind = *pipeline_command(command);
  if (auto code = refuse_missing_targets(command)) return Setup{*code};
  const auto& paths = command_paths(command);
  std::filesystem::path root =
      config::find_rootdir(paths.empty() ? std::nullopt : std::optional<std::filesystem::path>(paths.front()));
  // Without a marker the root is the first path's own directory, below which the relative paths
  // of the command line would be looked for once more (tests/tests): they were given from the
  // current directory, which is then the root.
  if (!paths.empty() && paths.front().is_relative() && !config::holds_root_marker(root)) {
    std::error_code ec;
    std::filesystem::path here = std::filesystem::canonical(".", ec);
    if (!ec && util::is_valid_utf8(here.native())) root = std::move(here);
  }
  // The table is read first: a broken configuration is the error the user must see first.
  config::Config cfg = load_config(kind, command, root);
  if (auto code = refuse_missing_under_root(command, root)) return Setup{*code};
  if (auto code = refuse_missing_testpaths(cfg)) return Setup{*code};
  if (auto code = refuse_files_no_pattern_takes(command, cfg)) return Setup{*code};
  if (!use_gitignore) cfg.paths.use_gitignore = false;
  if (plugin_values) {
    merge_plugin_cli_values(cfg, std::move(*plugin_values));
  } else if (!cfg.features.plugins.empty()) {
    auto merged = merge_plugin_options(argv, cfg);
    if (!merged) return fail(PythonRaised{});
    if (*merged) return Setup{**merged};
  }
  if (auto msg = refuse_unreadable_plugin_settings(*cfg.features.plugin_settings))
    return Setup{types::usage_error(*msg)};
  if (auto code = refuse_unwritable_reports(command)) return Setup{*code};
  auto shared = build_shared(std::move(cfg), std::move(command), std::move(root));
  if (!shared) return fail(PythonRaised{});
  return Setup{Pipeline{std::move(shared).value(), PipelinePhase{PipelinePhase::Empty{}}}};
}

std::string env_string_from(const std::filesystem::path& os_release) {
  std::string os = fmt::format("Linux {}", kArch);
  std::ifstream in(os_release, std::ios::binary);
  std::string line;
  while (in && std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string_view value = std::string_view(line).substr(12);
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    os = fmt::format("{} {}", value, kArch);
    break;
  }
  auto [compiler, compiler_version] = config::cli::build_toolchain();
  return fmt::format("quorvel: {} (git: {})\npython: {}\n{}: {}\nos: {}", QUORVEL_VERSION, "unknown",
                     bridge::python_version(), compiler, compiler_version, os);
}

std::string env_string() { return env_string_from("/etc/os-release"); }

}  // namespace quorvel::pipeline
