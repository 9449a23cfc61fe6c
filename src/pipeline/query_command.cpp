#include "pipeline/query_command.h"

#include <fmt/format.h>

#include <cstdio>

#include "pipeline/pending.h"

namespace quorvel::pipeline {
namespace {

void write_to(FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

types::ExitCode fzf_or_query(const config::cli::QueryArgs& args) {
  if (args.fzf) {
    auto done = pending::run_fzf(args);
    if (!done) {
      write_to(stderr, fmt::format("error: {}\n", done.error().message));
      return types::exit_code::kFailure;
    }
    return types::exit_code::kSuccess;
  }
  auto text = pending::run_query(args);
  if (!text) {
    write_to(stderr, fmt::format("error: {}\n", text.error().message));
    return types::exit_code::kUsage;
  }
  write_to(stdout, *text);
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
    return fzf_or_query(args);
  }
  auto step = std::move(p).session();
  if (!step) return fail(std::move(step).error());
  if (auto exit = std::get_if<Transition::Exit>(&step->v)) return exit->code;
  p = std::move(std::get<Transition::Next>(step->v).pipeline);
  if (!std::holds_alternative<PipelinePhase::SessionReady>(p.phase.v)) return fail(unreachable("query", "SessionReady"));
  if (args.tree) {
    if (args.resource != query::ResourceKind::Fixtures) {
      write_to(stderr, "error: --tree is only valid for the 'fixtures' resource\n");
      return types::exit_code::kUsage;
    }
    auto tree = pending::tree_fixtures();
    if (!tree) {
      write_to(stderr, fmt::format("Error rendering fixture tree: {}\n", tree.error().message));
      return types::exit_code::kFailure;
    }
    if (tree->rfind("error:", 0) == 0) {
      write_to(stderr, *tree + "\n");
      return types::exit_code::kFailure;
    }
    if (!tree->empty()) write_to(stdout, *tree + "\n");
    return types::exit_code::kSuccess;
  }
  return fzf_or_query(args);
}

}  // namespace quorvel::pipeline
