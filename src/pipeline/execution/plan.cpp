#include "pipeline/execution/plan.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <thread>
#include <unordered_map>
#include <utility>

#include "util/output.h"

namespace quorvel::pipeline::execution {
namespace {

using config::ExecutionMode;

/// Saturating double to u64: negative and NaN give 0, too large gives the maximum.
std::uint64_t saturate_u64(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

bool is_serial_setting(const ExecutionMode& s) {
  return std::holds_alternative<ExecutionMode::Serial>(s.v) || std::holds_alternative<ExecutionMode::Debug>(s.v);
}

ExecutionPlan serial_plan(std::vector<ModuleGroup> groups) {
  ExecutionPlan plan;
  plan.groups = std::move(groups);
  return plan;
}

/// Parts the groups into the modules that hold an `inprocess` test and the rest. A module runs
/// whole in one process: split, each process would build its module fixtures.
std::pair<std::vector<ModuleGroup>, std::vector<ModuleGroup>> partition_inprocess_groups(
    std::vector<ModuleGroup> groups, const std::optional<ReplacedNames>& replaced) {
  std::vector<ModuleGroup> inprocess, rest;
  for (auto& g : groups) {
    bool host =
        (replaced && !g.items.empty() && replaced->files.contains(std::string(g.items.front()->module_path()))) ||
        std::any_of(g.items.begin(), g.items.end(),
                    [](const auto& item) { return item->markers.has(types::marker_bit::kInprocess); });
    (host ? inprocess : rest).push_back(std::move(g));
  }
  return {std::move(inprocess), std::move(rest)};
}

/// The bundle each test's first shared dependency names, if any: among the fixtures it asks
/// for, else among those it reaches through them (or that are automatic), which it uses alike.
std::optional<std::size_t> bundle_of(const types::TestItem& item,
                                     const std::unordered_map<std::string_view, std::size_t>& group_of) {
  for (const auto* deps : {&item.fixture_deps, &item.fixref_deps})
    for (const auto& dep : *deps)
      if (auto it = group_of.find(dep.first); it != group_of.end()) return it->second;
  return std::nullopt;
}

/// Joins bundles, so that each shared fixture is still built once where two of them must run
/// together: the bundle of the lower index takes the other's place.
class BundleJoins {
 public:
  explicit BundleJoins(std::size_t k) : root_(k) {
    for (std::size_t i = 0; i < k; ++i) root_[i] = i;
  }
  std::size_t find(std::size_t i) {
    while (root_[i] != i) i = root_[i] = root_[root_[i]];
    return i;
  }
  void join(std::size_t a, std::size_t b) {
    std::size_t x = find(a), y = find(b);
    if (x != y) root_[std::max(x, y)] = std::min(x, y);
  }

 private:
  std::vector<std::size_t> root_;
};

/// Puts each module whole into a bundle, so that its module fixtures are built once: the
/// bundles its tests need become one (the first of them in fixture-group order, the others
/// left empty), so that each shared fixture is still built once per bundle. `host` are the
/// modules that must run in the host process anyway (an `inprocess` test): one that needs a
/// bundle joins it, and the task fixture is built once for them all.
/// Modules that need none stay in `host_rest` and `rest`.
std::vector<std::vector<ModuleGroup>> bundle_whole_modules(
    std::vector<ModuleGroup>& host, std::vector<ModuleGroup>& groups, std::size_t k,
    const std::unordered_map<std::string_view, std::size_t>& group_of, std::vector<ModuleGroup>& host_rest,
    std::vector<ModuleGroup>& rest) {
  BundleJoins joins(k);
  std::vector<std::pair<ModuleGroup, std::size_t>> bundled;
  auto place = [&](std::vector<ModuleGroup>& from, std::vector<ModuleGroup>& unbundled) {
    for (auto& g : from) {
      std::optional<std::size_t> first;
      for (const auto& item : g.items) {
        auto b = bundle_of(*item, group_of);
        if (!b) continue;
        if (!first) first = *b;
        joins.join(*first, *b);
      }
      if (first) bundled.emplace_back(std::move(g), *first);
      else unbundled.push_back(std::move(g));
    }
  };
  place(host, host_rest);
  place(groups, rest);
  std::vector<std::vector<ModuleGroup>> bundles(k);
  for (auto& [g, b] : bundled) bundles[joins.find(b)].push_back(std::move(g));
  return bundles;
}

/// Every fixture name of every group, group after group, repeats kept.
std::vector<std::string_view> fixture_names(const std::vector<std::vector<std::string>>& groups) {
  std::vector<std::string_view> names;
  for (const auto& g : groups) names.insert(names.end(), g.begin(), g.end());
  return names;
}

}  // namespace

PlanInputs plan_inputs(const config::Config& c) {
  PlanInputs in;
  in.setting = c.execution;
  in.cpus = available_cpus();
  in.n = plan_worker_count(c.execution, in.cpus);
  in.min_parallel_tests = c.min_parallel_tests;
  in.auto_arrange = c.auto_arrange;
  in.spawn_overhead_ms = c.spawn_overhead_ms;
  return in;
}

std::size_t available_cpus() {
  // The processors this process may run on, which can be fewer than the machine has.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

std::size_t started_worker_count(std::size_t planned, std::size_t task_groups, std::size_t cpus) {
  constexpr auto max = std::numeric_limits<std::size_t>::max();
  const std::size_t known = std::max<std::size_t>(cpus, 1);
  const std::size_t bound = known > max / kMaxWorkersPerCpu ? max : known * kMaxWorkersPerCpu;
  return std::min({planned, task_groups, bound});
}

std::size_t plan_worker_count(const ExecutionMode& setting, std::size_t cpus) {
  if (auto fixed = std::get_if<ExecutionMode::Fixed>(&setting.v)) return fixed->count;
  if (std::holds_alternative<ExecutionMode::Auto>(setting.v)) return cpus;
  return 1;
}

std::optional<std::uint64_t> run_estimate(std::size_t tests, std::size_t cached, double cached_sum_ms,
                                          std::optional<double> prescan_estimate) {
  if (tests == 0) return std::nullopt;
  double est;
  if (2 * cached >= tests) {
    est = cached_sum_ms;
  } else if (!prescan_estimate) {
    return std::nullopt;
  } else if (cached == 0) {
    est = *prescan_estimate;
  } else {
    double t = static_cast<double>(tests), k = static_cast<double>(cached);
    est = cached_sum_ms + (t - k) / t * *prescan_estimate;
  }
  return saturate_u64(est);
}

std::size_t count_tests(const std::vector<ModuleGroup>& groups) {
  std::size_t n = 0;
  for (const auto& g : groups) n += g.items.size();
  return n;
}

bool plans_serial(const PlanInputs& in, std::size_t total) {
  if (is_serial_setting(in.setting) || in.n < 2) return true;
  if (!std::holds_alternative<ExecutionMode::Auto>(in.setting.v)) return false;
  const bool parallel = in.estimate
                            ? static_cast<double>(*in.estimate) > static_cast<double>(in.n) * in.spawn_overhead_ms
                            : total >= in.min_parallel_tests;
  return !parallel;
}

ExecutionPlan plan_execution(std::vector<ModuleGroup> groups, const PlanInputs& in) {
  std::size_t total = count_tests(groups);
  if (plans_serial(in, total)) return serial_plan(std::move(groups));

  bool is_auto = std::holds_alternative<ExecutionMode::Auto>(in.setting.v);

  auto [inprocess, remaining] = partition_inprocess_groups(std::move(groups), in.replaced_names);

  std::size_t workers;
  if (!is_auto) {
    workers = in.n;
  } else if (!in.estimate) {
    workers = in.cpus;
  } else {
    double c = std::ceil(static_cast<double>(*in.estimate) / in.spawn_overhead_ms);
    std::uint64_t ceiled = std::isinf(c) && c > 0 ? std::numeric_limits<std::uint64_t>::max() : saturate_u64(c);
    workers = std::max<std::uint64_t>(1, std::min<std::uint64_t>(ceiled, in.cpus));
  }

  ExecutionPlan plan;
  plan.workers = workers;
  if (in.auto_arrange == 0 || in.shared_fixture_groups.empty()) {
    plan.inprocess_groups = std::move(inprocess);
    plan.groups = std::move(remaining);
    return plan;
  }

  // A name listed in several groups belongs to the last of them.
  std::unordered_map<std::string_view, std::size_t> group_of;
  for (std::size_t i = 0; i < in.shared_fixture_groups.size(); ++i)
    for (const auto& name : in.shared_fixture_groups[i]) group_of[name] = i;

  std::vector<ModuleGroup> rest;
  auto bundles = bundle_whole_modules(inprocess, remaining, in.shared_fixture_groups.size(), group_of,
                                      plan.inprocess_groups, rest);

  std::size_t largest = 0, arranged = count_tests(rest);
  for (const auto& b : bundles) {
    std::size_t n = count_tests(b);
    largest = std::max(largest, n);
    arranged += n;
  }
  if (arranged > 0) {
    double share = (static_cast<double>(largest) / static_cast<double>(arranged)) * 100.0;
    auto share_pct = static_cast<std::uint8_t>(std::clamp(share, 0.0, 255.0));
    if (share_pct > in.auto_arrange) {
      plan.workers.reset();
      plan.arranged_share = share_pct;
      for (auto& b : bundles)
        for (auto& g : b) plan.groups.push_back(std::move(g));
      for (auto& g : rest) plan.groups.push_back(std::move(g));
      return plan;
    }
  }
  plan.arranged_bundles = std::move(bundles);
  plan.groups = std::move(rest);
  return plan;
}

ModulePlaces module_places(const std::vector<ModuleGroup>& groups) {
  ModulePlaces places;
  for (std::size_t i = 0; i < groups.size(); ++i) places.try_emplace(groups[i].path.native(), i);
  return places;
}

std::size_t place_of(const ModulePlaces& places, const ModuleGroup& group) {
  auto found = places.find(group.path.native());
  return found == places.end() ? places.size() : found->second;
}

void sort_by_place(std::vector<ModuleGroup>& groups, const ModulePlaces& places) {
  std::stable_sort(groups.begin(), groups.end(), [&](const ModuleGroup& a, const ModuleGroup& b) {
    return place_of(places, a) < place_of(places, b);
  });
}

ExecutionPlan plan_run(std::vector<ModuleGroup> groups, const PlanInputs& in,
                       const std::vector<std::filesystem::path>& dirs) {
  const ModulePlaces places = module_places(groups);
  ExecutionPlan plan = plan_execution(std::move(groups), in);
  keep_declaring_subtrees_whole(plan, dirs);
  // A bundle runs in this process in the order a serial run gives its modules: a module that
  // joined it from elsewhere (one the plan keeps here anyway, a package's other modules) takes
  // its own place, so a test still finds what the tests before it left behind.
  for (auto& bundle : plan.arranged_bundles) sort_by_place(bundle, places);
  return plan;
}

std::vector<const ModuleGroup*> host_groups(const ExecutionPlan& plan) {
  std::vector<const ModuleGroup*> out;
  auto add = [&](const std::vector<ModuleGroup>& groups) {
    for (const auto& g : groups) out.push_back(&g);
  };
  add(plan.inprocess_groups);
  for (const auto& b : plan.arranged_bundles) add(b);
  if (!plan.workers) add(plan.groups);
  return out;
}

std::vector<std::filesystem::path> declaring_package_dirs(const std::vector<types::FixtureModule>& modules) {
  std::vector<std::filesystem::path> dirs;
  for (const auto& m : modules)
    if (!m.package_declarations.empty()) dirs.push_back(m.anchor);
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  return dirs;
}

bool path_under(const std::filesystem::path& path, const std::filesystem::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // a trailing separator adds an empty component
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

void keep_declaring_subtrees_whole(ExecutionPlan& plan, const std::vector<std::filesystem::path>& dirs) {
  if (dirs.empty()) return;
  // The outermost declaring directory above a module: its modules run as one task.
  auto package_of = [&](const ModuleGroup& g) -> const std::filesystem::path* {
    const std::filesystem::path* outermost = nullptr;
    for (const auto& d : dirs)
      if (path_under(g.path, d) &&
          (!outermost || std::distance(d.begin(), d.end()) < std::distance(outermost->begin(), outermost->end())))
        outermost = &d;
    return outermost;
  };
  auto& bundles = plan.arranged_bundles;
  BundleJoins joins(bundles.size());
  std::map<std::filesystem::path, std::size_t> bundle_of_package;
  for (std::size_t b = 0; b < bundles.size(); ++b)
    for (const auto& g : bundles[b])
      if (const auto* dir = package_of(g)) {
        auto [it, inserted] = bundle_of_package.try_emplace(*dir, b);
        if (!inserted) joins.join(it->second, b);
      }
  auto drop_empty = [&] { std::erase_if(bundles, [](const std::vector<ModuleGroup>& b) { return b.empty(); }); };
  if (bundle_of_package.empty()) return drop_empty();
  for (std::size_t b = 0; b < bundles.size(); ++b) {
    std::size_t into = joins.find(b);
    if (into == b) continue;
    for (auto& g : bundles[b]) bundles[into].push_back(std::move(g));
    bundles[b].clear();
  }
  // The package's other modules join its bundle, where the package fixture is built too.
  std::vector<ModuleGroup> main;
  for (auto& g : plan.groups) {
    const auto* dir = package_of(g);
    auto it = dir ? bundle_of_package.find(*dir) : bundle_of_package.end();
    if (it == bundle_of_package.end()) main.push_back(std::move(g));
    else bundles[joins.find(it->second)].push_back(std::move(g));
  }
  plan.groups = std::move(main);
  drop_empty();
}

std::string strategy_line(config::ScheduleStrategy strategy) {
  std::string_view name = "LongestFirst";
  if (strategy == config::ScheduleStrategy::FailedFirst) name = "FailedFirst";
  if (strategy == config::ScheduleStrategy::Random) name = "Random";
  return fmt::format("scheduling: strategy {}", name);
}

std::vector<std::string> decision_lines(const ExecutionPlan& plan, const PlanInputs& in) {
  std::size_t total = count_tests(plan.inprocess_groups) + count_tests(plan.groups);
  for (const auto& b : plan.arranged_bundles) total += count_tests(b);
  std::uint64_t overhead = saturate_u64(in.spawn_overhead_ms);
  std::vector<std::string> lines;
  if (!plan.workers) {
    // Name the reason that actually made the run serial: a worker count of one and a
    // fixture arrangement would otherwise be explained by an estimate that did not decide.
    const auto* fixed = std::get_if<ExecutionMode::Fixed>(&in.setting.v);
    if (is_serial_setting(in.setting)) lines.push_back("scheduling: serial (--serial flag)");
    else if (fixed && in.n < 2)
      lines.push_back(fmt::format("scheduling: serial (explicit --workers {})", fixed->count));
    else if (in.n < 2) lines.push_back("scheduling: serial (1 CPU available)");
    else if (plan.arranged_share)
      lines.push_back(fmt::format("scheduling: serial ({}% of the tests share fixtures ({}) > auto_arrange {}%)",
                                  *plan.arranged_share, fmt::join(fixture_names(in.shared_fixture_groups), ", "),
                                  in.auto_arrange));
    else if (!in.estimate)
      lines.push_back(fmt::format("scheduling: serial (cold cache, {} tests < min_parallel_tests {})", total,
                                  in.min_parallel_tests));
    else
      lines.push_back(fmt::format("scheduling: serial (est. {}ms <= spawn overhead {}ms x {} workers)", *in.estimate,
                                  overhead, in.n));
    return lines;
  }
  if (auto fixed = std::get_if<ExecutionMode::Fixed>(&in.setting.v)) {
    lines.push_back("scheduling: parallel (explicit --workers)");
    lines.push_back(fmt::format("scheduling: {} workers (explicit --workers {})", fixed->count, fixed->count));
  } else if (in.estimate) {
    lines.push_back(fmt::format("scheduling: parallel (est. {}ms > spawn overhead {}ms x {} workers)", *in.estimate,
                                overhead, in.n));
    lines.push_back(fmt::format("scheduling: {} workers (est. {}ms / {}ms overhead, capped to {} CPUs)", *plan.workers,
                                *in.estimate, overhead, in.cpus));
  } else {
    lines.push_back(fmt::format("scheduling: parallel (cold cache, {} tests >= min_parallel_tests {})", total,
                                in.min_parallel_tests));
    lines.push_back(fmt::format("scheduling: {} workers (cold cache, using {} CPUs)", *plan.workers, in.cpus));
  }
  if (in.replaced_names)
    lines.push_back(fmt::format("scheduling: {} and the files imported after it run in this process (its import "
                                "replaced quorvel's names)",
                                in.replaced_names->by));
  if (!plan.arranged_bundles.empty()) {
    std::size_t arranged = 0;
    for (const auto& b : plan.arranged_bundles) arranged += count_tests(b);
    lines.push_back(fmt::format("scheduling: auto-arranged {} tests by shared fixtures ({})", arranged,
                                fmt::join(fixture_names(in.shared_fixture_groups), ", ")));
  }
  return lines;
}

std::string inprocess_line(const ExecutionPlan& plan) {
  return fmt::format("scheduling: {} inprocess tests (main), {} {}", count_tests(plan.inprocess_groups),
                     count_tests(plan.groups), plan.workers ? "parallel" : "serial");
}

void emit_scheduling_lines(config::Verbosity verbosity, const std::vector<std::string>& lines) {
  if (verbosity == config::Verbosity::Normal) return;
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  util::write_stderr(text);
}

}  // namespace quorvel::pipeline::execution
