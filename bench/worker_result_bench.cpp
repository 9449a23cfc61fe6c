// Reading worker result lines: 10,000 typical lines (mostly passes, some failures with
// tracebacks, some skips), as the drain of a parallel run reads them. The peer is a plain
// nlohmann::json DOM parse of the same lines, which checks no record rules at all.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "worker_result/wire.h"

using namespace quorvel::worker_result;

namespace {

// Index 9 of each ten is a failure with four traceback frames, index 8 is a skip, and the rest
// pass: 1,000 failures, 1,000 skips and 8,000 passes out of 10,000. Node ids vary in module (i %
// 50) and parameter (i % 7).
std::vector<std::string> make_lines(std::size_t n) {
  std::vector<std::string> lines;
  lines.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string node = fmt::format("tests/unit/test_module_{}.py::TestClass::test_case_{}[param-{}]", i % 50, i, i % 7);
    if (i % 10 == 9) {
      std::string frames;
      for (int f = 0; f < 4; ++f) {
        if (f) frames += ",";
        // Doubled braces are fmt escapes for literal JSON braces. Single braces are the fields
        // filled in.
        frames += fmt::format(
            R"({{"file":"/home/dev/project/src/pkg/mod_{}.py","lineno":{},"name":"helper_{}","line":"    return compute(value, other) + offset","locals":[["value","{{'a': 1, 'b': [1, 2, 3]}}"],["other","42"]]}})",
            f, 100 + f, f);
      }
      lines.push_back(fmt::format(
          R"({{"outcome":"failed","node_id":"{}","duration_ms":{}.25,"protocol_version":7,"message":"AssertionError: assert 3 == 4","file":"tests/unit/test_module.py","lineno":{},"source_line":"    assert result == expected","frames":[{}],"left":"3","right":"4","op":"==","field_diffs":[]}})",
          node, i % 300, 10 + i % 90, frames));
    } else if (i % 10 == 8) {
      lines.push_back(fmt::format(
          R"({{"outcome":"skipped","node_id":"{}","duration_ms":0.05,"protocol_version":7,"message":"requires network"}})",
          node));
    } else {
      // Every third line gets a two-element no_message_lines array; the rest get an empty one.
      lines.push_back(fmt::format(
          R"({{"outcome":"passed","node_id":"{}","duration_ms":{}.125,"protocol_version":7,"no_message_lines":[{}]}})",
          node, i % 40, i % 3 == 0 ? "12, 18" : ""));
    }
  }
  return lines;
}

const std::vector<std::string>& lines() {
  // Built once, on the first call, and shared by all four benchmarks that read these lines.
  static const std::vector<std::string> all = make_lines(10000);
  return all;
}

// Recomputed on every call, but only ever called after the timed loops.
std::size_t total_bytes() {
  std::size_t n = 0;
  for (auto& l : lines()) n += l.size();
  return n;
}

// The drain's road for a result line: envelope, then the result, then the outcome.
void BM_DrainResultLines(benchmark::State& state) {
  for (auto _ : state) {
    for (auto& line : lines()) {
      // The envelope read and the full result read each go over the same line, so the line is read
      // twice, as the drain does.
      auto env = read_envelope(line);
      benchmark::DoNotOptimize(env);
      auto result = read_wire_result(line);
      // .value() expects every generated line to read cleanly. into_outcome takes the result by
      // rvalue, hence the move.
      auto outcome = std::move(result).value().into_outcome();
      benchmark::DoNotOptimize(outcome);
    }
  }
  state.SetItemsProcessed(state.iterations() * lines().size());
  // Items and bytes per second use the same totals in all three line benchmarks, so their rates
  // compare directly.
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_DrainResultLines)->Unit(benchmark::kMillisecond);

void BM_ReadWireResult(benchmark::State& state) {
  for (auto _ : state) {
    for (auto& line : lines()) {
      auto result = read_wire_result(line);
      benchmark::DoNotOptimize(result);
    }
  }
  state.SetItemsProcessed(state.iterations() * lines().size());
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_ReadWireResult)->Unit(benchmark::kMillisecond);

void BM_PeerNlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    for (auto& line : lines()) {
      // Builds only a generic DOM, and throws on malformed JSON instead of returning an error.
      auto doc = nlohmann::json::parse(line);
      benchmark::DoNotOptimize(doc);
    }
  }
  state.SetItemsProcessed(state.iterations() * lines().size());
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_PeerNlohmannParse)->Unit(benchmark::kMillisecond);

// Linear in the line's size: a result whose message grows 16 times takes about 16 times as long.
void BM_ReadLargeResult(benchmark::State& state) {
  // The message is state.range(0) 'x' bytes, so the two arguments, 64 KiB and 1 MiB, differ
  // sixteenfold.
  std::string line = R"({"outcome":"error","node_id":"t.py::x","duration_ms":1,"message":")" +
                     std::string(static_cast<std::size_t>(state.range(0)), 'x') + R"("})";
  for (auto _ : state) {
    auto result = read_wire_result(line);
    benchmark::DoNotOptimize(result);
  }
  // Bytes per second should stay about the same across both sizes if reading is linear in the
  // line's size.
  state.SetBytesProcessed(state.iterations() * line.size());
}
BENCHMARK(BM_ReadLargeResult)->Arg(1 << 16)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
