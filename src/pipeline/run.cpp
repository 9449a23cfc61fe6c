// The run driver: set the invocation up, then carry the command through its phases.

#include "pipeline/run.h"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/cli_host.h"
#include "bridge/coverage.h"
#include "bridge/signals.h"
#include "cache/timing_cache.h"
#include "config/enums.h"
#include "pipeline/pipeline.h"
#include "pipeline/query_command.h"
#include "pipeline/setup.h"
#include "process/empty_stdin.h"
#include "query/needs_python.h"
#include "types/usage_error.h"
#include "util/output.h"
#include "worker_session/spare_interpreter.h"

namespace quorvel::pipeline {
namespace {

using config::cli::Command;

using Phase = Step (Pipeline::*)() &&;

/// The outcome of a chain of phases: the pipeline after the last one, or the code that ended it.
struct ChainEnd {
  std::optional<Pipeline> pipeline;
  types::ExitCode code = 0;
};

Result<ChainEnd, Unreachable> run_phases(Pipeline p, std::initializer_list<Phase> phases) {
  for (Phase phase : phases) {
    auto step = (std::move(p).*phase)();
    if (!step) return fail(std::move(step).error());
    if (auto exit = std::get_if<Transition::Exit>(&step->v)) return ChainEnd{std::nullopt, exit->code};
    p = std::move(std::get<Transition::Next>(step->v).pipeline);
  }
  return ChainEnd{std::move(p), 0};
}

/// The code of a test command, and whether it reached finalisation.
struct TestCommandEnd {
  types::ExitCode code = 0;
  bool finalized = false;
};

Result<TestCommandEnd, Unreachable> run_test_command(Pipeline p, bool with_retry) {
  std::initializer_list<Phase> with = {&Pipeline::collect_files,   &Pipeline::affected, &Pipeline::prescan,
                                       &Pipeline::filter_metadata, &Pipeline::session,  &Pipeline::collect,
                                       &Pipeline::validate,        &Pipeline::strict,   &Pipeline::take_served,
                                       &Pipeline::execute,         &Pipeline::retry};
  std::initializer_list<Phase> without = {&Pipeline::collect_files,   &Pipeline::affected, &Pipeline::prescan,
                                          &Pipeline::filter_metadata, &Pipeline::session,  &Pipeline::collect,
                                          &Pipeline::validate,        &Pipeline::strict,   &Pipeline::take_served,
                                          &Pipeline::execute};
  auto end = run_phases(std::move(p), with_retry ? with : without);
  if (!end) return fail(std::move(end).error());
  if (!end->pipeline) return TestCommandEnd{end->code, false};
  auto code = std::move(*end->pipeline).finalize();
  if (!code) return fail(std::move(code).error());
  return TestCommandEnd{*code, true};
}

std::string_view cov_format_name(const config::Config& c) {
  return c.features.cov_report ? config::enum_word(*c.features.cov_report) : "term";
}

// A coverage report written to the file of the run's own report would replace it: only the one
// written last would be left. Asked before measuring starts, so that nothing is erased.
std::optional<types::ExitCode> refuse_coverage_report_clash(const config::cli::RunArgs& run, std::string_view format) {
  if (!run.json && !run.junit_xml) return std::nullopt;
  auto file = bridge::coverage_report_file(format);
  if (!file) return types::usage_error(file.error().display());
  if (!*file) return std::nullopt;
  std::error_code ec;
  auto coverage_file = std::filesystem::weakly_canonical(std::filesystem::path(**file), ec);
  if (ec) return std::nullopt;
  for (const auto& [path, option] : {std::pair{&run.json, "--json"}, std::pair{&run.junit_xml, "--junit-xml"}}) {
    if (!*path) continue;
    auto report = std::filesystem::weakly_canonical(**path, ec);
    if (!ec && report == coverage_file)
      return types::usage_error(
          fmt::format("{} and the coverage {} report name the same file: {}", option, format, (*path)->string()));
  }
  return std::nullopt;
}

Result<types::ExitCode, Unreachable> dispatch(Pipeline p) {
  Command::Variant& command = p.shared.command.v;
  if (std::holds_alternative<config::cli::RunArgs>(command)) {
    std::optional<bridge::CoverageProvider> coverage;
    std::string_view format = cov_format_name(p.shared.config);
    if (p.shared.config.features.cov) {
      if (auto refused = refuse_coverage_report_clash(std::get<config::cli::RunArgs>(command), format)) return *refused;
      auto started = bridge::start_coverage();
      if (!started) {
        // Ctrl+C while the measurement starts (coverage loads the project's plugins) stops the
        // run as it does at any other moment before the tests.
        if (started.error().is_keyboard_interrupt()) return types::ExitCode{types::exit_code::kStopped};
        return types::usage_error(started.error().display());
      }
      coverage.emplace(std::move(started).value());
    }
    types::ExitCode code = 0;
    {
      // Tests read an empty input, here as on workers; `debug` keeps the terminal for the debugger.
      process::EmptyStdin empty_stdin;
      // A run that the time-limit guard ends still reports what was measured.
      std::optional<bridge::CoverageInFlight> in_flight;
      if (coverage) in_flight.emplace(*coverage, std::string(format));
      auto end = run_test_command(std::move(p), true);
      if (!end) return fail(std::move(end).error());
      // A chain that ended early releases the provider without a report.
      if (!end->finalized) return end->code;
      code = end->code;
    }
    if (coverage) {
      auto reported = bridge::stop_and_report_coverage(*coverage, format);
      if (!reported)
        util::write_stderr(fmt::format("warning: coverage report failed: {}\n", reported.error().display()));
      else
        for (const auto& warning : *reported) util::write_stderr(fmt::format("warning: {}\n", warning));
    }
    return code;
  }
  if (std::holds_alternative<config::cli::DebugArgs>(command)) {
    auto end = run_test_command(std::move(p), false);
    if (!end) return fail(std::move(end).error());
    return end->code;
  }
  if (auto query = std::get_if<config::cli::QueryArgs>(&command)) {
    config::cli::QueryArgs args = *query;
    std::optional<std::string_view> expression;
    if (args.expression) expression = *args.expression;
    bool needs_session = query::needs_python(args.resource, expression) || args.tree;
    return query_command(std::move(p), args, needs_session);
  }
  if (auto fixtures = std::get_if<config::cli::FixturesArgs>(&command)) {
    util::write_stderr(
        "Warning: 'quorvel fixtures' is deprecated and will be removed in a future release. Use 'quorvel query "
        "fixtures' instead.\n");
    config::cli::QueryArgs args = fixtures_query(*fixtures);
    p.shared.command = Command{args};
    return query_command(std::move(p), args, true);
  }
  return refuse_misdispatched(p.shared.command);
}

}  // namespace

namespace {

// Whether the run may start two or more workers at once, which its spare interpreter would fork.
bool may_fork_workers(const config::ExecutionMode& execution) {
  if (std::holds_alternative<config::ExecutionMode::Auto>(execution.v)) return true;
  auto fixed = std::get_if<config::ExecutionMode::Fixed>(&execution.v);
  return fixed && fixed->count >= 2;
}

Result<types::ExitCode, PythonRaised> run_unguarded(std::vector<std::string> args, const InspectCommand& inspect) {
  bridge::clear_interrupt_request();
  if (auto spare = bridge::take_offered_spare()) worker_session::offer_spare_interpreter(spare->first, spare->second);
  // Taken by the run's first start of workers; let go when it starts none.
  struct SpareLetGo {
    ~SpareLetGo() { worker_session::dismiss_spare_interpreter(); }
  } spare_let_go;
  auto set_up = setup(std::move(args), inspect);
  if (!set_up) return fail(PythonRaised{});
  if (auto code = std::get_if<types::ExitCode>(&set_up->v)) return *code;
  if (!may_fork_workers(std::get<Pipeline>(set_up->v).shared.config.execution))
    worker_session::dismiss_spare_interpreter();
  auto result = dispatch(std::move(std::get<Pipeline>(set_up->v)));
  if (!result) return fail(abandon(result.error()));
  return *result;
}

types::ExitCode internal_error(std::string_view what) {
  // A Python error left half-raised by the failed step must not surface with the exit code.
  bridge::clear_python_error();
  return types::usage_error(fmt::format("internal error: {}", what));
}

Result<types::ExitCode, PythonRaised> run_to_the_end(std::vector<std::string> args, const InspectCommand& inspect) {
  // A run returns only once the timing cache it saves in the background is on disk.
  struct SavesWaited {
    ~SavesWaited() {
      // A save that failed says so once the run has printed everything else; the exit code
      // stays the run's.
      try {
        for (const std::string& warning : cache::wait_for_background_saves(bridge::signal_arrived_unlocked))
          util::write_stderr(warning + "\n");
      } catch (const std::exception&) {
        // Nothing more can be said.
      }
    }
  } saves_waited;
  // The last resort: an exception escaping here would end the interpreter through
  // std::terminate, without a word on what went wrong.
  try {
    return run_unguarded(std::move(args), inspect);
  } catch (const std::exception& e) {
    return internal_error(e.what());
  } catch (...) {
    return internal_error("unknown exception");
  }
}

}  // namespace

Result<types::ExitCode, PythonRaised> run(std::vector<std::string> args, const InspectCommand& inspect) {
  // A test may point descriptors 1 and 2 elsewhere and leave them so; the progress, the
  // failures, the summary, warnings and log lines still reach where the run was started.
  util::RunOutput output;
  bridge::SigintToInterpreterThread sigint;
  auto result = run_to_the_end(std::move(args), inspect);
  // A Ctrl+C after the summary (typically while the cache save is awaited) comes too late to
  // change the run: its reports are written and its exit code is decided. Left pending, it
  // would surface in the caller as a KeyboardInterrupt with a traceback. A run that raised
  // keeps its exception, which the check would replace.
  if (result) bridge::drop_pending_signals();
  return result;
}

PythonRaised abandon(const Unreachable& unreachable) {
  util::write_stderr(unreachable.message + "\n");
  bridge::raise_runtime_error(unreachable.message);
  return PythonRaised{};
}

}  // namespace quorvel::pipeline
