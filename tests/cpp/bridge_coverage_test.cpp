// Starting, stopping and reporting coverage through a stand-in of the Python half's provider.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <pybind11/embed.h>

#include "bridge/coverage.h"
#include "embedded_python.h"

namespace py = pybind11;
using namespace quorvel;

namespace {

// `mode` makes the provider misbehave: "none" (resolve returns None), "stop" (stop raises);
// "warn" has the stop give a warning for the report.
constexpr const char* kProvider = R"(
CALLS = []
MODE = ""
class CovReportFormat:
    def __init__(self, name): self.name = name
class Provider:
    def start(self): CALLS.append("start")
    def stop(self):
        CALLS.append("stop")
        if MODE == "stop": raise OSError("disk full")
        return ["a worker's lines are missing"] if MODE == "warn" else []
    def report(self, *, fmt): CALLS.append("report " + fmt.name)
def resolve_provider_standalone():
    return None if MODE == "none" else Provider()
)";

// The module is installed again for each call, so CALLS starts empty. MODE is set before any
// bridge call reads it, because resolve_provider_standalone and stop only check MODE when they are
// called.
py::module_ install(const std::string& mode) {
  py::module_ mod = quorvel::testing::install_module("quorvel._bridge._coverage", kProvider);
  mod.attr("MODE") = mode;
  return mod;
}

// The result is Python's str of the list, so the tests compare it against a repr such as
// "['start', 'stop', 'report term']".
std::string calls(const py::module_& mod) { return py::str(mod.attr("CALLS")).cast<std::string>(); }

}  // namespace

TEST(BridgeCoverage, StartsStopsAndReportsInTheNamedFormat) {
  // Both format names are passed to the report by name; "none" still produces a report call and is
  // not skipped. Each run must leave the warning list empty.
  for (const char* format : {"term", "none"}) {
    py::module_ mod = install("");
    auto provider = bridge::start_coverage();
    ASSERT_TRUE(provider) << provider.error().display();
    auto reported = bridge::stop_and_report_coverage(*provider, format);
    ASSERT_TRUE(reported) << reported.error().display();
    EXPECT_TRUE(reported->empty());
    EXPECT_EQ(fmt::format("['start', 'stop', 'report {}']", format), calls(mod));
  }
}

// Warnings returned by stop come back as the success value of stop_and_report_coverage, and the
// report still runs afterwards.
TEST(BridgeCoverage, TheStopsWarningsComeBackWithTheReport) {
  py::module_ mod = install("warn");
  auto provider = bridge::start_coverage();
  ASSERT_TRUE(provider);
  auto reported = bridge::stop_and_report_coverage(*provider, "term");
  ASSERT_TRUE(reported) << reported.error().display();
  EXPECT_EQ(std::vector<std::string>{"a worker's lines are missing"}, *reported);
  EXPECT_EQ("['start', 'stop', 'report term']", calls(mod));
}

// When resolve returns None, calling start on it raises AttributeError. That exception comes back
// as the error value of start_coverage and is not thrown.
TEST(BridgeCoverage, FailuresComeBackAsPythonErrors) {
  py::module_ mod = install("none");
  auto none = bridge::start_coverage();
  ASSERT_FALSE(none);
  EXPECT_EQ("AttributeError: 'NoneType' object has no attribute 'start'", none.error().display());

  mod = install("stop");
  auto provider = bridge::start_coverage();
  ASSERT_TRUE(provider);
  // When stop raises, its OSError is returned as the error and report is never called.
  auto stopped = bridge::stop_and_report_coverage(*provider, "term");
  ASSERT_FALSE(stopped);
  EXPECT_EQ("OSError: disk full", stopped.error().display());
  EXPECT_EQ("['start', 'stop']", calls(mod));  // no report after a failed stop
}
