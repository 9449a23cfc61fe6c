#include "pipeline/execution/phases.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bridge/watchdog.h"
#include "filter/grouping.h"
#include "log/log.h"
#include "parallel/pool.h"
#include "pipeline/execution/overrun.h"
#include "worker_session/spare_interpreter.h"
#include "worker_session/watchdog.h"

namespace quorvel::pipeline::execution {
namespace {

constexpr std::string_view kTarget = "_quorvel::pipeline::execution";

PhaseResult run_serially(const SerialDispatch& d, std::vector<ModuleGroup> groups,
                         const std::vector<std::filesystem::path>& dirs, reporter::Reporter& reporter) {
  return execute_groups(d, filter::group_by_package(std::move(groups), dirs), reporter);
}

void report_held_back(const std::vector<HeldBack>& held_back, reporter::Reporter& reporter) {
  for (const auto& h : held_back) {
    if (!h.message) continue;
    reporter.test_started(*h.item);
    reporter.test_completed(*h.item, types::TestOutcome::error_message(*h.message), nullptr, 0.0);
  }
}

// Without arrangement, fixtures meant to be shared are built again by every task group.
void warn_rebuilt_shared_fixtures(SessionOps& session, std::size_t workers) {
  auto names = session.shared_fixture_names();
  if (names.empty()) return;
  QLOG(Warn, kTarget,
       fmt::format("shared {} will be rebuilt once per task group, not once per run; a task group is a single "
                   "module unless a `package` declaration merges a subtree, so a run can build more instances "
                   "than it has workers \u2014 use --serial to run them once, or remove shared=True from fixtures "
                   "that can be function-scoped",
                   names.size() == 1 ? "fixture" : "fixtures"),
       {log::field("fixtures", fmt::format("{}", fmt::join(names, ", "))), log::field("fixture_count", names.size()),
        log::field("workers", workers)});
}

}  // namespace

reporter::ReporterOpts completed_reporter_opts(reporter::ReporterOpts opts,
                                               const std::vector<types::TestItemPtr>& items,
                                               const std::vector<types::TestItemPtr>& withheld,
                                               std::vector<std::string> suite_lines) {
  opts.strict_lines = std::move(suite_lines);
  opts.items = items.size() + withheld.size();
  // Distinct (module, function) pairs. Items come grouped by module, and a function's cases one
  // after the other: each module keeps the names that differ from the one before, and its
  // distinct names are counted once over that short list, sorted (a set node allocated per item
  // costs more than most tests take to run, at 50,000 of them). A module may come back later
  // (withheld items, another task group): its list is found again by path.
  std::unordered_map<std::string_view, std::vector<std::string_view>> by_module;
  std::vector<std::string_view>* names = nullptr;
  std::string_view module;
  std::size_t widest = 0;
  for (const auto* list : {&items, &withheld})
    for (const auto& item : *list) {
      const std::string_view path = item->module_path();
      if (!names || path != module) {
        module = path;
        names = &by_module[path];
      }
      const std::string_view name = item->fn_name.view();
      if (names->empty() || names->back() != name) names->push_back(name);
      widest = std::max(widest, name.size());
    }
  opts.functions = 0;
  for (auto& [path, functions] : by_module) {
    std::sort(functions.begin(), functions.end());
    opts.functions += static_cast<std::size_t>(std::unique(functions.begin(), functions.end()) - functions.begin());
  }
  opts.async_count = static_cast<std::size_t>(
      std::count_if(items.begin(), items.end(), [](const types::TestItemPtr& i) { return i->is_async; }));
  opts.name_width = std::clamp<std::size_t>(widest, 30, 70);
  return opts;
}

// The failing outcomes the run may still take once the steps of `so_far` have run: the failure
// limit counts the run's failures, not each step's (in-process tests, bundles, workers).
std::uint64_t maxfail_left(std::uint64_t maxfail, const PhaseResult& so_far) {
  if (maxfail == 0) return 0;
  // A step that reached the limit stopped the run; no later step starts.
  return std::max<std::uint64_t>(1, maxfail - std::min(maxfail, so_far.failures));
}

SerialDispatch serial_dispatch(const ExecutionContext& ctx) {
  const config::Config& c = *ctx.config;
  SerialDispatch d;
  d.timeout_secs = c.timeout;
  d.timeout_multiplier = c.timeout_multiplier;
  if (auto debug = std::get_if<config::ExecutionMode::Debug>(&c.execution.v))
    d.options.debug_mode = debug->always ? "always" : "post-mortem";
  d.options.keep_tmp = std::string(config::enum_word(c.keep_tmp));
  d.options.show_locals = c.show_locals;
  d.options.show_internals = c.show_internals;
  d.session = ctx.session;
  d.cache = ctx.cache;
  d.maxfail = c.maxfail;
  d.interrupted = ctx.interrupted;
  return d;
}

std::vector<reporter::DiagnosticEntry> colocation_warnings(const ExecutionPlan& plan,
                                                           const std::vector<std::filesystem::path>& dirs,
                                                           const std::vector<types::FixtureModule>& modules) {
  std::vector<reporter::DiagnosticEntry> out;
  for (const auto& dir : dirs) {
    std::size_t count = 0;
    auto tally = [&](const std::vector<ModuleGroup>& groups) {
      for (const auto& g : groups)
        if (path_under(g.path, dir)) ++count;
    };
    tally(plan.inprocess_groups);
    for (const auto& b : plan.arranged_bundles) tally(b);
    const std::size_t in_host = count;
    tally(plan.groups);
    if (count < 2) continue;
    // A parallel plan runs the in-process groups and the batches in quorvel's own process: a
    // package that went there with them is on no worker.
    const std::string_view where = plan.workers && in_host == count ? "in quorvel's own process" : "onto one worker";
    for (const auto& m : modules) {
      if (m.anchor != dir) continue;
      for (const auto& decl : m.package_declarations) {
        reporter::DiagnosticEntry e;
        e.severity = reporter::DiagnosticSeverity::Warning;
        e.source = types::SharedText(decl.name);
        e.message =
            fmt::format("{} (lifetime=\"package\") co-locates {} modules {} \u2014 parallelism is disabled for {}. "
                        "Narrow the fixture's package, or drop to lifetime=\"module\".",
                        decl.name, count, where, dir.string());
        e.detail = m.module.string();
        e.line = decl.number;
        out.push_back(std::move(e));
      }
    }
  }
  return out;
}

namespace {

const std::vector<types::FixtureModule>& fixture_modules_of(const ExecutionContext& ctx) {
  static const std::vector<types::FixtureModule> kNoModules;
  return ctx.fixture_modules ? *ctx.fixture_modules : kNoModules;
}

}  // namespace

PlannedRun plan_tests(std::vector<types::TestItemPtr> tests, const ExecutionContext& ctx) {
  const config::Config& c = *ctx.config;
  PlannedRun out;
  out.in = plan_inputs(c);
  auto [cached, sum] = ctx.cache ? ctx.cache->sum_and_count(tests) : std::pair<std::size_t, double>{0, 0.0};
  out.in.estimate = run_estimate(tests.size(), cached, sum, ctx.prescan_estimate);
  auto groups = filter::group_by_module(tests);
  tests.clear();
  if (ctx.cache) ctx.cache->order_groups(groups, c.filter.schedule);
  if (c.auto_arrange != 0) out.in.shared_fixture_groups = ctx.session->shared_fixture_groups();
  out.in.replaced_names = ctx.replaced_names;
  out.places = module_places(groups);
  out.plan = plan_run(std::move(groups), out.in, declaring_package_dirs(fixture_modules_of(ctx)));
  return out;
}

PhaseResult execute_phases(std::vector<types::TestItemPtr> tests, const std::vector<HeldBack>& held_back,
                           const ExecutionContext& ctx, reporter::Reporter& reporter,
                           std::optional<PlannedRun> planned) {
  const config::Config& c = *ctx.config;
  report_held_back(held_back, reporter);

  if (!planned) planned = plan_tests(std::move(tests), ctx);
  emit_scheduling_lines(c.verbosity, {strategy_line(c.filter.schedule)});
  const PlanInputs& in = planned->in;
  const ModulePlaces& places = planned->places;
  ExecutionPlan& plan = planned->plan;

  const auto& fixture_modules = fixture_modules_of(ctx);
  auto dirs = declaring_package_dirs(fixture_modules);
  // Before any test runs here: a test of a serial run sees no child of the run's own.
  if (!plan.workers) worker_session::dismiss_spare_interpreter();
  emit_scheduling_lines(c.verbosity, decision_lines(plan, in));

  for (auto& warning : colocation_warnings(plan, dirs, fixture_modules))
    reporter.record_diagnostics({std::move(warning)});

  SerialDispatch serial = serial_dispatch(ctx);
  PhaseResult result;
  // Planning asked the Python half about shared fixtures, where a Ctrl+C may have landed; this
  // is the last moment to stop before any test runs or any worker starts.
  if (ctx.interrupted && ctx.interrupted()) {
    result.stopped = true;
    return result;
  }

  // A parallel plan has its workers before anything runs here (started while the run collected,
  // or now), so their interpreters come up while the in-process tests and the bundles run; the
  // guard kills those never handed over.
  std::optional<parallel::pool::PoolGuard> pool;
  // Counted before the groups move into the phase.
  const std::string split_line = inprocess_line(plan);
  std::vector<types::TaskGroup> main_groups;
  std::size_t workers = 0;
  if (plan.workers) {
    main_groups = filter::keep_importers_together(filter::group_by_package(std::move(plan.groups), dirs), c.rootdir);
    workers = started_worker_count(*plan.workers, main_groups.size(), in.cpus);
    auto started =
        ctx.early_pool ? ctx.early_pool->take(workers) : parallel::pool::start_pool(ctx.python_executable, workers);
    if (!started) {
      result.internal_error = started.error().message;
      return result;
    }
    pool.emplace(std::move(*started));
  }

  if (!plan.inprocess_groups.empty()) emit_scheduling_lines(c.verbosity, {split_line});
  // What runs here runs in one pass, in the order a serial run gives its modules: the `inprocess`
  // modules and the batches (each task fixture still built once), so a test here finds what a
  // test before it in a serial run left behind. A serial plan runs every module so.
  std::vector<ModuleGroup> here = std::move(plan.inprocess_groups);
  for (auto& bundle : plan.arranged_bundles)
    for (auto& g : bundle) here.push_back(std::move(g));
  if (!plan.workers)
    for (auto& g : plan.groups) here.push_back(std::move(g));
  if (!here.empty()) {
    sort_by_place(here, places);
    result.absorb(run_serially(serial, std::move(here), dirs, reporter));
  }
  if (!plan.workers || result.stopped) return result;
  if (c.auto_arrange == 0) warn_rebuilt_shared_fixtures(*ctx.session, *plan.workers);
  if (main_groups.empty() || result.stopped) return result;
  // The last moment before the workers are handed their first tests.
  if (ctx.interrupted && ctx.interrupted()) {
    result.stopped = true;
    return result;
  }

  parallel::PhaseSettings settings = parallel::PhaseSettings::from(c);
  settings.maxfail = maxfail_left(c.maxfail, result);
  std::unordered_set<std::string> host_fixtures;
  if (c.auto_arrange != 0)
    for (const auto& group : in.shared_fixture_groups) host_fixtures.insert(group.begin(), group.end());
  auto phase = parallel::run_phase_parallel({.groups = std::move(main_groups),
                                             .settings = std::move(settings),
                                             .workers = workers,
                                             .payloads = *ctx.payloads,
                                             .process_lifetime_names = ctx.session->process_lifetime_fixture_names(),
                                             .python = ctx.python_executable,
                                             .pool = pool->take(),
                                             .interrupted = ctx.interrupted,
                                             .served = ctx.served,
                                             .select_imported = ctx.select_imported,
                                             .record_reads = ctx.record_reads,
                                             .host_fixtures = std::move(host_fixtures),
                                             .import_first = ctx.worker_imports},
                                            reporter);
  if (!phase) {
    result.internal_error = phase.error().message;
    return result;
  }
  PhaseResult step;
  if (c.retries > 0)
    for (const auto& t : phase->timings) step.on_workers.insert(t.node_id.str());
  step.timings = std::move(phase->timings);
  step.stopped = phase->stopped;
  step.collect_errors = std::move(phase->collect_errors);
  step.added = std::move(phase->added);
  step.worker_fixture_timings = std::move(phase->fixture_timings);
  result.absorb(std::move(step));
  if (phase->for_host.empty() || result.stopped || !result.collect_errors.empty()) return result;
  // Tests of served files whose import on a worker marked one `inprocess` or gave one a fixture
  // the plan keeps here: run here, as a run that imported the files before planning runs them.
  serial.maxfail = maxfail_left(c.maxfail, result);
  result.absorb(run_serially(serial, filter::group_by_module(phase->for_host), dirs, reporter));
  return result;
}

PhaseResult execute(std::vector<types::TestItemPtr> tests, const std::vector<HeldBack>& held_back,
                    const ExecutionContext& ctx, reporter::Reporter& reporter, std::optional<PlannedRun> planned) {
  PhaseResult result = execute_phases(std::move(tests), held_back, ctx, reporter, std::move(planned));
  // The process scope ends after a stopped run too, so session fixtures are torn down.
  const config::Config& c = *ctx.config;
  bridge::TestWatchdog watchdog(worker_session::watchdog_grace(),
                                end_run_on_overrun(reporter, worker_session::watchdog_grace()));
  std::optional<double> limit;
  if (c.timeout && !std::holds_alternative<config::ExecutionMode::Debug>(c.execution.v))
    limit = static_cast<double>(*c.timeout);
  watchdog.begin_scope("end_process", limit);
  ScopeResult ended = ctx.session->end_process();
  watchdog.end();
  if (finish_scope(std::move(ended), "end_process", *ctx.session, reporter)) result.stopped = true;
  return result;
}

}  // namespace quorvel::pipeline::execution
