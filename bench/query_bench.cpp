// Evaluating a compiled expression must cost far less than compiling it: the selection filter
// compiles once and evaluates once per test. The peer measured alongside is lex + parse + eval.
#include <benchmark/benchmark.h>

#include "query/compile.h"
#include "query/eval.h"

using namespace quorvel::query;

namespace {

constexpr const char* kExpression = "name(/test_(login|logout)_[0-9]+$/) & !mark(=slow) | mark(~db) & !async()";

QueryEntry sample_entry() {
  QueryEntry e;
  e.set("name", "tests/test_auth.py::TestUsers::test_login_42[param-1]");
  e.set("source", "tests/test_auth.py");
  e.set("mark", "timeout, integration, db");
  e.set("async", "false");
  return e;
}

void BM_EvalCompiled(benchmark::State& state) {
  const Expr expr = std::move(parse(*lex(kExpression))).value();
  const QueryEntry entry = sample_entry();
  for (auto _ : state) benchmark::DoNotOptimize(eval(expr, entry));
}
BENCHMARK(BM_EvalCompiled);

void BM_CompileAndEval(benchmark::State& state) {
  const QueryEntry entry = sample_entry();
  for (auto _ : state) {
    const Expr expr = std::move(parse(*lex(kExpression))).value();
    benchmark::DoNotOptimize(eval(expr, entry));
  }
}
BENCHMARK(BM_CompileAndEval);

}  // namespace
