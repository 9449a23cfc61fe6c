#include "worker_session/worker_process.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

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

void read_worker_lines(process::UniqueFd output, channel::Sender<std::string> lines) {
  process::BufferedReader reader(std::move(output), kPipeBufferBytes);
  std::string line;
  line.reserve(kLineBufferStart);
  for (;;) {
    line.clear();
    // Bytes past the cap are counted but not kept, so an endless line cannot exhaust memory.
    std::size_t length = 0;
    bool newline = false;
    while (!newline) {
      auto chunk = reader.fill();
      if (!chunk) {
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
    }
    if (length == 0) return;  // end of stream
    if (length > kMaxLineBytes) {
      QLOG(Warn, kLogTarget, fmt::format("Worker stdout line exceeds {} bytes — truncating", kMaxLineBytes),
           {log::field("len", length)});
    }
    if (!lines.send(decode_worker_line(line))) return;
  }
}

Result<std::optional<WorkerProcess>> setup_worker_process(std::string_view python) {
  process::Command command;
  command.program = std::string(python);
  command.args = {"-m", std::string(kWorkerModule)};
  command.stdin_mode = process::Stdio::Pipe;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Inherit;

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
  try {
    std::thread(read_worker_lines, std::move(out), std::move(sender)).detach();
  } catch (const std::system_error&) {
    // The child would otherwise linger: nobody else holds its handle.
    (void)child.kill();
    (void)child.wait();
    return fail(std::string("failed to spawn thread"));
  }
  return std::optional<WorkerProcess>(
      WorkerProcess{std::move(child), process::BufferedWriter(std::move(in), kPipeBufferBytes), std::move(receiver)});
}

}  // namespace quorvel::worker_session
