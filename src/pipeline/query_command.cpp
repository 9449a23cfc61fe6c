#include "pipeline/query_command.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "bridge/held_output.h"
#include "bridge/signals.h"
#include "bridge/source_text.h"
#include "collector/collector.h"
#include "pipeline/collection/collect.h"
#include "pipeline/collection/doctest_items.h"
#include "pipeline/collection/registration.h"
#include "pipeline/session_start.h"
#include "prescan/reading.h"
#include "query/bridge.h"
#include "query/collect.h"
#include "query/fzf.h"
#include "query/run_query.h"
#include "query/test_entry.h"
#include "types/usage_error.h"
#include "util/output.h"

namespace quorvel::pipeline {
namespace {

/// A failed query's exit code: the finder's failures are 1, a query's are usage errors.
types::ExitCode failed(const config::cli::QueryArgs& args, std::string_view message) {
  if (bridge::interrupt_requested()) return types::exit_code::kStopped;
  if (!args.fzf) return types::usage_error(message);
  types::print_error(message);
  return types::exit_code::kFailure;
}

/// The doctests a run collects when doctests are configured, as test entries after the others
/// (a run adds them after the collected tests). They carry the mark a run gives them.
void add_doctest_entries(const config::Config& config, std::vector<query::QueryEntry>& entries) {
  if (!config.doctest) return;
  // A glob that does not compile is the run's collection error to report; here there is
  // nothing to list.
  auto files = collector::collect_doctest_files_in(config.paths.testpaths, collection::discovery_config(config));
  if (!files) return;
  for (const auto& item : collection::collect_doctest_items(*files, bridge::decoded_source)) {
    entries.push_back(query::test_entry({.name = item->node_id.str(),
                                         .source = std::string(item->module_path()),
                                         .lineno = static_cast<std::uint32_t>(item->lineno),
                                         .is_async = false,
                                         .marks = "doctest"}));
  }
}

types::ExitCode fzf_or_query(const PipelineShared& shared, const config::cli::QueryArgs& args,
                             const bridge::FixtureSession* session, query::ScannedTests* scanned,
                             std::vector<std::string>& warnings) {
  auto collected =
      query::collect_entries(args.resource, shared.test_files, shared.reading_trust, session, shared.config, scanned);
  if (!collected) return failed(args, collected.error().message);
  for (auto& warning : collected->warnings) warnings.push_back(std::move(warning));
  if (args.resource == query::ResourceKind::Tests) add_doctest_entries(shared.config, collected->entries);
  if (args.fzf) {
    auto done =
        query::fzf::run_fzf(args, std::move(collected->entries), shared.config.rootdir, shared.python_executable);
    if (!done) return failed(args, done.error().message);
    return types::exit_code::kSuccess;
  }
  auto text = query::run_query(args, std::move(collected->entries), shared.terminal_output, shared.use_color);
  if (!text) return failed(args, text.error().message);
  util::write_stdout(*text);
  return types::exit_code::kSuccess;
}

types::ExitCode fixture_tree(const PipelineShared& shared, const config::cli::QueryArgs& args,
                             const bridge::FixtureSession& session) {
  if (args.resource != query::ResourceKind::Fixtures)
    return types::usage_error("--tree is only valid for the 'fixtures' resource");
  auto tree =
      query::bridge::tree_fixtures(session, static_cast<int>(shared.config.verbosity), std::nullopt, shared.use_color);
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

}  // namespace

Result<types::ExitCode, Unreachable> query_command(Pipeline p, const config::cli::QueryArgs& args, bool needs_session) {
  // A bad expression is refused before any file is read or the suite is imported.
  if (args.expression && !args.tree) {
    if (auto expr = query::compile_for(args.resource, *args.expression); !expr)
      return failed(args, expr.error().message);
  }
  for (auto phase : {&Pipeline::collect_files, &Pipeline::affected}) {
    auto step = (std::move(p).*phase)();
    if (!step) return fail(std::move(step).error());
    if (auto exit = std::get_if<Transition::Exit>(&step->v)) return exit->code;
    p = std::move(std::get<Transition::Next>(step->v).pipeline);
  }
  // A test file the static reading cannot read, or whose tests it may not see (made at import,
  // defined in a block, inherited), is imported, as a run imports it.
  std::optional<query::ScannedTests> scanned;
  // So is one whose marks only its import tells, for the files `query marks` names.
  const bool reads_tests = args.resource == query::ResourceKind::Tests || args.resource == query::ResourceKind::Marks;
  // A file that cannot be read holds no mark its text could show; its import error is the
  // listing of tests' to report.
  const bool tests = args.resource == query::ResourceKind::Tests;
  // The expression, where the reading cannot tell what it selects, sends the file to the import.
  std::optional<query::Expr> expr;
  if (reads_tests && !args.tree) {
    if (tests && args.expression)
      if (auto compiled = query::compile_for(args.resource, *args.expression)) expr = std::move(compiled).value();
    take_recorded_replacers(p.shared);
    (void)take_foreseen_replacers(p.shared, p.shared.test_files);
    scanned = query::scan_tests(p.shared.test_files, p.shared.reading_trust, tests, expr ? &*expr : nullptr);
    // Whether a conftest replaces quorvel's names only the conftests' load tells, unless each
    // conftest's text proves it does not: then they are loaded (the test files that the reading
    // lists are not imported), and the session is asked below, as a run asks it.
    bool conftests_proven = true;
    for (const auto& conftest : p.shared.conftests)
      if (prescan::may_replace_quorvel_names(conftest.string())) conftests_proven = false;
    if ((!scanned->to_import.empty() || !conftests_proven) && !needs_session) {
      scanned->import_only_to_import = true;
      needs_session = true;
    }
  }
  query::ScannedTests* scan = scanned ? &*scanned : nullptr;
  std::vector<std::string> warnings;
  if (!needs_session) {
    if (!std::holds_alternative<PipelinePhase::FilesCollected>(p.phase.v))
      return fail(unreachable("query_without_session", "FilesCollected"));
    return fzf_or_query(p.shared, args, nullptr, scan, warnings);
  }
  // What the suite prints while it is imported would land between the entries (and break
  // --jsonl): it is held, and shown on standard error after them.
  bridge::HeldPythonOutput held;
  auto show_held = [&] {
    std::string text = held.release();
    if (!text.empty() && text.back() != '\n') text += '\n';
    for (const auto& warning : warnings) text += warning + '\n';
    if (!text.empty()) util::write_stderr(text);
  };
  auto step = std::move(p).session();
  if (!step) {
    show_held();
    return fail(std::move(step).error());
  }
  if (auto exit = std::get_if<Transition::Exit>(&step->v)) {
    show_held();
    return exit->code;
  }
  p = std::move(std::get<Transition::Next>(step->v).pipeline);
  if (!std::holds_alternative<PipelinePhase::SessionReady>(p.phase.v)) {
    show_held();
    return fail(unreachable("query", "SessionReady"));
  }
  auto& session = std::get<PipelinePhase::SessionReady>(p.phase.v).session;
  // The conftests and plugins replaced or wrapped something in quorvel's public namespace: the
  // text of no test file shows what its import gets, and every one is imported.
  if (scanned) {
    auto replaced = session.public_namespace_replaced();
    if (replaced && *replaced && p.shared.reading_trust == prescan::Trust::Proving) {
      p.shared.reading_trust = prescan::Trust::SetAside;
      const bool import_only = scanned->import_only_to_import;
      scanned = query::scan_tests(p.shared.test_files, p.shared.reading_trust, tests, expr ? &*expr : nullptr);
      scanned->import_only_to_import = import_only;
      scan = &*scanned;
    }
  }
  // A run gives tests the fixtures of `__fixtures__.py` and package `__init__.py` files as well
  // as those of conftests: the fixtures listed, and those each test uses, include them. Only
  // those files are imported here, never a test module.
  if (args.resource != query::ResourceKind::Plugins) {
    auto registered =
        collection::register_fixture_modules(p.shared.test_files, p.shared.config, session, p.shared.reading_trust);
    if (bridge::interrupt_requested()) {
      show_held();
      return types::ExitCode{types::exit_code::kStopped};
    }
    if (!registered.errors.empty()) {
      types::ExitCode code = early_exit_with_error(registered.errors, [&] { return p.shared.make_error_reporter(); });
      show_held();
      return code;
    }
    for (const auto& d : registered.diagnostics) warnings.push_back(fmt::format("warning: {}", d.message));
  }
  types::ExitCode code =
      args.tree ? fixture_tree(p.shared, args, session) : fzf_or_query(p.shared, args, &session, scan, warnings);
  show_held();
  return code;
}

}  // namespace quorvel::pipeline
