#pragma once

#include <string_view>

namespace quorvel::util {

/// The test suite's switch (not a user setting): when set to a non-empty value, every fast road
/// is off, and the differential tests compare this exact road with the fast ones. The core reads
/// it once, as the run starts; the Python half never reads it from the environment (a test could
/// change that): the core tells the Python half of its own process (`quorvel._bridge._roads`) and
/// hands it to every worker with each task (`exact_roads` of the task line).
///
/// Under it:
/// - no test file is skipped unimported, no module entry is served, and no selection (`-E`,
///   `--lf`, node ids) narrows a file away before its import: the static reading is not trusted
///   (prescan/reading.h), so every file is imported and every filter applies to imported items;
/// - a fixture module that shows no decorated function is imported all the same;
/// - the loader compiles every module through the syntax tree, never from the core's text
///   rewrite of asserts, and keeps no compiled code between runs;
/// - every test runs through the executor's full road, one call of `run_test` each: no serial
///   batch of a module, no plain road that leaves out the fixture machinery, on the host and on
///   workers alike.
///
/// What it leaves on, and why:
/// - doctest discovery: examples are found in the text of the docstrings by design; the
///   examples found run through the module's import on either road, so there is no imported
///   road to compare with;
/// - the inspector's first view: it shows the reading only until the Python half's view arrives,
///   which replaces it whole, and no run depends on it;
/// - the interpreter's own bytecode cache (`__pycache__`) of modules the tests import: it is the
///   interpreter's, checked by the interpreter, as in any program the user runs.
inline constexpr std::string_view kExactRoadsEnvVar = "QUORVEL_EXACT_ROADS";

/// Whether the switch is on; read once per process, which is one run.
bool exact_roads();

}  // namespace quorvel::util
