#pragma once
// What an overrun on the interpreter thread means for a run. The watchdog only notices that a
// test or a scope end ran past its limit plus the grace; ending the run is decided here.

#include <chrono>

#include "bridge/watchdog.h"
#include "reporter/reporter.h"

namespace quorvel::pipeline::execution {

/// The overrun action of a run that reports to `reporter`: the test is reported as timed out,
/// the run is finished as stopped (summary and report files), and the process ends with
/// the run's exit code, without finalising the interpreter.
bridge::TestWatchdog::Overrun end_run_on_overrun(reporter::Reporter& reporter, std::chrono::seconds grace);

}  // namespace quorvel::pipeline::execution
