#include "parallel/drain.h"

#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "log/log.h"
#include "worker_result/json_value.h"
#include "worker_result/wire.h"
#include "worker_session/watchdog.h"

namespace quorvel::parallel::drain {
namespace {

using Clock = std::chrono::steady_clock;

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

log::Level trace_level(std::string_view word) {
  if (word == "error") return log::Level::Error;
  if (word == "warn") return log::Level::Warn;
  if (word == "info") return log::Level::Info;
  if (word == "debug") return log::Level::Debug;
  return log::Level::Trace;
}

void send_diagnostic(const MessageSender& sender, reporter::DiagnosticEntry entry) {
  (void)sender.send(WorkerMessage{WorkerMessage::Diagnostic{std::move(entry)}});
}

}  // namespace

void send_result(const MessageSender& sender, types::ResolvedOutcome resolved, std::size_t worker_id) {
  (void)sender.send(WorkerMessage{WorkerMessage::Result{std::move(resolved.outcome), std::move(resolved.node_id),
                                                        resolved.duration, worker_id}});
}

bool dispatch_non_result(std::string_view line, const MessageSender& sender) {
  auto envelope = worker_result::read_envelope(line);
  std::string type = envelope ? std::move(envelope->type) : std::string("result");
  if (type == "result") return false;
  if (type == "diagnostic") {
    if (auto d = worker_result::read_diagnostic(line)) {
      send_diagnostic(sender, reporter::DiagnosticEntry::from_wire(d->severity, d->context, std::move(d->message),
                                                                   std::move(d->file), d->lineno));
    }
    return true;
  }
  if (type == "trace") {
    if (auto t = worker_result::read_trace(line)) {
      log::Level level = trace_level(t->level);
      if (log::enabled(level, kLogTarget)) log::emit(level, kLogTarget, t->message, {log::field("module", t->module)});
    }
    return true;
  }
  QLOG(Warn, kLogTarget, "unknown worker message type — skipping", {log::field("msg_type", type)});
  return true;
}

Drained drain_worker_results(channel::Receiver<std::string>& lines, std::size_t expected,
                             std::uint64_t watchdog_secs, const MessageSender& sender, std::size_t worker_id) {
  if (expected == 0) return {DrainOutcome::Completed, 0};
  auto deadline = worker_session::deadline_after_secs(watchdog_secs);
  std::size_t received = 0;
  bool mismatch_reported = false;
  for (;;) {
    if (Clock::now() >= deadline) return {DrainOutcome::Unresponsive, received};
    auto next = lines.receive_until(deadline);
    if (!next) {
      return {next.error() == channel::RecvError::Disconnected ? DrainOutcome::Lost : DrainOutcome::Unresponsive,
              received};
    }
    std::string_view line = trim(*next);
    if (line.empty()) continue;
    if (dispatch_non_result(line, sender)) {
      deadline = worker_session::deadline_after_secs(watchdog_secs);
      continue;
    }

    auto result = worker_result::read_wire_result(line);
    if (result) {
      if (!mismatch_reported && result->protocol_version != worker_result::kProtocolVersion) {
        mismatch_reported = true;
        QLOG(Warn, kLogTarget, "Worker protocol version mismatch — results may be unreliable",
             {log::field("expected", worker_result::kProtocolVersion), log::field("got", result->protocol_version)});
      }
      deadline = worker_session::deadline_after_secs(watchdog_secs);
      send_result(sender, std::move(*result).into_outcome(), worker_id);
    } else {
      const std::string& error = result.error().message;
      if (!worker_result::is_json(line)) {
        QLOG(Warn, kLogTarget, "ignoring non-protocol line on worker stdout",
             {log::field("error", error), log::field("output", line)});
        continue;
      }
      deadline = worker_session::deadline_after_secs(watchdog_secs);
      if (auto minimal = worker_result::read_minimal(line)) {
        QLOG(Warn, kLogTarget, "Unknown outcome from worker — treating as error",
             {log::field("error", error), log::field("node_id", minimal->node_id)});
        send_result(sender,
                    types::ResolvedOutcome{types::NodeId(minimal->node_id),
                                           types::TestOutcome::error_message(fmt::format("Unknown wire result: {}", error)),
                                           minimal->duration_ms},
                    worker_id);
      } else {
        QLOG(Warn, kLogTarget, "bad worker output", {log::field("error", error), log::field("output", line)});
        send_result(sender,
                    types::ResolvedOutcome{types::NodeId(kMalformedNodeId),
                                           types::TestOutcome::error_message(fmt::format(
                                               "Malformed worker result (JSON, but not a result): {}", error)),
                                           0.0},
                    worker_id);
      }
    }
    if (++received == expected) return {DrainOutcome::Completed, received};
  }
}

void warn_skipped_process_teardowns(const DrainGroup& group, std::string_view how) {
  if (group.process_lifetime_names.empty()) return;
  std::string message = fmt::format(
      "worker {} was {}, so any process-lifetime fixture it had built was never torn down. No other process runs "
      "those teardowns. Declared in this suite: {} — this worker may have built only some of them. Anything they "
      "release outside the process, such as a temp directory, a database or a lock, is still held.",
      group.worker_id, how, fmt::join(group.process_lifetime_names, ", "));
  send_diagnostic(group.sender,
                  reporter::DiagnosticEntry::from_wire("warning", "process-lifetime teardown", std::move(message), "", 0));
}

bool handle_drain_outcome(DrainOutcome outcome, std::size_t received, const DrainGroup& group) {
  switch (outcome) {
    case DrainOutcome::Completed:
      return true;
    case DrainOutcome::Unresponsive: {
      QLOG(Error, kLogTarget, "worker subprocess unresponsive; killing",
           {log::field("module", group.first_module), log::field("watchdog_secs", group.watchdog_secs)});
      (void)group.child.kill();
      warn_skipped_process_teardowns(group, "killed as unresponsive");
      auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(
          worker_session::saturating_duration(group.watchdog_secs));
      for (std::size_t i = received; i < group.tests.size(); ++i) {
        auto [timed_out, ms] = types::TestOutcome::timed_out_sentinel(limit);
        send_result(group.sender, types::ResolvedOutcome{group.tests[i]->node_id, std::move(timed_out), ms},
                    group.worker_id);
      }
      return false;
    }
    case DrainOutcome::Lost:
      warn_skipped_process_teardowns(group, "lost before it finished");
      for (std::size_t i = received; i < group.tests.size(); ++i) {
        send_result(group.sender,
                    types::ResolvedOutcome{group.tests[i]->node_id, types::TestOutcome::crashed_sentinel(), 0.0},
                    group.worker_id);
      }
      return false;
  }
  return false;
}

bool drain_until_eof(channel::Receiver<std::string>& lines, std::uint64_t watchdog_secs, const MessageSender& sender,
                     std::size_t worker_id) {
  auto deadline = worker_session::deadline_after_secs(watchdog_secs);
  std::size_t handled = 0;
  for (;;) {
    auto next = Clock::now() >= deadline ? Result<std::string, channel::RecvError>(fail(channel::RecvError::Timeout))
                                         : lines.receive_until(deadline);
    if (!next) {
      if (next.error() == channel::RecvError::Disconnected) return true;
      QLOG(Warn, kLogTarget, "worker did not close stdout within the watchdog; abandoning its remaining output",
           {log::field("worker_id", worker_id)});
      return false;
    }
    std::string_view line = trim(*next);
    if (line.empty()) continue;
    if (handled >= kTailCap) {
      QLOG(Warn, kLogTarget, "worker emitted more than the tail cap after its final task group; abandoning the rest",
           {log::field("worker_id", worker_id), log::field("max", kTailCap)});
      return false;
    }
    deadline = worker_session::deadline_after_secs(watchdog_secs);
    if (!dispatch_non_result(line, sender)) {
      QLOG(Warn, kLogTarget, "unexpected result after the final task group — skipping");
    }
    ++handled;
  }
}

}  // namespace quorvel::parallel::drain
