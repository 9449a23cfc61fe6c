#include "worker_session/worker_process.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log/log.h"
#include "util/utf8.h"
#include "worker_session/spare_interpreter.h"
#include "worker_session/watchdog.h"

namespace quorvel::worker_session {
namespace {

constexpr std::size_t kLineBufferStart = 256;

void stop_reading_error(std::string_view error) {
  QLOG(Error, kLogTarget, "worker stdout read failed — abandoning this worker's output", {log::field("error", error)});
}

}  // namespace

std::string decode_worker_line(std::string_view bytes) {
  util::LossyText decoded = util::decode_utf8_lossy(bytes);
  if (decoded.error) {
    QLOG(Warn, kLogTarget, "invalid UTF-8 on worker stdout — replacing the undecodable bytes",
         {log::field("error", *decoded.error)});
  }
  return std::move(decoded.text);
}

namespace {

// A test's result, and a passed one, as the worker writes them (the outcome comes first).
bool is_passed_result(std::string_view line) { return line.starts_with(R"({"outcome":"passed",)"); }
bool is_result_line(std::string_view line) { return line.starts_with(R"({"outcome":)"); }

// Counts one handed-on result off; never below zero, whatever the worker sends.
void count_off(AwaitedResults* awaited) {
  if (!awaited) return;
  std::size_t n = awaited->count.load(std::memory_order_relaxed);
  while (n > 0 && !awaited->count.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
  }
}

// Whether bytes (or the end of output) arrive on `fd` before `until`; false when poll fails,
// so that what is held goes on before the caller blocks in a read. With `nap` it sleeps in
// slices of kPassedNap and looks between them instead of waiting on the pipe: a worker's write
// into a pipe that a thread waits on wakes that thread, which the system then tends to run on
// the writer's own processor ahead of the writer, two switches per fast test. Asleep, this
// thread is woken by nobody.
bool readable_before(int fd, std::chrono::steady_clock::time_point until, bool nap) {
  for (;;) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    if (nap) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kPassedNap));
      left = std::chrono::steady_clock::duration::zero();
    }
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd p{fd, POLLIN, 0};
    int ready = ::ppoll(&p, 1, &wait, nullptr);
    if (ready > 0) return true;
    if (ready == 0 && !nap) return false;
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace

bool AwaitedResults::all_handed_on() const {
  if (!reading_idle.load(std::memory_order_acquire)) return false;
  // A pipe closed under the reader says nothing more: the reader finds that out and ends.
  if (!fd.names_its_file()) return false;
  int pending = 0;
  if (::ioctl(fd.get(), FIONREAD, &pending) != 0 || pending != 0) return false;
  // Still idle after the look: the descriptor was the reader's throughout, and nothing came in.
  return reading_idle.load(std::memory_order_acquire);
}

void relay_worker_lines(process::UniqueFd output, channel::Sender<std::string> lines,
                        std::shared_ptr<AwaitedResults> awaited) {
  const int fd = output.get();
  process::BufferedReader reader(std::move(output), kPipeBufferBytes);
  std::vector<std::string> held;
  std::chrono::steady_clock::time_point held_until;
  // Hands on what is held, in order and with one wake-up; false once the receiver is gone.
  auto release = [&] {
    if (held.empty()) return true;
    for (std::size_t i = 0; i < held.size(); ++i) count_off(awaited.get());
    return lines.send_all(held);
  };
  bool buffer_empty = true;
  std::string line;
  line.reserve(kLineBufferStart);
  for (;;) {
    line.clear();
    // Bytes past the cap are counted but not kept, so an endless line cannot exhaust memory.
    std::size_t length = 0;
    bool newline = false;
    while (!newline) {
      // Before waiting for more bytes: hold on only while more results are coming, briefly.
      if (buffer_empty && length == 0 && !held.empty()) {
        const std::size_t left = awaited ? awaited->count.load(std::memory_order_relaxed) : 0;
        const bool coming = left > held.size();
        // The group's last result is waited for on the pipe: its worker waits for its next task.
        const bool nap = left > held.size() + 1;
        if (!coming || held.size() >= kPassedHeldMax || !readable_before(fd, held_until, nap)) {
          if (!release()) return;
        }
      }
      // Idle, the reader waits for bytes before it takes any, so that a look at the pipe
      // meanwhile finds them there: read at once, they could be neither in the pipe nor handed on.
      if (awaited && buffer_empty && length == 0 && held.empty() &&
          awaited->count.load(std::memory_order_relaxed) == 0) {
        awaited->reading_idle.store(true, std::memory_order_release);
        auto ready = reader.wait_readable();
        awaited->reading_idle.store(false, std::memory_order_release);
        if (!ready) {
          (void)release();
          stop_reading_error(ready.error().message);
          return;
        }
      }
      auto chunk = reader.fill();
      if (!chunk) {
        (void)release();
        stop_reading_error(chunk.error().message);
        return;
      }
      if (chunk->empty()) break;
      std::size_t end = chunk->find('\n');
      newline = end != std::string_view::npos;
      std::size_t take = newline ? end + 1 : chunk->size();
      if (length < kMaxLineBytes) line.append(chunk->substr(0, std::min(take, kMaxLineBytes - length)));
      length += take;
      reader.consume(take);
      buffer_empty = take == chunk->size();
    }
    if (length == 0) {  // end of stream
      (void)release();
      return;
    }
    if (length > kMaxLineBytes) {
      QLOG(Warn, kLogTarget, fmt::format("Worker stdout line exceeds {} bytes — truncating", kMaxLineBytes),
           {log::field("len", length)});
    }
    std::string text = decode_worker_line(line);
    if (awaited && is_passed_result(text)) {
      if (held.empty()) held_until = std::chrono::steady_clock::now() + kPassedLinger;
      held.push_back(std::move(text));
      continue;
    }
    if (!release()) return;
    if (is_result_line(text)) count_off(awaited.get());
    if (!lines.send(std::move(text))) return;
  }
}

namespace {

struct PathEntry {
  std::mutex mutex;
  std::optional<std::string> entry;
};

PathEntry& path_entry() {
  static PathEntry instance;
  return instance;
}

// How a worker interpreter is started: its input and output piped, its standard error the
// run's own. Without the working directory on sys.path (-P): the project's own token.py or
// enum.py must not stand in for the standard library's in the worker's imports. The worker puts
// the run's first entry in place once they are done, so that tests see the path a serial run's
// tests see.
process::Command worker_command(std::string_view python, const process::InheritedState* pinned) {
  process::Command command;
  command.program = std::string(python);
  command.args = {"-P", "-m", std::string(kWorkerModule)};
  {
    PathEntry& path = path_entry();
    std::lock_guard lock(path.mutex);
    if (path.entry) {
      command.args.emplace_back(worker_protocol::kPathFlag);
      command.args.push_back(*path.entry);
    }
  }
  if (pinned) {
    command.env = pinned->env;
    if (!pinned->cwd.empty()) command.cwd = pinned->cwd;
  }
  command.stdin_mode = process::Stdio::Pipe;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Inherit;
  // The run stops its workers with a SIGINT of its own; one that comes while a worker's
  // interpreter starts would end it with the interpreter's traceback. The worker unblocks
  // SIGINT once it can end quietly.
  command.sigint_held = true;
  // What the worker's tests start joins its group, so that a worker the run kills takes them
  // along; the run, not the terminal, tells the group of Ctrl+C and Ctrl+Z (signal_child_groups).
  command.own_process_group = true;
  return command;
}

// A started worker with its reader thread; an error ("failed to spawn thread") after killing
// and reaping the worker when the thread cannot be started.
Result<WorkerProcess> with_reader(process::Child child, process::UniqueFd in, process::UniqueFd out,
                                  std::shared_ptr<ForkStarter> starter) {
  auto [sender, receiver] = channel::bounded<std::string>(kLineQueueBound);
  auto awaited = std::make_shared<AwaitedResults>();
  awaited->fd = out.named();
  try {
    std::thread(relay_worker_lines, std::move(out), std::move(sender), awaited).detach();
  } catch (const std::system_error&) {
    // The child would otherwise linger: nobody else holds its handle.
    (void)child.kill();
    (void)child.wait();
    return fail(std::string("failed to spawn thread"));
  }
  return WorkerProcess{std::move(child), process::BufferedWriter(std::move(in), kPipeBufferBytes), std::move(receiver),
                       std::move(awaited), std::move(starter)};
}

// The pids the starter writes, one a line, once it has closed its output; none when it has not
// by `deadline` or the pipe fails.
std::optional<std::vector<pid_t>> read_forked_pids(const process::UniqueFd& output,
                                                   std::chrono::steady_clock::time_point deadline) {
  std::string text;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{output.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) continue;
    auto got = process::read_some(output.get(), buf, sizeof buf);
    if (!got) return std::nullopt;
    if (*got == 0) break;
    text.append(buf, *got);
  }
  std::vector<pid_t> pids;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    pid_t pid = 0;
    auto [ptr, ec] = std::from_chars(text.data() + at, text.data() + end, pid);
    if (ec != std::errc() || ptr != text.data() + end || pid <= 0) break;
    pids.push_back(pid);
  }
  return pids;
}

}  // namespace

void set_worker_path_entry(std::optional<std::string> entry) {
  PathEntry& path = path_entry();
  std::lock_guard lock(path.mutex);
  path.entry = std::move(entry);
}

ForkStarter::~ForkStarter() {
  process_.stdin_pipe.reset();  // the starter reaps its workers, all ended by now, and exits
  (void)process_.wait();
}

Result<std::optional<WorkerProcess>> setup_worker_process(std::string_view python,
                                                          const process::InheritedState* pinned) {
  auto spawned = process::spawn(worker_command(python, pinned));
  if (!spawned) {
    QLOG(Error, kLogTarget, fmt::format("failed to spawn worker: {}", spawned.error().message));
    return std::optional<WorkerProcess>();
  }
  process::Child child = std::move(*spawned);
  // No worker outlives the run, also when SIGTERM or SIGHUP ends it.
  child.end_with_this_process();
  child.take_tree_when_killed();
  process::UniqueFd in = std::move(child.stdin_pipe);
  process::UniqueFd out = std::move(child.stdout_pipe);
  if (!in || !out) {
    QLOG(Error, kLogTarget, "worker stdin/stdout unexpectedly None — OS failed to pipe stdio");
    (void)child.kill();
    (void)child.wait();  // reaped at once after SIGKILL, so no zombie is left behind
    return std::optional<WorkerProcess>();
  }
  auto started = with_reader(std::move(child), std::move(in), std::move(out), nullptr);
  if (!started) return fail(std::move(started).error());
  return std::optional<WorkerProcess>(std::move(*started));
}

Result<std::vector<WorkerProcess>> setup_forked_workers(std::string_view python, std::size_t count,
                                                        const process::InheritedState* pinned,
                                                        std::uint64_t patience_secs) {
  std::vector<WorkerProcess> started;
  auto not_forked = [](std::string_view why) {
    QLOG(Debug, kLogTarget, "workers not forked; starting each on its own", {log::field("reason", why)});
  };
  process::Command command = worker_command(python, pinned);
  command.args.emplace_back(worker_protocol::kForkFlag);
  command.args.push_back(std::to_string(count));
  std::vector<process::Pipe> tasks;
  std::vector<process::Pipe> outputs;
  for (std::size_t i = 0; i < count; ++i) {
    auto task = process::make_pipe();
    auto output = process::make_pipe();
    if (!task || !output) {
      not_forked(process::os_error_text(task ? output.error() : task.error()));
      return started;
    }
    command.passed_fds.push_back(task->read.get());
    command.passed_fds.push_back(output->write.get());
    tasks.push_back(std::move(*task));
    outputs.push_back(std::move(*output));
  }
  // The spare interpreter first, a started one when there is none or it declines.
  std::optional<process::Child> starter = start_on_spare_interpreter(count, command.passed_fds, pinned);
  std::optional<std::vector<pid_t>> pids;
  if (starter) {
    starter->end_with_this_process(true);
    process::UniqueFd pid_lines = std::move(starter->stdout_pipe);
    pids = read_forked_pids(pid_lines, deadline_after_secs(patience_secs));
    if (!pids || pids->empty()) {
      (void)starter->kill();
      (void)starter->wait();
      starter.reset();
      pids.reset();
      QLOG(Debug, kLogTarget, "the spare interpreter named no workers; starting a starter");
    }
  }
  if (!starter) {
    auto spawned = process::spawn(command);
    if (!spawned) {
      not_forked(spawned.error().message);
      return started;
    }
    starter = std::move(*spawned);
    // SIGTERM or SIGHUP to this process kills the workers, then closes the starter's input:
    // it reaps them and ends, where killed it would leave them to whoever reaps orphans.
    starter->end_with_this_process(true);
  }
  const auto deadline = deadline_after_secs(patience_secs);
  // A worker's output ends when the worker does only once no copy of its end is left here.
  for (auto& task : tasks) task.read.reset();
  for (auto& output : outputs) output.write.reset();
  if (!pids) {
    process::UniqueFd pid_lines = std::move(starter->stdout_pipe);
    pids = read_forked_pids(pid_lines, deadline);
  }
  if (!pids) {
    // Whatever it forked ends with it (or reads the end of its input when `tasks` goes).
    (void)starter->kill();
    (void)starter->wait();
    not_forked("the starter did not name its workers");
    return started;
  }
  auto keeper = std::make_shared<ForkStarter>(std::move(*starter));
  pids->resize(std::min(pids->size(), count));
  started.reserve(pids->size());
  std::optional<Error> error;
  for (std::size_t i = 0; i < pids->size(); ++i) {
    auto adopted = process::Child::adopt((*pids)[i]);
    if (!adopted) {
      not_forked(adopted.error().message);
      break;
    }
    adopted->end_with_this_process();
    adopted->take_tree_when_killed();
    auto worker = with_reader(std::move(*adopted), std::move(tasks[i].write), std::move(outputs[i].read), keeper);
    if (!worker) {
      error = std::move(worker).error();
      break;
    }
    started.push_back(std::move(*worker));
  }
  if (error || started.size() < pids->size()) kill_started(started);
  // The workers not taken read the end of their input and end; the starter, let go with the
  // last handle on its workers, then reaps them. In this order: it waits for them.
  tasks.clear();
  keeper.reset();
  if (error) return fail(std::move(*error));
  if (started.size() < count)
    QLOG(Debug, kLogTarget, "fewer workers forked than asked for",
         {log::field("asked", count), log::field("forked", started.size())});
  return started;
}

void kill_started(std::vector<WorkerProcess>& workers) {
  for (auto& worker : workers) {
    (void)worker.child.kill();
    (void)worker.child.wait();
    worker.lines.reset();  // releases a reader blocked on a full queue
  }
  workers.clear();  // the input writers flush into closed pipes (ignored) and close
}

}  // namespace quorvel::worker_session
