#include "pipeline/query_command.h"

#include <fmt/format.h>

#include "bridge/cli_host.h"
#include "bridge/signals.h"
#include "query/bridge.h"
#include "query/fzf.h"
#include "query/run_query.h"
#include "util/output.h"

namespace quorvel::pipeline {
namespace {

types::ExitCode fzf_or_query(const PipelineShared& shared, const config::cli::QueryArgs& args,
                             const bridge::FixtureSession* session) {
  // Whatever the Python half printed while the session started comes first.
  if (session) bridge::flush_python_std_streams();
  if (args.fzf) {
    auto done = query::fzf::run_fzf(args, shared.test_files, session, shared.config, shared.python_executable);
    if (!done) {
      if (bridge::interrupt_requested()) return types::exit_code::kInterrupted;
      util::write_stderr(fmt::format("error: {}\n", done.error().message));
      return types::exit_code::kFailure;
    }
    return types::exit_code::kSuccess;
  }
  auto text = query::run_query(args, shared.test_files, session, shared.config, shared.terminal_output,
                               shared.use_color);
  if (!text) {
    if (bridge::interrupt_requested()) return types::exit_code::kInterrupted;
    util::write_stderr(fmt::format("error: {}\n", text.error().message));
    return types::exit_code::kUsage;
  }
  util::write_stdout(*text);
  return types::exit_code::kSuccess;
}

}  // namespace

Result<types::ExitCode, Unreachable> query_command(Pipeline p, const config::cli::QueryArgs& args,
                                                   bool needs_session) {
  for (auto phase : {&Pipeline::collect_files, &Pipeline::affected}) {
    auto step = (std::move(p).*phase)();
    if (!step) return fail(std::move(step).error());
    if (auto exit = std::get_if<Transition::Exit>(&step->v)) return exit->code;
    p = std::move(std::get<Transition::Next>(step->v).pipeline);
  }
  if (!needs_session) {
    if (!std::holds_alternative<PipelinePhase::FilesCollected>(p.phase.v))
      return fail(unreachable("query_without_session", "FilesCollected"));
    return fzf_or_query(p.shared, args, nullptr);
  }
  auto step = std::move(p).session();
  if (!step) return fail(std::move(step).error());
  if (auto exit = std::get_if<Transition::Exit>(&step->v)) return exit->code;
  p = std::move(std::get<Transition::Next>(step->v).pipeline);
  if (!std::holds_alternative<PipelinePhase::SessionReady>(p.phase.v)) return fail(unreachable("query", "SessionReady"));
  if (args.tree) {
    if (args.resource != query::ResourceKind::Fixtures) {
      util::write_stderr("error: --tree is only valid for the 'fixtures' resource\n");
      return types::exit_code::kUsage;
    }
    auto& session = std::get<PipelinePhase::SessionReady>(p.phase.v).session;
    bridge::flush_python_std_streams();
    auto tree = query::bridge::tree_fixtures(session, static_cast<int>(p.shared.config.verbosity), std::nullopt,
                                             p.shared.use_color);
    if (!tree) {
      util::write_stderr(fmt::format("Error rendering fixture tree: {}\n", tree.error().display()));
      return types::exit_code::kFailure;
    }
    if (tree->rfind("error:", 0) == 0) {
      util::write_stderr(*tree + "\n");
      return types::exit_code::kFailure;
    }
    if (!tree->empty()) util::write_stdout(*tree + "\n");
    return types::exit_code::kSuccess;
  }
  return fzf_or_query(p.shared, args, &std::get<PipelinePhase::SessionReady>(p.phase.v).session);
}

}  // namespace quorvel::pipeline
