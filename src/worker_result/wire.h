#pragma once
// The worker protocol's records: the task line the core writes, and the output lines
// (results, diagnostics, traces, the worker's control lines) it reads back.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.h"
#include "types/item.h"
#include "types/node_id.h"
#include "types/outcome.h"
#include "types/run_records.h"
#include "types/shared_text.h"
#include "util/result.h"
#include "worker_protocol.h"

namespace quorvel::worker_result {

/// The protocol version the core speaks (from the worker's constants, generated at build time).
using worker_protocol::kProtocolVersion;

// ---------------------------------------------------------------------------------------------
// Task line

/// One test of a task, borrowed from its shared TestItem.
struct WorkerTaskItem {
  std::string_view fn_name;
  std::optional<std::string_view> param_id;
  std::string_view node_id;
  /// Written in MarkerSet iteration order: set builtins first, then custom names.
  const types::MarkerSet* markers = nullptr;

  /// Borrows the fields of `item`, which must outlive the task.
  static WorkerTaskItem from(const types::TestItem& item);
};

struct WorkerTaskModule {
  std::string_view module_path;
  std::vector<WorkerTaskItem> items;
  /// Set for a module whose tests the module cache served: every test it gave, which the worker
  /// compares its import with. Written as `true` when the items are all of them, as the list of
  /// their function names and case ids otherwise.
  const std::vector<types::TestItemPtr>* served = nullptr;
};

/// One task line; borrows everything but its lists and lives only while it is written.
struct WorkerTask {
  std::uint32_t protocol_version = kProtocolVersion;
  std::vector<WorkerTaskModule> modules;
  /// Finished compact JSON fragments, serialised once per run.
  types::SharedText conftest_paths;
  types::SharedText fixture_modules;
  types::SharedText plugins;
  std::optional<std::uint64_t> timeout_secs;
  std::string_view keep_tmp;
  std::string_view rootdir;
  /// Only ever true or absent.
  std::optional<bool> show_locals;
  std::optional<bool> show_internals;
  /// The test suite's exact-roads switch as the core read it for the run (util/exact_roads.h).
  std::optional<bool> exact_roads;
  /// The run's failure limit; absent (0) without one.
  std::uint64_t maxfail = 0;
  /// Set on a worker's first task only: the test files the run's own process imported at
  /// collection (and the served files a serial run would import), which the worker imports before
  /// its first test, whichever of them it is later sent, as serialize_import_first writes them.
  /// Absent when empty.
  types::SharedText import_first;
};

/// Appends the task's compact JSON (without the line feed) to `out`.
void serialize_task(const WorkerTask& task, std::string& out);

/// The worker's buffered standard input, as the task writer sees it.
class TaskWriter {
 public:
  virtual ~TaskWriter() = default;
  /// True once the worker's standard input has been closed.
  virtual bool is_closed() const = 0;
  virtual Result<Ok> write(std::string_view bytes) = 0;
  virtual Result<Ok> flush() = 0;
};

/// Writes the task, a line feed, and flushes; "worker stdin is already closed" when it is.
Result<Ok> write_task_line(const WorkerTask& task, TaskWriter& writer);

/// A JSON array of path texts in the given order.
types::SharedText serialize_paths(const std::vector<std::filesystem::path>& paths);
/// A first task's `import_first`: {"collected": [...], "served": [...]}, each in collection order;
/// the served files are those the run's own process did not import, whose warnings the worker shows.
types::SharedText serialize_import_first(const std::vector<std::filesystem::path>& collected,
                                         const std::vector<std::filesystem::path>& served);
/// The conftest-paths fragment: their paths as serialize_paths writes them.
types::SharedText serialize_conftest_paths(const std::vector<std::filesystem::path>& paths);
/// The fixture-modules fragment: [{"module": ..., "anchor": ...}, ...]; declarations are not sent.
types::SharedText serialize_fixture_modules(const std::vector<types::FixtureModule>& modules);

// ---------------------------------------------------------------------------------------------
// Output lines

/// The kind of an output line; "result" when the line has no `type`.
struct WireEnvelope {
  std::string type = "result";
};

struct WireDiagnostic {
  std::string severity;
  std::string context;
  std::string message;
  std::string file;
  std::uint32_t lineno = 0;
};

struct WireTrace {
  std::string level;
  std::string module;
  std::string message;
};

/// The worker's control lines: what it tells the core about its own state, never shown to the
/// user. Each has a `type` of its own (the worker's constants name them).
namespace control {
/// A KeyboardInterrupt stopped the worker: its last line; the tests it did not answer never ran.
struct Interrupted {};
/// The worker sent as many failing outcomes as the run's failure limit and stopped: its last line.
struct FailureLimit {};
/// The worker begins to tear down the fixtures of `scope`.
struct TeardownBegun {
  std::string scope;
};
/// Those teardowns are over.
struct TeardownEnded {};
/// The test the worker begins has a time limit of its own: `seconds`, finite and above 0.
struct TimeLimit {
  double seconds = 0.0;
};
/// As the worker ends, the names of the threads and the child processes its tests left running.
struct Leftovers {
  std::vector<std::string> threads;
  std::vector<std::string> children;
};
/// As the worker ends, what each of its fixtures took to set up and tear down, in all.
struct FixtureTimings {
  std::vector<types::FixtureTimingEntry> fixtures;
};
/// The worker's import of a module the module cache served holds other tests than were served:
/// all of them, as the core would have collected them. None of the module's tests ran.
struct ServedChanged {
  std::string module_path;
  /// The tests, or this part's share of them: a long list comes in parts, in order.
  std::vector<types::TestItemPtr> items;
  /// The worker's imports replaced quorvel's public names: the cases came from code a run that
  /// serves the module never runs, so its module cache entry is not to take them.
  bool namespace_replaced = false;
  /// More parts follow.
  bool more = false;
  /// The environment variables the worker's code read up to the import: the entry records them.
  /// Absent from a worker that does not send them: then it may have read any.
  std::optional<std::vector<std::string>> environ;
};
/// Such a module no longer imports: the collection error a run that collects it gives.
struct ServedBroken {
  std::string module_path;
  std::string message;
  /// The module's own error, not the run's.
  bool in_file = true;
};
/// The worker's import of a module the module cache served holds the tests that were served,
/// and its code read these environment variables up to the import: the entry records them.
struct ServedRead {
  std::string module_path;
  std::vector<std::string> environ;
};
}  // namespace control

using WireControl =
    std::variant<control::Interrupted, control::FailureLimit, control::TeardownBegun, control::TeardownEnded,
                 control::TimeLimit, control::Leftovers, control::FixtureTimings, control::ServedChanged,
                 control::ServedBroken, control::ServedRead>;

/// The two keys that identify a result, salvaged from a line that is no valid result.
struct WireMinimal {
  std::string node_id;
  double duration_ms = 0.0;
};

/// Each reader takes one trimmed line; the error text only says why (it is not shown to users,
/// except a WireResult's, which becomes the message of an error outcome).
Result<WireEnvelope, json::JsonError> read_envelope(std::string_view line);
Result<WireDiagnostic, json::JsonError> read_diagnostic(std::string_view line);
Result<WireTrace, json::JsonError> read_trace(std::string_view line);
Result<WireMinimal, json::JsonError> read_minimal(std::string_view line);
/// The control message of a line whose envelope's `type` is `type`: none when that names no
/// control line, an error when it does but the line's keys are not that message's.
std::optional<Result<WireControl, json::JsonError>> read_control(std::string_view type, std::string_view line);

// ---------------------------------------------------------------------------------------------
// Result line

/// A traceback frame as the Python half reports it; the same record as the test model's Frame,
/// so that a frame list converts without copying.
using RawFrame = types::Frame;

namespace wire {
struct Passed {
  std::vector<std::int64_t> no_message_lines;
};
struct Failed {
  std::string message;
  std::string file;
  std::optional<types::LineNo> lineno;
  std::string source_line;
  std::vector<RawFrame> frames;
  std::string left;
  std::string right;
  std::string op;
  std::vector<types::FieldDiff> field_diffs;
};
struct Error {
  std::string message;
  std::string file;
  std::optional<types::LineNo> lineno;
  std::string source_line;
  std::vector<RawFrame> frames;
};
struct Skipped {
  std::string message;
};
struct Warned {
  std::string message;
  std::vector<std::int64_t> no_message_lines;
};
struct XFailed {
  std::string message;
};
struct XPassed {
  bool strict = false;
};
struct Timeout {
  std::string message;
};
}  // namespace wire

/// One result line of a worker. The fields every variant shares sit beside the variant.
struct WireResult {
  using Body = std::variant<wire::Passed, wire::Failed, wire::Error, wire::Skipped, wire::Warned, wire::XFailed,
                            wire::XPassed, wire::Timeout>;

  std::string node_id;
  types::DurationMs duration_ms = 0.0;
  std::uint32_t protocol_version = 0;
  Body body;

  /// Consumes the record into the node id, outcome and duration it reports.
  types::ResolvedOutcome into_outcome() &&;
};

/// Reads one result line, or the error text that explains why it is no valid result.
Result<WireResult, json::JsonError> read_wire_result(std::string_view line);

/// The line the worker writes for a passed test, read by scanning it rather than parsing it:
/// {"outcome":"passed","node_id":"...","duration_ms":N,"protocol_version":N,"no_message_lines":[N,...]}
/// exactly so, with no whitespace, a node id without escapes and a duration written as a
/// float. None for any other line; read_wire_result reads every line this reads, to the
/// same record.
std::optional<WireResult> read_passed_result(std::string_view line);

/// The worker's own line at the end of `line`, when other bytes came before it: a test that
/// wrote on the worker's output without a line end puts its bytes in front of the next line
/// the worker writes. The rest of `line` from the last place where it reads as a whole line
/// of the worker's (an object that begins with the key "outcome" or "type"); none when there
/// is no such place.
std::optional<std::string_view> line_after_stray_bytes(std::string_view line);

/// Whether `line` holds the beginning of a result line anywhere: a line that is no JSON yet
/// holds one is a result that other bytes on the worker's output made unreadable.
bool holds_result_start(std::string_view line);

/// The file a `served_changed` line that is no JSON names, from the line's beginning: a line cut
/// at the line cap, or spoilt otherwise, whose tests the run cannot learn. None for any other line.
std::optional<std::string> unreadable_announcement(std::string_view line);

}  // namespace quorvel::worker_result
