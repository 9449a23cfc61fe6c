/*
 * Connects the extension module's functions to the core: running a command line, rewriting
 * asserts, listing built-in marker names, descriptor and parent-watch setup, config patterns and
 * log records. run_command hands pipeline::run the handler run_inspect, which loads the
 * configuration found from the root directory and runs the inspector with the interpreter lock
 * released. Only after waiting up to 500 ms for the loader does it turn the outcome into an exit
 * code.
 */
#include "lib/entry.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <fmt/format.h>

#include <chrono>

#include "assert_rewriter/rewriter.h"
#include "bridge/cli_host.h"
#include "bridge/signals.h"
#include "config/config.h"
#include "config/rootdir.h"
#include "inspect/python_load.h"
#include "inspect/run.h"
#include "log/log.h"
#include "pipeline/run.h"
#include "process/fd.h"
#include "process/parent_watch.h"
#include "reporter/log_writer.h"
#include "types/item.h"
#include "util/output.h"

namespace quorvel::lib {
namespace {

types::ExitCode run_inspect(const config::cli::InspectArgs& args) {
  config::Config cfg = config::Config::load(config::find_rootdir(std::nullopt), bridge::flush_python_std_streams);
  Result<Ok> done = Ok{};
  // The inspector's loader thread takes the lock for its calls into Python.
  bridge::run_without_gil([&] { done = inspect::run(args, cfg, bridge::signal_interrupted_unlocked); });
  // A load still running in Python must not meet the interpreter's shutdown.
  inspect::stop_inspect_load(std::chrono::milliseconds(500));
  // A failed inspection prints its message on standard error and ends with the failure code.
  if (!done) {
    util::write_stderr(fmt::format("error: {}\n", done.error().message));
    return types::exit_code::kFailure;
  }
  return types::exit_code::kSuccess;
}

}  // namespace

std::optional<types::ExitCode> run_command(std::vector<std::string> args) {
  auto result = pipeline::run(std::move(args), run_inspect);
  // An empty result stands for a Python exception that is already set; the module function returns
  // null to raise it.
  if (!result) return std::nullopt;
  return types::final_exit_code(*result);
}

RewriteResult rewrite_asserts(const std::string& source, const std::string& filename) {
  auto result = assert_rewriter::rewrite_asserts(source, filename);
  if (!result) {
    std::move(result.error()).restore();
    // A RewriteResult with a null tree is how the caller learns that a Python exception is set.
    return {};
  }
  // Both references are released here, so the caller owns them and must drop them.
  return RewriteResult{result->tree.release(), result->bare_lines.release()};
}

std::vector<std::string_view> builtin_marker_names() {
  std::vector<std::string_view> names;
  for (auto& [name, bit] : types::kBuiltinMarkers) names.push_back(name);
  return names;
}

void parent_only(int fd) { process::make_parent_only(fd); }

bool end_with_parent() { return process::end_with_parent(); }

std::vector<std::string> python_files(const std::string& rootdir) {
  auto loaded = config::Config::try_load(rootdir, /*warn=*/false);
  return loaded ? loaded->paths.python_files : config::PathConfig::default_config().python_files;
}

void trace(std::string_view level, std::string_view module, std::string_view message) {
  // A level word other than debug, info, warn or error is logged as trace; the Python module name
  // goes in the python_module field.
  log::emit(log::record_level(level), "_quorvel", message, {log::Field{"python_module", std::string(module)}});
}

void install_logging() {
  // Log lines go through the progress-aware writer so that they print above a live bar.
  if (log::install_from_env()) reporter::log_writer::install();
}

}  // namespace quorvel::lib
