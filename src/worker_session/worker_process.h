#pragma once
// A started worker interpreter: its buffered input, and a reader thread that turns its
// output into lines on a bounded channel.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/python_names.h"
#include "channel/channel.h"
#include "process/fd.h"
#include "process/inherited_state.h"
#include "process/pipe_io.h"
#include "process/process.h"
#include "util/result.h"
#include "worker_protocol.h"

namespace quorvel::worker_session {

inline constexpr std::string_view kLogTarget = "_quorvel::worker_session";
/// The module the worker interpreter runs.
inline constexpr std::string_view kWorkerModule = bridge::python_names::worker::kModule;
/// Buffer size of both pipes.
inline constexpr std::size_t kPipeBufferBytes = 8192;
/// The longest line handed on, its newline included; longer lines are cut to this.
using worker_protocol::kMaxLineBytes;
/// Lines that may wait in the channel before the reader blocks.
inline constexpr std::size_t kLineQueueBound = 1024;

/// How long the reader may hold passed results back to hand them on together.
inline constexpr std::chrono::microseconds kPassedLinger{2000};
/// While it holds them and more than one further result is awaited, the reader looks for
/// more lines this often rather than being woken by each; any line can wait this long.
inline constexpr std::chrono::microseconds kPassedNap{200};
/// Passed results held back at most at once.
inline constexpr std::size_t kPassedHeldMax = 256;

/// How long a starter (the spare interpreter, or one started with the fork flag) has, from its
/// start, to name its workers: ample for an interpreter on a loaded machine. One that has not by
/// then does not speak the fork protocol (a wrapper of the worker module, say) and is killed; the
/// workers are started one by one instead.
inline constexpr std::uint64_t kStarterPatienceSecs = 5;

/// Results the worker thread awaits that the reader has not handed on yet: the worker thread
/// sets it when it sends a task line, the reader counts down as it hands results on. While
/// more results are on their way, the reader may hold passed ones back for kPassedLinger, so
/// that the threads downstream wake once for a run of them rather than once each. Everything
/// else (a failure, a diagnostic, a trace) goes on as soon as it is read (at most kPassedNap
/// after it was written), with what was held before it, and nothing waits for a result that
/// is not coming. The lines are in the pipe already, so a
/// worker that dies loses none of them.
struct AwaitedResults {
  std::atomic<std::size_t> count{0};
  /// The reader, with every line it read handed on and no result awaited, waits for the worker's
  /// output to be readable; it reads only once this is false again.
  std::atomic<bool> reading_idle{false};
  /// The read end of the worker's output, while the reader holds it.
  process::NamedFd fd;

  /// Whether every byte the worker wrote so far was read and handed on: the reader is idle and
  /// the pipe holds nothing. Asked once the worker has ended, it says the output is whole though
  /// a process it left behind (forked where nothing let go of its pipes) keeps the pipe open.
  bool all_handed_on() const;
};

/// The interpreter that forked a run's workers (`python -m quorvel._bridge.worker --fork N`,
/// see setup_forked_workers). It reaps them only once its input ends, which happens when this
/// goes, with the last handle on its workers: until then no worker's pid can name another
/// process, whoever signals it.
class ForkStarter {
 public:
  explicit ForkStarter(process::Child process) : process_(std::move(process)) {}
  ForkStarter(const ForkStarter&) = delete;
  ForkStarter& operator=(const ForkStarter&) = delete;
  /// Closes its input and waits for it to end.
  ~ForkStarter();

 private:
  process::Child process_;
};

/// One started worker. Moved, never shared: it belongs to one worker thread or to the pool.
struct WorkerProcess {
  process::Child child;
  /// Flushed by the owner after every task line; dropping it closes the worker's input.
  process::BufferedWriter stdin;
  /// The reader thread holds the only sending end.
  channel::Receiver<std::string> lines;
  /// Shared with the reader thread.
  std::shared_ptr<AwaitedResults> awaited = std::make_shared<AwaitedResults>();
  /// For a forked worker: its starter, kept while the worker's handle is.
  std::shared_ptr<ForkStarter> starter;
};

/// The entry the run's interpreter has first on `sys.path` (bridge::first_path_entry), which
/// every worker started from here on puts first once it has imported what it needs; none for
/// an interpreter started without one.
void set_worker_path_entry(std::optional<std::string> entry);

/// Starts `python -P -m quorvel._bridge.worker` with piped input and output and its reader
/// thread. None after logging why when the process cannot be started; an error ("failed to
/// spawn thread") when the reader thread cannot be, after killing and reaping the child.
/// `pinned`, when given, is the environment and working directory the child gets instead of
/// this process's current ones (the other attributes are inherited as they are).
Result<std::optional<WorkerProcess>> setup_worker_process(std::string_view python,
                                                          const process::InheritedState* pinned = nullptr);

/// Starts `count` workers as one interpreter forked from another, which loads the worker's
/// modules once for all of them, each worker on its own pair of pipes; the handles adopt them
/// (they are not children of this process). Fewer when the starter forks fewer, none when it
/// cannot be started, does not name its workers within `patience_secs` of its start (it is
/// killed) or they cannot be adopted (each logged at debug): the caller starts the others one by
/// one. An error ("failed to spawn thread") only when a reader thread cannot be started, after
/// the workers were killed.
Result<std::vector<WorkerProcess>> setup_forked_workers(std::string_view python, std::size_t count,
                                                        const process::InheritedState* pinned,
                                                        std::uint64_t patience_secs);

/// Kills and waits for every worker (failures ignored) and leaves the list empty.
void kill_started(std::vector<WorkerProcess>& workers);

/// The bytes of one line as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string decode_worker_line(std::string_view bytes);

/// The reader thread's body: sends each line of `output` (with its newline, cut to
/// kMaxLineBytes) until end of stream, a read error, or a send that finds the receiver gone,
/// holding passed results back while `awaited` says more are coming (never when it is null).
void relay_worker_lines(process::UniqueFd output, channel::Sender<std::string> lines,
                        std::shared_ptr<AwaitedResults> awaited);

}  // namespace quorvel::worker_session
