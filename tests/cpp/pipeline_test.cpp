/*
 * Checks the pipeline's phase machine and the pieces around it. Each operation called from a phase
 * it does not accept returns an "unreachable" error naming the operation and the phases it needs,
 * and abandon turns such an error into a stderr line plus a Python RuntimeError. Other tests map
 * subcommands to pipeline commands, render missing-path refusals and read the OS line of the env
 * report. Including every listed header and then testing pybind11's version macro fails the build
 * if any of them pulls pybind11 in.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "pipeline/pipeline.h"
#include "pipeline/run.h"
#include "pipeline/setup.h"
#include "target/missing.h"

// Every bridge header that the pipeline and retry include, and theirs: none may pull in pybind11
// (only the bridge calls Python through it; the rest holds opaque handles and PyError values).
#include "bridge/cli_host.h"
#include "bridge/collect.h"
#include "bridge/execute.h"
#include "bridge/fixture_stats.h"
#include "bridge/plugins.h"
#include "bridge/py_object.h"
#include "bridge/session.h"
#include "bridge/signals.h"
#include "bridge/stdlib_names.h"
#include "bridge/violation.h"
#include "bridge/watchdog.h"
#include "pipeline/collection/collect.h"
#include "pipeline/collection/registration.h"
#include "pipeline/execution/bridge_session.h"
#include "pipeline/execution/ports.h"
#include "pipeline/execution/serial.h"
#include "pipeline/session_start.h"
#include "pipeline/strict_mode.h"
#include "retry/retry.h"
#ifdef PYBIND11_VERSION_MAJOR
#error "a header of the pipeline or of the bridge's public face includes pybind11"
#endif

using namespace quorvel;
using namespace quorvel::pipeline;
namespace fs = std::filesystem;

namespace {

// Both overloads pair default shared state with the given phase, so an operation can be called in
// any phase without running the earlier steps.
Pipeline in_phase(PipelinePhase::Empty) { return Pipeline{PipelineShared{}, PipelinePhase{PipelinePhase::Empty{}}}; }

template <typename P>
Pipeline in_phase(P phase) {
  return Pipeline{PipelineShared{}, PipelinePhase{std::move(phase)}};
}

// EXPECT_FALSE records a failure if the step succeeded, and the empty string returned then makes
// the caller's comparison fail too, without reading error() from a success.
std::string unreachable_message(Step step) {
  EXPECT_FALSE(step.ok());
  return step.ok() ? std::string() : step.error().message;
}

}  // namespace

TEST(PhaseMachine, OperationsOutOfOrderAreUnreachable) {
  const std::string prefix = "internal error: entered unreachable code: ";
  EXPECT_EQ(prefix + "collect_files called outside Empty phase",
            unreachable_message(in_phase(PipelinePhase::FilesCollected{}).collect_files()));
  EXPECT_EQ(prefix + "affected called outside FilesCollected phase",
            unreachable_message(in_phase(PipelinePhase::Empty{}).affected()));
  EXPECT_EQ(prefix + "prescan called outside FilesCollected phase",
            unreachable_message(in_phase(PipelinePhase::Empty{}).prescan()));
  EXPECT_EQ(prefix + "filter_metadata called outside Prescanned phase",
            unreachable_message(in_phase(PipelinePhase::FilesCollected{}).filter_metadata()));
  // session is the one operation that accepts two phases, and its message names both.
  EXPECT_EQ(prefix + "session called outside FilesCollected or MetadataFiltered phase",
            unreachable_message(in_phase(PipelinePhase::Empty{}).session()));
  EXPECT_EQ(prefix + "collect called outside SessionReady phase",
            unreachable_message(in_phase(PipelinePhase::Empty{}).collect()));
  EXPECT_EQ(prefix + "validate called outside Collected phase",
            unreachable_message(in_phase(PipelinePhase::Ready{}).validate()));
  EXPECT_EQ(prefix + "strict called outside Collected phase",
            unreachable_message(in_phase(PipelinePhase::Empty{}).strict()));
  EXPECT_EQ(prefix + "take_served called outside Screened phase",
            unreachable_message(in_phase(PipelinePhase::Collected{}).take_served()));
  EXPECT_EQ(prefix + "execute called outside Ready phase",
            unreachable_message(in_phase(PipelinePhase::Collected{}).execute()));
  EXPECT_EQ(prefix + "retry called outside Executed phase",
            unreachable_message(in_phase(PipelinePhase::Ready{}).retry()));
  // finalize is checked inline, with ASSERT keeping error() from being read on a success.
  auto finalize = in_phase(PipelinePhase::Empty{}).finalize();
  ASSERT_FALSE(finalize.ok());
  EXPECT_EQ(prefix + "finalize called outside Executed phase", finalize.error().message);
}

TEST(PhaseMachine, AbandonPrintsAndRaises) {
  // Starts Python only when no interpreter is running and finalizes only the one started here, so
  // an interpreter already running stays up for other tests.
  bool started_here = !Py_IsInitialized();
  if (started_here) Py_InitializeEx(0);
  {
    // The PyErr and object calls below need the GIL held.
    PyGILState_STATE gil = PyGILState_Ensure();
    ::testing::internal::CaptureStderr();
    abandon(unreachable("prescan", "FilesCollected"));
    std::string err = ::testing::internal::GetCapturedStderr();
    const char* message = "internal error: entered unreachable code: prescan called outside FilesCollected phase";
    EXPECT_EQ(std::string(message) + "\n", err);
    PyObject *type, *value, *traceback;
    // PyErr_Fetch clears the error indicator and hands over the three references, hence the
    // XDECREFs below.
    PyErr_Fetch(&type, &value, &traceback);
    ASSERT_NE(nullptr, type);
    EXPECT_TRUE(PyErr_GivenExceptionMatches(type, PyExc_RuntimeError));
    PyObject* text = PyObject_Str(value);
    EXPECT_STREQ(message, PyUnicode_AsUTF8(text));
    Py_XDECREF(text);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    PyGILState_Release(gil);
  }
  if (started_here) Py_FinalizeEx();
}

TEST(PhaseMachine, PhasesWithNothingToDoPassThrough) {
  // With nothing to do, affected returns Next with the pipeline still in FilesCollected, and retry
  // likewise stays in Executed.
  auto affected = in_phase(PipelinePhase::FilesCollected{}).affected();
  ASSERT_TRUE(affected.ok());
  auto* next = std::get_if<Transition::Next>(&affected->v);
  ASSERT_NE(nullptr, next);
  EXPECT_EQ("FilesCollected", next->pipeline.phase.name());

  auto retry = in_phase(PipelinePhase::Executed{}).retry();
  ASSERT_TRUE(retry.ok());
  ASSERT_TRUE(std::holds_alternative<Transition::Next>(retry->v));
  EXPECT_EQ("Executed", std::get<Transition::Next>(retry->v).pipeline.phase.name());
}

TEST(PipelineCommandOf, EachSubcommand) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<PipelineCommand> expected;
  };
  // A bare "quorvel" resolves to Run; inspect, env and completions resolve but map to no pipeline
  // command.
  const std::vector<Case> cases{
      {{"quorvel", "run"}, PipelineCommand::Run},
      {{"quorvel"}, PipelineCommand::Run},
      {{"quorvel", "debug"}, PipelineCommand::Debug},
      {{"quorvel", "query", "tests"}, PipelineCommand::Query},
      {{"quorvel", "fixtures"}, PipelineCommand::Fixtures},
      {{"quorvel", "inspect"}, std::nullopt},
      {{"quorvel", "env"}, std::nullopt},
      {{"quorvel", "completions", "bash"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto resolved = config::cli::QuorvelCli::resolve(c.argv);
    ASSERT_TRUE(resolved.ok()) << c.argv.back();
    EXPECT_EQ(c.expected, pipeline_command(resolved->command)) << c.argv.back();
  }
}

TEST(MissingPaths, RefusalText) {
  fs::path here = fs::temp_directory_path();
  // missing_paths keeps input order and drops paths that exist, so of the four only the temporary
  // directory is dropped.
  auto missing = target::missing_paths({here, "no/such/a.py", here / "nope", "also-missing"});
  ASSERT_EQ(3u, missing.size());
  EXPECT_EQ(fs::path("no/such/a.py"), missing[0]);
  // The renderer prints whatever paths it is given, each indented by two spaces; "b" is never
  // checked for existence.
  EXPECT_EQ(
      "error: no such path\n  no/such/a.py\n  b\n\nA path that does not exist is a usage error, not an empty run.\n"
      "Nothing ran. See docs/user/reference/exit-codes.md.\n",
      target::render_missing_paths({"no/such/a.py", "b"}));
}

TEST(EnvReport, OperatingSystemLine) {
  std::random_device rd;
  // A random suffix keeps runs from colliding on the same file.
  fs::path file = fs::temp_directory_path() / ("quorvel-os-release-" + std::to_string(rd()));
  struct Case {
    const char* content;
    const char* last_line;
  };
  // Traces: CRLF endings and surrounding quotes are stripped; with two PRETTY_NAME lines the first
  // wins, and stripping its quotes leaves "Odd"; with no PRETTY_NAME the line falls back to
  // "Linux".
  const Case cases[] = {
      {"NAME=x\r\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\r\n", "os: Debian GNU/Linux 12 (bookworm) x86_64"},
      {"PRETTY_NAME=\"\"Odd\"\nPRETTY_NAME=second\n", "os: Odd x86_64"},
      {"NAME=x\n", "os: Linux x86_64"},
  };
  for (const auto& c : cases) {
    // Binary mode writes the \r\n pairs unchanged, so the reader sees them.
    std::ofstream(file, std::ios::binary) << c.content;
    std::string env = env_string_from(file);
    EXPECT_EQ(c.last_line, env.substr(env.rfind('\n') + 1)) << c.content;
    // The quorvel and python lines come first, whatever the file holds.
    EXPECT_EQ(0u, env.find("quorvel: 4.0.0 (git: unknown)\npython: "));
  }
  fs::remove(file);
  // A file that does not exist falls back exactly like one without PRETTY_NAME.
  std::string absent = env_string_from(file);
  EXPECT_EQ("os: Linux x86_64", absent.substr(absent.rfind('\n') + 1));
}
