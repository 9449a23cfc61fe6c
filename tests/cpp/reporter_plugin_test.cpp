// A Python plugin's reporter object behind the reporter interface.

#include <gtest/gtest.h>

#include <pybind11/embed.h>

#include "bridge/signals.h"
#include "embedded_python.h"
#include "log_capture.h"
#include "reporter/plugin.h"
#include "reporter_records.h"

namespace py = pybind11;
using namespace quorvel;
using namespace quorvel::reporter;
using namespace reporter_records;

namespace {

// Runs `source`, which defines the class `R`, and wraps a new `R()`; `calls` is R.calls.
py::dict fresh_scope() {
  // Building a py::dict needs a running interpreter, so the interpreter is set up before each
  // scope is created.
  quorvel::testing::ensure_python();
  return py::dict();
}

struct Plugin {
  // Declared before reporter, so the scope exists by the time the constructor body runs the source
  // into it.
  py::dict scope = fresh_scope();
  std::unique_ptr<PyPluginReporter> reporter;

  explicit Plugin(const char* source) {
    py::exec(source, scope);
    // release() gives up the py::object's reference to the new R instance, so the temporary does
    // not drop it, and PyRef::steal takes that reference over.
    reporter = std::make_unique<PyPluginReporter>(bridge::capi::PyRef::steal(scope["R"]().release().ptr()));
  }
  // str() of the class-level list gives its Python repr, which is the form the expected strings
  // use. A fresh scope per Plugin gives each test its own R and its own list.
  std::string calls() { return py::str(scope["R"].attr("calls")).cast<std::string>(); }
};

}  // namespace

// Hooks are called with keyword arguments: the item as its id string, the outcome as its kind
// name, and collect_errors as a count (2). finish returns 3, yet the reporter still reports no
// opinion.
TEST(PyPluginReporter, CallsWithKeywordsAndHasNoOpinion) {
  Plugin p(R"(
class R:
    calls = []
    def test_started(self, *, item): R.calls.append(("started", item))
    def test_completed(self, *, item, outcome, duration_ms):
        R.calls.append(("completed", item, outcome, duration_ms))
    def finish(self, *, collect_errors, interrupted):
        R.calls.append(("finish", collect_errors, interrupted))
        return 3
)");
  TestItem it = item("t.py::test_a");
  p.reporter->test_started(it);
  p.reporter->test_completed(it, xpassed(true), nullptr, 1.5);
  p.reporter->test_completed(it, flaky("passed on retry 1 of 1"), nullptr, 2.0);
  std::vector<CollectError> errors{CollectError{CollectError::Message{"x"}}, CollectError{CollectError::Message{"y"}}};
  EXPECT_EQ(exit_code::kNoOpinion, p.reporter->finish(errors, true, ReporterSession{}));
  EXPECT_EQ("[('started', 't.py::test_a'), ('completed', 't.py::test_a', 'xpassed', 1.5), "
            "('completed', 't.py::test_a', 'flaky', 2.0), ('finish', 2, True)]",
            p.calls());
}

// Exceptions from hooks are logged and do not propagate. test_completed lacks a duration_ms
// parameter, so its call fails with a TypeError before anything is appended. A KeyboardInterrupt
// from finish sets the interrupt request instead, and no Python error is left set.
TEST(PyPluginReporter, ErrorsAreWarningsAndCtrlCStopsTheRun) {
  LogCapture log;
  // The interrupt flag is cleared here and again at the end, so earlier and later tests see it
  // unset.
  bridge::clear_interrupt_request();
  Plugin p(R"(
class R:
    calls = []
    def test_started(self, *, item): raise ValueError("no start for " + item)
    def test_completed(self, item, outcome): R.calls.append(outcome)
    def finish(self, *, collect_errors, interrupted): raise KeyboardInterrupt
)");
  TestItem it = item("t.py::test_a");
  p.reporter->test_started(it);
  p.reporter->test_completed(it, passed(), nullptr, 1.0);  // no duration_ms in its signature
  EXPECT_FALSE(bridge::interrupt_requested());
  EXPECT_EQ(exit_code::kNoOpinion, p.reporter->finish({}, false, ReporterSession{}));
  EXPECT_TRUE(bridge::interrupt_requested());
  EXPECT_EQ(nullptr, PyErr_Occurred());
  EXPECT_EQ(1u, log.matching("Plugin reporter test_started error: ValueError: no start for t.py::test_a").size());
  EXPECT_EQ(1u, log.matching("Plugin reporter test_completed error: TypeError: ").size());
  EXPECT_EQ(1u, log.matching("Plugin reporter finish error: KeyboardInterrupt").size());
  EXPECT_EQ("[]", p.calls());
  bridge::clear_interrupt_request();
}
