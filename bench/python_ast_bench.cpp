// Throughput of our Python parser against the host interpreter's ast.parse on the same corpus,
// the pre-scan of the corpus on the data-parallel pool at several thread counts, and the
// parser's peak memory on the largest corpus file.
//
// Corpus: every .py file under QUORVEL_BENCH_CORPUS (default: the interpreter's library
// directory). ast.parse runs on at most QUORVEL_BENCH_HOST_MB megabytes of it (default 40).

#include <benchmark/benchmark.h>
#include <pybind11/embed.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "prescan/prescan.h"
#include "python_ast/parser.h"

namespace py = pybind11;
namespace fs = std::filesystem;

// ---- allocation accounting, for the peak-memory figure ----
namespace {
// Counting is switched on only while memory is measured, so it cannot slow the other runs.
std::atomic<bool> g_track{false};
// Bytes allocated while tracking was on and not yet freed.
std::atomic<size_t> g_live{0};
// Highest value g_live reached since it was last reset.
std::atomic<size_t> g_peak{0};
}  // namespace

// Every block carries a 16-byte header in front of the returned pointer. The header holds the
// block's size only when the block was allocated while tracking was on; otherwise it holds 0, so a
// later delete subtracts nothing. For example, new(100) while tracking stores 100 in the header
// and adds 100 to g_live.
void* operator new(size_t n) {
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<size_t*>(p) = 0;
  if (!g_track.load(std::memory_order_relaxed)) return static_cast<char*>(p) + 16;
  *static_cast<size_t*>(p) = n;
  size_t live = g_live.fetch_add(n) + n;
  size_t peak = g_peak.load();
  // Raises the peak only upward. A failed compare_exchange_weak reloads peak, and the loop stops
  // once the stored peak is at least live, even when another thread stored it.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  // The size stays in the header, so a block allocated while tracking but freed after tracking
  // stops still subtracts its size, keeping g_live balanced.
  if (size_t n = *reinterpret_cast<size_t*>(base)) g_live.fetch_sub(n);
  std::free(base);
}
// The size argument is ignored because the header already records the size.
void operator delete(void* p, size_t) noexcept { operator delete(p); }
// Array forms go through the same header scheme, so new[] and delete[] pairs balance the same way.
void* operator new[](size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

// paths and sources line up index by index. bytes is the sum of all source sizes, used for
// throughput.
struct Corpus {
  std::vector<std::string> paths;
  std::vector<std::string> sources;
  size_t bytes = 0;
};

Corpus& corpus() {
  // The corpus is loaded once, on the first call. Every benchmark calls corpus() before its timed
  // loop, so loading is never timed.
  static Corpus cached = [] {
    Corpus c;
    std::string root;
    if (const char* env = std::getenv("QUORVEL_BENCH_CORPUS")) {
      root = env;
    } else {
      // This calls into Python, so it needs the interpreter that main starts before any benchmark
      // runs.
      root = py::module_::import("sysconfig").attr("get_paths")()["stdlib"].cast<std::string>();
    }
    std::vector<std::string> paths;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it) {
      std::error_code ec;
      // skip_permission_denied and the error_code check let unreadable entries be passed over
      // instead of throwing.
      if (it->is_regular_file(ec) && it->path().extension() == ".py") paths.push_back(it->path().string());
    }
    // Sorting fixes the file order, so the host's megabyte limit cuts off the same prefix of files
    // on every run.
    std::sort(paths.begin(), paths.end());
    for (const std::string& p : paths) {
      std::ifstream in(p, std::ios::binary);
      std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // A file our parser rejects is dropped from both sides, so both parsers time the same
      // inputs.
      if (!quorvel::python_ast::parse_module(s)) continue;  // both sides get files that parse
      c.bytes += s.size();
      c.paths.push_back(p);
      c.sources.push_back(std::move(s));
    }
    return c;
  }();
  return cached;
}

// Set by the Collect reporter and read by main once all benchmarks have run.
double g_ours_bps = 0, g_host_bps = 0;

void BM_OurParser(benchmark::State& state) {
  Corpus& c = corpus();
  for (auto _ : state) {
    for (const std::string& s : c.sources) {
      auto m = quorvel::python_ast::parse_module(s);
      benchmark::DoNotOptimize(m);
    }
  }
  // iterations times corpus bytes gives the bytes_per_second counter that Collect reads.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

void BM_HostAstParse(benchmark::State& state) {
  Corpus& c = corpus();
  // The limit keeps a prefix of the sorted corpus and stops at the first file that would go over
  // it. For example, with 40 MiB and files of 30 MiB then 15 MiB, only the first is kept. An
  // environment value is in megabytes and is shifted by 20 to get bytes.
  size_t limit = 40u << 20;
  if (const char* env = std::getenv("QUORVEL_BENCH_HOST_MB")) limit = std::strtoull(env, nullptr, 10) << 20;
  std::vector<py::bytes> inputs;
  size_t bytes = 0;
  for (const std::string& s : c.sources) {
    if (bytes + s.size() > limit) break;
    // Python bytes objects are built before the timed loop, so converting the sources is not
    // timed.
    inputs.emplace_back(s);
    bytes += s.size();
  }
  py::object parse = py::module_::import("ast").attr("parse");
  // Turns off warnings so that warnings ast.parse raises on corpus files do not print during the
  // run.
  py::module_::import("warnings").attr("simplefilter")("ignore");
  for (auto _ : state) {
    for (const py::bytes& b : inputs) benchmark::DoNotOptimize(parse(b));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_PrescanParallel(benchmark::State& state) {
  Corpus& c = corpus();
  // Caps TBB at state.range(0) threads (1, 2, 4 or 8) while this function's scope lasts.
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<quorvel::prescan::PrescanResult> results(c.paths.size());
    tbb::parallel_for(size_t{0}, c.paths.size(), [&](size_t i) {
      // Each index writes only its own slot, so no lock is needed. The prescan takes a path, so
      // reading the file is part of what is timed.
      results[i] = quorvel::prescan::prescan_with_ast(c.paths[i], false, quorvel::prescan::Trust::Proving);
    });
    benchmark::DoNotOptimize(results.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

void BM_PeakMemoryOfLargestFile(benchmark::State& state) {
  Corpus& c = corpus();
  size_t largest = 0;
  for (size_t i = 1; i < c.sources.size(); ++i)
    if (c.sources[i].size() > c.sources[largest].size()) largest = i;
  const std::string& src = c.sources[largest];
  double ratio = 0;
  for (auto _ : state) {
    // The peak is reset to the current live total, so peak minus before measures only the rise
    // during this parse.
    size_t before = g_live.load();
    g_peak.store(before);
    g_track.store(true);
    // On a fresh thread, so that the parser's per-thread token buffer is counted too.
    std::thread([&] {
      auto m = quorvel::python_ast::parse_module(src);
      benchmark::DoNotOptimize(m);
    }).join();
    g_track.store(false);
    // For example, a 1 MB file with a peak 12 MB above the baseline gives a ratio of 12.
    ratio = static_cast<double>(g_peak.load() - before) / static_cast<double>(src.size());
  }
  state.counters["file_bytes"] = static_cast<double>(src.size());
  state.counters["peak_per_byte"] = ratio;
  state.SetLabel(c.paths[largest]);
}

// Captures the bytes_per_second counters of the two parser benchmarks for main's ratio line, then
// prints normally. The rfind(..., 0) == 0 test is a prefix match, so a name with a suffix such as
// a min_time tag still matches.
class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      if (r.benchmark_name().rfind("BM_OurParser", 0) == 0) g_ours_bps = it->second;
      if (r.benchmark_name().rfind("BM_HostAstParse", 0) == 0) g_host_bps = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

// Our parser runs for at least 2 s to get a steady figure. The host parse runs only once.
BENCHMARK(BM_OurParser)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_HostAstParse)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PrescanParallel)->Unit(benchmark::kMillisecond)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();
BENCHMARK(BM_PeakMemoryOfLargestFile)->Iterations(1);

int main(int argc, char** argv) {
  // The interpreter has to exist before any benchmark runs, because corpus() and BM_HostAstParse
  // call into Python. It lives until main returns.
  py::scoped_interpreter interpreter;
  benchmark::Initialize(&argc, argv);
  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The ratio is printed only when both parser benchmarks ran and reported a rate. If either was
  // filtered out, nothing is printed.
  if (g_ours_bps > 0 && g_host_bps > 0)
    std::printf("throughput ratio ours/ast.parse: %.1fx (%.1f MB/s vs %.1f MB/s)\n", g_ours_bps / g_host_bps,
                g_ours_bps / 1e6, g_host_bps / 1e6);
  return 0;
}
