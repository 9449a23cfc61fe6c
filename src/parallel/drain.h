#pragma once
// Reading a worker's output lines on its worker thread: results become outcomes for the
// phase driver, diagnostics are forwarded, traces re-logged, and the watchdog decides when
// a silent worker is given up.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "channel/channel.h"
#include "parallel_context/parallel_context.h"
#include "parallel_context/phase_records.h"
#include "process/process.h"
#include "reporter/reporter.h"
#include "types/exit.h"
#include "types/item.h"
#include "types/outcome.h"
#include "worker_result/wire.h"
#include "worker_session/worker_thread.h"

namespace quorvel::parallel::drain {

using parallel_context::MessageReceiver;
using parallel_context::MessageSender;
using parallel_context::WorkerMessage;

inline constexpr std::string_view kLogTarget = "_quorvel::parallel::drain";
/// Node id of a JSON line that names no test.
inline constexpr std::string_view kMalformedNodeId = "<worker>::malformed_output";
/// Non-blank lines handled after a worker's last group.
inline constexpr std::size_t kTailCap = 1024;
/// How often the tail's reader looks whether the worker has ended with all its output read.
inline constexpr auto kTailLook = std::chrono::milliseconds(50);

enum class DrainOutcome {
  /// Every test of the group was answered.
  Completed,
  /// The watchdog expired first.
  Unresponsive,
  /// The line channel closed first: the output ended or could not be read.
  Lost,
  /// The worker said that a KeyboardInterrupt stopped it: the tests it did not answer never ran.
  Interrupted,
  /// The worker said that it reached the run's failure limit and stopped: likewise.
  FailureLimit,
};

struct Drained {
  DrainOutcome outcome;
  /// Per test of the group, in its order: whether it got its outcome.
  std::vector<bool> answered;
  /// How many did.
  std::size_t received = 0;
  /// The scope whose fixtures the worker was tearing down when the watchdog expired; empty
  /// when it was not tearing any down.
  std::string teardown{};
  /// The silence limit that expired, when the test in flight had another one than the group's
  /// (its own time limit plus the grace).
  std::optional<std::uint64_t> watchdog_secs{};
  /// Where the tests come that the run selects of each file whose import held other tests than
  /// the module cache served: the worker runs them next.
  std::vector<parallel_context::SelectedReceiver> replaced{};
};

/// The group a drain ended, and what is needed to settle its unanswered tests.
struct DrainGroup {
  /// The group's tests in task-line order.
  const std::vector<types::TestItemPtr>& tests;
  std::string_view first_module;
  const std::vector<std::string>& process_lifetime_names;
  std::size_t worker_id;
  process::Child& child;
  const MessageSender& sender;
  std::uint64_t watchdog_secs;
};

/// Reads lines until every test of `tests` was answered, the watchdog expired or the channel
/// closed. Only lines that are one JSON value restart the watchdog, and trace lines do not:
/// they are the worker's log (its heartbeat among them), and a test that only reports that it
/// still runs must not outlast the limit. A result counts, and is sent, only for a test of the
/// group still awaiting one, so no test gets two outcomes.
Drained drain_worker_results(channel::Receiver<std::string>& lines, const std::vector<types::TestItemPtr>& tests,
                             std::uint64_t watchdog_secs, const MessageSender& sender, std::size_t worker_id);

/// What `dispatch_non_result` made of a line.
struct Dispatched {
  /// False for a line that is (or may be) a result, which the caller reads as one.
  bool consumed = false;
  /// A trace: the worker's log (its heartbeat among them), which does not restart the watchdog.
  bool trace = false;
  /// The worker's control message, for the caller to act on; nothing was sent for it.
  std::optional<worker_result::WireControl> control{};
};

/// Handles a diagnostic (forwarded to the driver), a trace (logged) or a line of an unknown
/// type (skipped with a warning); hands a control line back read. A control line that cannot
/// be read is dropped, as an unreadable diagnostic is.
Dispatched dispatch_non_result(std::string_view line, const MessageSender& sender);

/// The error of the test in flight when a worker's pipes to the run were closed while it lived.
inline constexpr std::string_view kPipesClosed =
    "the worker's pipes to the run were closed while this test ran (code that closes descriptors it did not "
    "open, such as os.closerange(3, N), closes them); the tests after it ran on a fresh worker";
/// How long a worker whose output ended may take to end before it is taken to live on
/// without its pipes: a process ends a moment after its descriptors close.
inline constexpr auto kEndAfterOutputGrace = std::chrono::seconds(2);

/// How the thread goes on; kills an unresponsive worker and gives every unanswered test of the
/// group a sentinel outcome (the end's `unreached`), or, for a worker whose pipes were closed
/// while it lived, kills it, gives the test in flight the error kPipesClosed and hands back the
/// tests after it. Either way the end says the worker was lost, unless its loss ends the run (a
/// teardown that outlasted the watchdog).
worker_session::OutputDrain::GroupEnd handle_drain_outcome(const Drained& drained, const DrainGroup& group);

/// The error of a test whose result line other bytes on the worker's output made unreadable.
inline constexpr std::string_view kUnreadableResult =
    "the worker's result line for this test was unreadable: other bytes were written on the worker's output";
/// Logged for a result of a test that is not awaiting one from this worker.
inline constexpr std::string_view kNotAwaited = "worker sent a result for a test that is not awaiting one — skipping";

/// Tells the driver that process-lifetime teardowns of this worker never ran; `how` says why.
void warn_skipped_process_teardowns(const DrainGroup& group, std::string_view how);

/// Sends one result; a closed channel drops it. Without `from_worker`, it is the outcome the run
/// gives a test its worker left unanswered.
void send_result(const MessageSender& sender, types::ResolvedOutcome resolved, std::size_t worker_id,
                 bool from_worker = true);

/// Reads the output left after the last group until end of output, or until `ended` says the
/// worker has ended and everything it wrote was read (a process it left running may hold its
/// output open for long after); false when it gave up first (the watchdog expired or the tail
/// cap was reached). A teardown that outlasted the watchdog is reported to the driver as
/// `WorkerMessage::TeardownOverrun`.
bool drain_until_eof(channel::Receiver<std::string>& lines, std::uint64_t watchdog_secs, const MessageSender& sender,
                     std::size_t worker_id, const std::function<bool()>& ended = {});

/// The drain a phase hands its worker threads: a group is read with `drain_worker_results`
/// and settled with `handle_drain_outcome`, the tail with `drain_until_eof`.
std::shared_ptr<const worker_session::OutputDrain> worker_output_drain();

/// The phase's tests by node-id text; the texts live in the tests themselves.
using TestsById = std::unordered_map<std::string_view, types::TestItemPtr>;

/// On the driver's thread: reports a result of a known test and records its timing, and
/// returns its outcome; none, after a warning, for a node id that is not in the phase.
std::optional<types::TestOutcome> handle_worker_result(types::ResolvedOutcome resolved, const TestsById& tests,
                                                       reporter::Reporter& reporter,
                                                       std::vector<types::TestTiming>& timings,
                                                       const parallel_context::ParallelContext* context);

}  // namespace quorvel::parallel::drain
