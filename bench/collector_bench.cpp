// Discovery over a 10,000-file tree with ignore files at several levels, against git listing
// the same tree (`git ls-files --cached --others --exclude-standard`). Target: not slower.

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "collector/collector.h"
#include "collector/walk.h"

namespace fs = std::filesystem;

namespace {

// Creates the parent directories first, so one call can write a file at any depth under a fresh
// root. The ofstream is a temporary, so the file is flushed and closed when the statement ends,
// and empty content still leaves an empty file.
void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

// 10 x 10 directories of 100 files; .gitignore at three levels, .ignore at two.
class Tree {
 public:
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "quorvel-bench-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX inside the buffer it is given, which is why a writable
    // string buffer is passed. Each run therefore gets a root of its own.
    root_ = fs::path(::mkdtemp(tmpl.data()));
    write(root_ / ".gitignore", "*.log\nbuild/\n/dist\n**/tmp_*.py\n!keep_tmp_*.py\n# generated\n*.pyc\n");
    write(root_ / ".ignore", "scratch_*.py\n");
    for (int a = 0; a < 10; ++a) {
      fs::path top = root_ / ("pkg" + std::to_string(a));
      write(top / ".gitignore", "/fixtures/\nslow_[0-4]*.py\n");
      if (a % 2 == 0) write(top / ".ignore", "*_wip.py\n");
      for (int b = 0; b < 10; ++b) {
        fs::path dir = top / ("mod" + std::to_string(b));
        write(dir / ".gitignore", "data_*.py\n!data_keep.py\n");
        for (int f = 0; f < 96; ++f) write(dir / ("test_" + std::to_string(f) + ".py"), "");
        write(dir / "tmp_x.py", "");
        write(dir / "slow_1.py", "");
        write(dir / "data_1.py", "");
        write(dir / "x_wip.py", "");
      }
    }
    // The tree is made a repository only so that git ls-files can run in BM_GitLsFiles. A failed
    // init just prints a message, and the benchmarks still run.
    std::string cmd = "cd '" + root_.string() + "' && git init -q . >/dev/null 2>&1";
    if (::system(cmd.c_str()) != 0) fprintf(stderr, "git init failed\n");
  }
  // The error_code overload of remove_all keeps a failed removal from throwing out of the
  // destructor.
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// The function-local static builds the tree on the first call and removes it at program exit.
// Later calls, including the one inside BM_CollectFilesIn's loop, only return the existing tree.
const Tree& tree() {
  static Tree t;
  return t;
}

void BM_Walk(benchmark::State& state) {
  const auto& root = tree().root().string();
  quorvel::collector::WalkOptions options{true, {".git"}, {}};
  std::size_t files = 0;
  for (auto _ : state) {
    // The count is reset on every iteration, so the reported counter is the file count of one walk
    // rather than a sum over iterations.
    files = 0;
    quorvel::collector::walk(root, options,
                             [&](const auto& e) { files += e.kind == quorvel::collector::EntryKind::File; });
    benchmark::DoNotOptimize(files);
  }
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_Walk)->Unit(benchmark::kMillisecond);

void BM_CollectFilesIn(benchmark::State& state) {
  quorvel::collector::DiscoveryConfig config;
  config.rootdir = tree().root();
  config.python_files = {"*.py"};
  std::size_t files = 0;
  for (auto _ : state) {
    auto found = quorvel::collector::collect_files_in({tree().root()}, config);
    // A failed discovery records 0 files instead of stopping the run, so a files counter of 0 is
    // the sign that it failed.
    files = found ? found->test_files.size() : 0;
    benchmark::DoNotOptimize(files);
  }
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_CollectFilesIn)->Unit(benchmark::kMillisecond);

// The two GIT_CONFIG variables keep system and user git settings, such as a global excludes file,
// out of the listing, so only the tree's own ignore files apply. Nothing is committed, so --cached
// adds no paths and --others supplies every file that is not excluded.
void BM_GitLsFiles(benchmark::State& state) {
  std::string cmd = "cd '" + tree().root().string() +
                    "' && GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git ls-files --cached --others "
                    "--exclude-standard";
  std::size_t lines = 0;
  for (auto _ : state) {
    lines = 0;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    char buf[65536];
    // Counts newline bytes across 64 KiB reads. Each listed path ends in one newline, so the line
    // count equals the number of files git lists. The time of starting the git process is part of
    // each iteration.
    while (std::size_t n = ::fread(buf, 1, sizeof buf, pipe))
      for (std::size_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    ::pclose(pipe);
    benchmark::DoNotOptimize(lines);
  }
  state.counters["files"] = static_cast<double>(lines);
}
BENCHMARK(BM_GitLsFiles)->Unit(benchmark::kMillisecond);

}  // namespace
