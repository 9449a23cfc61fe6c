#include "worker_session/worker_process.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "log/log.h"

namespace quorvel::worker_session {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::size_t kLineBufferStart = 256;

struct Sequence {
  /// Bytes taken: the whole character, or the maximal subpart that one U+FFFD replaces.
  std::size_t len;
  bool valid;
  /// An ill-formed sequence that is only cut short by the end of the input.
  bool truncated;
};

// Reads the UTF-8 sequence at s[i] by the Unicode table of well-formed byte sequences.
Sequence read_sequence(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {1, true, false};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;  // no overlong forms
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;  // no overlong forms
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {k, false, true};
    auto c = static_cast<unsigned char>(s[i + k]);
    bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) return {k, false, false};
  }
  return {need + 1, true, false};
}

void stop_reading_error(std::string_view error) {
  QLOG(Error, kLogTarget, "worker stdout read failed — abandoning this worker's output",
       {log::field("error", error)});
}

}  // namespace

std::string decode_worker_line(std::string_view bytes) {
  std::string out;
  std::string error;
  std::size_t i = 0;
  std::size_t valid_from = 0;
  while (i < bytes.size()) {
    Sequence seq = read_sequence(bytes, i);
    if (seq.valid) {
      i += seq.len;
      continue;
    }
    if (error.empty()) {
      out.reserve(bytes.size() + kReplacement.size());
      error = seq.truncated ? fmt::format("incomplete utf-8 byte sequence from index {}", i)
                            : fmt::format("invalid utf-8 sequence of {} bytes from index {}", seq.len, i);
    }
    out.append(bytes.substr(valid_from, i - valid_from));
    out.append(kReplacement);
    i += seq.len;
    valid_from = i;
  }
  if (error.empty()) return std::string(bytes);
  out.append(bytes.substr(valid_from));
  QLOG(Warn, kLogTarget, "invalid UTF-8 on worker stdout — replacing the undecodable bytes",
       {log::field("error", error)});
  return out;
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
