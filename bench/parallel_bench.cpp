// Parallel runs end to end: 400 tests that each sleep 25 ms, run with 4 workers by this
// runner and by pytest with pytest-xdist in the same benchmark run, against the ideal of
// 10 s / 4 plus one worker's start-up. The start-up itself is measured apart: spawn of the
// real worker module to its first result line.
//
// Run from the repository root after `make bench` (which installs pytest-xdist into .venv):
//   ./build/bench/parallel_bench
// QUORVEL_BENCH_VENV names another virtual environment with the package installed.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "process/process.h"
#include "worker_result/wire.h"
#include "worker_session/worker_process.h"

namespace fs = std::filesystem;
using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kModules = 20;
constexpr int kTestsPerModule = 20;
constexpr double kSleepMs = 25.0;
constexpr int kWorkers = 4;

fs::path venv() {
  const char* env = std::getenv("QUORVEL_BENCH_VENV");
  return fs::absolute(env ? env : ".venv");
}

// A project whose tests run unchanged under both runners.
fs::path make_project() {
  std::string tmpl = (fs::temp_directory_path() / "quorvel-bench-XXXXXX").string();
  fs::path root = ::mkdtemp(tmpl.data());
  std::ofstream(root / "pyproject.toml") << "[tool.quorvel]\n";
  for (int m = 0; m < kModules; ++m) {
    std::ofstream f(root / fmt::format("test_sleep_{:02}.py", m));
    f << "import time\n";
    for (int t = 0; t < kTestsPerModule; ++t)
      f << fmt::format("\ndef test_{}():\n    time.sleep({})\n", t, kSleepMs / 1000);
  }
  return root;
}

double run_seconds(const std::string& program, std::vector<std::string> args, const fs::path& cwd, bool& ok) {
  process::Command c;
  c.program = program;
  c.args = std::move(args);
  c.cwd = cwd.string();
  c.stdin_mode = process::Stdio::Null;
  c.stdout_mode = process::Stdio::Pipe;
  c.stderr_mode = process::Stdio::Pipe;
  auto start = Clock::now();
  auto out = process::run_capture(c);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ok = out.ok() && out->status.success();
  return secs;
}

// Spawn of `python -m quorvel._bridge.worker` in `project` to its first result line.
double worker_startup_ms(const fs::path& project) {
  const std::string python = (venv() / "bin" / "python").string();
  fs::path previous = fs::current_path();
  fs::current_path(project);  // the worker imports test modules relative to its directory
  auto start = Clock::now();
  auto started = worker_session::setup_worker_process(python);
  fs::current_path(previous);
  if (!started || !started->has_value()) return -1;
  worker_session::WorkerProcess worker = std::move(**started);

  auto item = std::make_shared<types::TestItem>();
  item->fn_name = types::SharedText("test_0");
  item->node_id = types::NodeId::make("test_sleep_00.py", "test_0", std::nullopt);
  worker_result::WorkerTask task;
  task.modules.push_back({"test_sleep_00.py", {worker_result::WorkerTaskItem::from(*item)}});
  task.conftest_paths = "[]";
  task.fixture_modules = "[]";
  task.plugins = R"({"modules":[],"settings":{}})";
  task.keep_tmp = "cleanup";
  std::string root = project.string();
  task.rootdir = root;
  std::string line;
  worker_result::serialize_task(task, line);
  line += '\n';
  (void)worker.stdin.write(line);
  (void)worker.stdin.flush();

  double ms = -1;
  for (;;) {
    auto next = worker.lines.receive_for(std::chrono::seconds(60));
    if (!next) break;
    if (next->find("\"outcome\"") != std::string::npos) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
  }
  (void)worker.child.kill();
  (void)worker.child.wait();
  return ms;
}

void BM_SleepSuiteAgainstPeer(benchmark::State& state) {
  fs::path project = make_project();
  const std::string bin = (venv() / "bin").string();
  double startup = 0, ours = 0, peer = 0;
  bool ours_ok = true, peer_ok = true;
  for (auto _ : state) {
    startup = worker_startup_ms(project);
    ours = run_seconds(bin + "/quorvel", {"run", "-n", std::to_string(kWorkers), project.string()}, project, ours_ok);
    peer =
        run_seconds(bin + "/python",
                    {"-m", "pytest", "-q", "-p", "no:cacheprovider", "-n", std::to_string(kWorkers), project.string()},
                    project, peer_ok);
  }
  fs::remove_all(project);
  if (!ours_ok || !peer_ok || startup < 0) {
    state.SkipWithError(!ours_ok   ? "quorvel run -n 4 failed"
                        : !peer_ok ? "pytest -n 4 failed (pytest-xdist installed?)"
                                   : "worker start-up not measured");
    return;
  }
  const double ideal = kModules * kTestsPerModule * kSleepMs / 1000.0 / kWorkers + startup / 1000.0;
  state.counters["worker_startup_ms"] = startup;
  state.counters["quorvel_s"] = ours;
  state.counters["pytest_xdist_s"] = peer;
  state.counters["ideal_s"] = ideal;
  state.counters["ratio_to_ideal"] = ours / ideal;        // target: at most 1.3
  state.counters["ratio_to_pytest_xdist"] = ours / peer;  // target: below 1
}

void BM_WorkerStartup(benchmark::State& state) {
  fs::path project = make_project();
  double total = 0;
  for (auto _ : state) {
    double ms = worker_startup_ms(project);
    if (ms < 0) {
      state.SkipWithError("the worker module did not answer");
      break;
    }
    total += ms;
    state.SetIterationTime(ms / 1000.0);
  }
  fs::remove_all(project);
  state.counters["spawn_to_first_result_ms"] = benchmark::Counter(total, benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK(BM_WorkerStartup)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_SleepSuiteAgainstPeer)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
