// 100,000 synthetic results through the composite reporter, with the terminal reporter (bar
// drawn to /dev/null on its 80 ms tick) and with the CI reporter. Standard output and error
// go to /dev/null so that only the reporters' own work is measured.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "reporter/composite.h"
#include "reporter/factory.h"
#include "reporter/tty.h"
#include "types/item.h"
#include "types/outcome.h"

using namespace quorvel;
using namespace quorvel::reporter;

namespace {

// Each run sends this many items, and options() sizes the totals the reporters are told about to
// the same number.
constexpr std::size_t kResults = 100000;

// items[i] and outcomes[i] describe the same test.
struct Workload {
  std::vector<types::TestItem> items;
  std::vector<types::TestOutcome> outcomes;
};

// Mostly passes, as in a healthy suite, with a failure and a skip every hundred tests.
const Workload& workload() {
  // Built once, on the first call, and outside every timed loop. The module name changes every 50
  // tests, giving 2,000 modules.
  static const Workload cached = [] {
    Workload w;
    w.items.reserve(kResults);
    w.outcomes.reserve(kResults);
    for (std::size_t i = 0; i < kResults; ++i) {
      types::TestItem it;
      std::string module = "tests/test_mod" + std::to_string(i / 50) + ".py";
      std::string fn = "test_case_" + std::to_string(i);
      it.node_id = types::NodeId::make(module, fn, std::nullopt);
      it.fn_name = types::SharedText(fn);
      w.items.push_back(std::move(it));
      // Index 7 of each hundred fails and index 42 is skipped, so 100,000 results hold 1,000
      // failures and 1,000 skips.
      if (i % 100 == 7) {
        types::FailureDiagnostic d;
        d.message = "AssertionError";
        d.file = module;
        d.lineno = 12;
        d.source_line = "assert add(1, 2) == 4";
        d.comparison = types::ComparisonDetail{"3", "4", "==", {}};
        w.outcomes.push_back(types::TestOutcome::failed(std::move(d)));
      } else if (i % 100 == 42) {
        w.outcomes.emplace_back(types::outcome::Skipped{"not today"});
      } else {
        w.outcomes.emplace_back(types::outcome::Passed{});
      }
    }
    return w;
  }();
  return cached;
}

// Member initializers run before the constructor body, so copies of the original stdout and stderr
// are saved before they are redirected. The destructor puts them back. Each benchmark holds one
// instance around its whole timed loop.
struct Silence {
  int saved_out = dup(STDOUT_FILENO), saved_err = dup(STDERR_FILENO);
  int null = open("/dev/null", O_WRONLY);
  Silence() {
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
  }
  ~Silence() {
    dup2(saved_out, STDOUT_FILENO);
    dup2(saved_err, STDERR_FILENO);
    close(saved_out);
    close(saved_err);
    close(null);
  }
};

ReporterOpts options() {
  ReporterOpts opts;
  opts.items = kResults;
  opts.functions = kResults;
  opts.name_width = 30;
  opts.color = true;
  return opts;
}

// Each test is started and then completed with a fixed 1.25 duration. The result of finish is kept
// from the optimizer so the summary work is not dropped.
void drive(Reporter& r, const Workload& w) {
  for (std::size_t i = 0; i < kResults; ++i) {
    r.test_started(w.items[i]);
    r.test_completed(w.items[i], w.outcomes[i], nullptr, 1.25);
  }
  benchmark::DoNotOptimize(r.finish({}, false, ReporterSession{}));
}

void BM_TerminalReporter(benchmark::State& state) {
  const Workload& w = workload();
  Silence quiet;
  for (auto _ : state) {
    // Each iteration gives its progress bar its own /dev/null descriptor, separate from the
    // silenced standard streams.
    int null = open("/dev/null", O_WRONLY);
    auto bar = std::make_shared<ProgressBar>(kResults, null, true);
    start_live_bar(bar, true);
    std::vector<ReporterPtr> rs;
    rs.push_back(std::make_unique<TtyReporter>(options(), bar));
    CompositeReporter composite(std::move(rs), ReporterSession{});
    drive(composite, w);
    close(null);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kResults));
}

void BM_CiReporter(benchmark::State& state) {
  const Workload& w = workload();
  Silence quiet;
  for (auto _ : state) {
    // A fresh reporter is built in each iteration, so its construction is timed together with the
    // 100,000 results.
    auto reporter = make_reporter(options(), false, std::nullopt, std::nullopt, {});
    drive(*reporter, w);
  }
  // Items per second here counts results, at 100,000 per iteration.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kResults));
}

}  // namespace

BENCHMARK(BM_TerminalReporter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CiReporter)->Unit(benchmark::kMillisecond);
