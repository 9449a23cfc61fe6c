#include "worker_session/worker_process.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log/log.h"
#include "util/utf8.h"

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

Result<std::optional<WorkerProcess>> setup_worker_process(std::string_view python,
                                                          const process::InheritedState* pinned) {
  process::Command command;
  command.program = std::string(python);
  command.args = {"-m", std::string(kWorkerModule)};
  if (pinned) {
    command.env = pinned->env;
    if (!pinned->cwd.empty()) command.cwd = pinned->cwd;
  }
  command.stdin_mode = process::Stdio::Pipe;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Inherit;
  // Ctrl+C at a terminal reaches the workers too; one that comes while a worker's interpreter
  // starts would end it with the interpreter's traceback. The worker unblocks SIGINT once it
  // can end quietly.
  command.sigint_held = true;

  auto spawned = process::spawn(command);
  if (!spawned) {
    QLOG(Error, kLogTarget, fmt::format("failed to spawn worker: {}", spawned.error().message));
    return std::optional<WorkerProcess>();
  }
  process::Child child = std::move(*spawned);
  // No worker outlives the run, also when SIGTERM or SIGHUP ends it.
  child.end_with_this_process();
  process::UniqueFd in = std::move(child.stdin_pipe);
  process::UniqueFd out = std::move(child.stdout_pipe);
  if (!in || !out) {
    QLOG(Error, kLogTarget, "worker stdin/stdout unexpectedly None — OS failed to pipe stdio");
    (void)child.kill();
    (void)child.wait();  // reaped at once after SIGKILL, so no zombie is left behind
    return std::optional<WorkerProcess>();
  }

  auto [sender, receiver] = channel::bounded<std::string>(kLineQueueBound);
  auto awaited = std::make_shared<AwaitedResults>();
  try {
    std::thread(relay_worker_lines, std::move(out), std::move(sender), awaited).detach();
  } catch (const std::system_error&) {
    // The child would otherwise linger: nobody else holds its handle.
    (void)child.kill();
    (void)child.wait();
    return fail(std::string("failed to spawn thread"));
  }
  return std::optional<WorkerProcess>(WorkerProcess{std::move(child),
                                                    process::BufferedWriter(std::move(in), kPipeBufferBytes),
                                                    std::move(receiver), std::move(awaited)});
}

}  // namespace quorvel::worker_session
