#include "parallel/drain.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "json/value.h"
#include "log/log.h"
#include "util/text.h"
#include "worker_result/wire.h"
#include "worker_session/watchdog.h"

namespace quorvel::parallel::drain {
namespace {

using Clock = std::chrono::steady_clock;

// A bad line can be megabytes long; the log gets its beginning, enough to recognise it.
constexpr std::size_t kLoggedPrefixBytes = 200;

std::string logged_prefix(std::string_view line) {
  if (line.size() <= kLoggedPrefixBytes) return std::string(line);
  std::size_t end = kLoggedPrefixBytes;
  while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;  // whole characters only
  return fmt::format("{}… ({} bytes)", line.substr(0, end), line.size());
}

void send_diagnostic(const MessageSender& sender, types::DiagnosticEntry entry) {
  (void)sender.send(WorkerMessage{WorkerMessage::Diagnostic{std::move(entry)}});
}

}  // namespace

void send_result(const MessageSender& sender, types::ResolvedOutcome resolved, std::size_t worker_id,
                 bool from_worker) {
  (void)sender.send(WorkerMessage{WorkerMessage::Result{std::move(resolved.outcome), std::move(resolved.node_id),
                                                        resolved.duration, worker_id, from_worker}});
}

Dispatched dispatch_non_result(std::string_view line, const MessageSender& sender) {
  auto envelope = worker_result::read_envelope(line);
  std::string type = envelope ? std::move(envelope->type) : std::string("result");
  Dispatched out;
  if (type == "result") return out;
  out.consumed = true;
  if (type == "diagnostic") {
    if (auto d = worker_result::read_diagnostic(line))
      send_diagnostic(sender, types::DiagnosticEntry::from_wire(d->severity, d->context, std::move(d->message),
                                                                std::move(d->file), d->lineno));
    return out;
  }
  if (type == "trace") {
    out.trace = true;
    if (auto t = worker_result::read_trace(line)) {
      log::Level level = log::record_level(t->level);
      if (log::enabled(level, kLogTarget)) log::emit(level, kLogTarget, t->message, {log::field("module", t->module)});
    }
    return out;
  }
  if (auto control = worker_result::read_control(type, line)) {
    if (*control) out.control = std::move(**control);
    return out;
  }
  QLOG(Warn, kLogTarget, "unknown worker message type — skipping", {log::field("msg_type", logged_prefix(type))});
  return out;
}

namespace {

// Whole seconds, rounded up: a fraction must not cut a time limit short.
std::uint64_t whole_secs(double secs) {
  double whole = std::ceil(secs);
  return whole >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                         : static_cast<std::uint64_t>(whole);
}

}  // namespace

Drained drain_worker_results(channel::Receiver<std::string>& lines, const std::vector<types::TestItemPtr>& tests,
                             std::uint64_t watchdog_secs, const MessageSender& sender, std::size_t worker_id) {
  Drained drained{DrainOutcome::Completed, std::vector<bool>(tests.size(), false), 0};
  if (tests.empty()) return drained;
  std::unordered_multimap<std::string_view, std::size_t> positions;
  positions.reserve(tests.size());
  for (std::size_t i = 0; i < tests.size(); ++i) positions.emplace(tests[i]->node_id.view(), i);

  // Passed outcomes go to the driver a run at a time, so that it wakes once for the run; any
  // other message (a failing outcome the failure limit counts, a diagnostic) goes at once,
  // after the passed ones before it, and nothing is held while this thread waits for a line.
  std::vector<WorkerMessage> passed_run;
  auto hand_on = [&] {
    if (!passed_run.empty()) (void)sender.send_all(passed_run);
  };

  // Sends the outcome when its test is still awaiting one; true when it was.
  auto settle = [&](types::ResolvedOutcome resolved) {
    auto [first, last] = positions.equal_range(resolved.node_id.view());
    for (auto it = first; it != last; ++it) {
      if (drained.answered[it->second]) continue;
      drained.answered[it->second] = true;
      ++drained.received;
      if (resolved.outcome.kind() == types::OutcomeKind::Passed) {
        passed_run.push_back(WorkerMessage{WorkerMessage::Result{
            std::move(resolved.outcome), std::move(resolved.node_id), resolved.duration, worker_id}});
      } else {
        hand_on();
        send_result(sender, std::move(resolved), worker_id);
      }
      return true;
    }
    QLOG(Warn, kLogTarget, kNotAwaited, {log::field("node_id", logged_prefix(resolved.node_id.view()))});
    return false;
  };

  // The tests of a file the worker will not run, as it said: none of them awaits a result.
  auto settle_module = [&](std::string_view module_path) {
    for (std::size_t i = 0; i < tests.size(); ++i) {
      // Its docstring examples are the file's text's, not its import's: they run as sent.
      if (drained.answered[i] || tests[i]->module_path() != module_path ||
          tests[i]->fn_name.view().starts_with(types::kDoctestPrefix))
        continue;
      drained.answered[i] = true;
      ++drained.received;
    }
  };

  // The tests a worker's import of a served file holds, by file, as their parts come: a long
  // list comes in several lines.
  std::unordered_map<std::string, worker_result::control::ServedChanged> announced;

  // The silence limit of the test in flight: the group's, or that of a test whose own time
  // limit is not the run's, until its result comes.
  std::uint64_t silence_secs = watchdog_secs;
  auto deadline = worker_session::deadline_after_secs(watchdog_secs);
  bool mismatch_reported = false;
  auto take_result = [&](worker_result::WireResult result) {
    if (!mismatch_reported && result.protocol_version != worker_result::kProtocolVersion) {
      mismatch_reported = true;
      QLOG(Warn, kLogTarget, "Worker protocol version mismatch — results may be unreliable",
           {log::field("expected", worker_result::kProtocolVersion), log::field("got", result.protocol_version)});
    }
    silence_secs = watchdog_secs;
    deadline = worker_session::deadline_after_secs(watchdog_secs);
    drained.teardown.clear();  // a result comes after the teardown it followed
    settle(std::move(result).into_outcome());
  };
  for (;;) {
    if (drained.received == tests.size()) {
      hand_on();
      drained.outcome = DrainOutcome::Completed;
      return drained;
    }
    Result<std::string, channel::RecvError> next = fail(channel::RecvError::Timeout);
    if (Clock::now() < deadline) {
      next = lines.try_receive();
      if (!next && next.error() == channel::RecvError::Empty) {
        hand_on();
        next = lines.receive_until(deadline);
      }
    }
    if (!next) {
      hand_on();
      drained.outcome =
          next.error() == channel::RecvError::Disconnected ? DrainOutcome::Lost : DrainOutcome::Unresponsive;
      if (silence_secs != watchdog_secs) drained.watchdog_secs = silence_secs;
      if (drained.outcome == DrainOutcome::Lost) drained.teardown.clear();
      return drained;
    }
    std::string_view line = util::trim(*next);
    if (line.empty()) continue;
    // A line read again after the stray bytes in front of it: see below.
    for (bool again = true; again;) {
      again = false;
      // Most lines are passed results in the worker's own form: read without a parse.
      if (auto passed = worker_result::read_passed_result(line)) {
        take_result(std::move(*passed));
        continue;
      }
      hand_on();  // a diagnostic comes after the results before it
      Dispatched dispatched = dispatch_non_result(line, sender);
      if (dispatched.consumed) {
        if (dispatched.control) {
          using namespace worker_result::control;
          auto& control = *dispatched.control;
          if (std::holds_alternative<Interrupted>(control)) {
            (void)sender.send(WorkerMessage{WorkerMessage::Interrupted{}});
            drained.outcome = DrainOutcome::Interrupted;
            return drained;
          }
          if (std::holds_alternative<FailureLimit>(control)) {
            (void)sender.send(WorkerMessage{WorkerMessage::FailureLimit{}});
            drained.outcome = DrainOutcome::FailureLimit;
            return drained;
          }
          if (auto* begun = std::get_if<TeardownBegun>(&control)) drained.teardown = std::move(begun->scope);
          if (auto* timings = std::get_if<FixtureTimings>(&control))
            (void)sender.send(WorkerMessage{WorkerMessage::FixtureTimings{std::move(timings->fixtures)}});
          if (std::holds_alternative<TeardownEnded>(control)) drained.teardown.clear();
          if (auto* part = std::get_if<ServedChanged>(&control)) {
            auto& changed = announced[part->module_path];
            changed.items.insert(changed.items.end(), std::make_move_iterator(part->items.begin()),
                                 std::make_move_iterator(part->items.end()));
            changed.namespace_replaced = part->namespace_replaced;
            changed.environ = std::move(part->environ);
            if (!part->more) {
              // None of the file's tests ran: what the run selects of its import comes instead.
              settle_module(part->module_path);
              auto [selected, replaced] = channel::unbounded<std::vector<types::TestItemPtr>>();
              (void)sender.send(WorkerMessage{
                  WorkerMessage::ServedChanged{part->module_path, std::move(changed.items), changed.namespace_replaced,
                                               std::move(selected), std::move(changed.environ)}});
              drained.replaced.push_back(std::move(replaced));
              announced.erase(part->module_path);
            }
          }
          if (auto* broken = std::get_if<ServedBroken>(&control)) {
            settle_module(broken->module_path);
            types::CollectError error =
                broken->in_file ? types::CollectError{types::CollectError::File{std::move(broken->module_path),
                                                                                std::move(broken->message)}}
                                : types::CollectError{types::CollectError::Message{std::move(broken->message)}};
            (void)sender.send(WorkerMessage{WorkerMessage::ServedBroken{std::move(error)}});
          }
          if (auto* read = std::get_if<ServedRead>(&control))
            (void)sender.send(
                WorkerMessage{WorkerMessage::ServedRead{std::move(read->module_path), std::move(read->environ)}});
          if (auto* limit = std::get_if<TimeLimit>(&control))
            silence_secs = worker_session::watchdog_secs(whole_secs(limit->seconds));
        }
        if (!dispatched.trace) deadline = worker_session::deadline_after_secs(silence_secs);
        continue;
      }

      auto result = worker_result::read_wire_result(line);
      if (result) {
        take_result(std::move(*result));
        continue;
      }
      const std::string& error = result.error().message;
      if (!json::is_json(line)) {
        if (auto module_path = worker_result::unreadable_announcement(line)) {
          // The tests the worker's import of a served file holds cannot be learnt: the run stops
          // on an error that names the file, as it does for a file that no longer imports, rather
          // than wait for tests the worker will not run.
          QLOG(Warn, kLogTarget, "unreadable served_changed line on worker stdout",
               {log::field("module", *module_path), log::field("output", logged_prefix(line))});
          settle_module(*module_path);
          std::string message = fmt::format(
              "its import holds other tests than the module cache gave, and the worker's list of them cannot be "
              "read: its line is no JSON (cut at the {} bytes a worker's line may hold, or spoilt by other bytes)",
              worker_protocol::kMaxLineBytes);
          (void)sender.send(WorkerMessage{WorkerMessage::ServedBroken{
              types::CollectError{types::CollectError::File{std::move(*module_path), std::move(message)}}}});
          deadline = worker_session::deadline_after_secs(silence_secs);
          continue;
        }
        // Bytes a test wrote on the worker's output without a line end come in front of the
        // worker's next line, most often the test's own result: the line is read from where
        // the worker's begins. Skipped whole, the result would be awaited until the watchdog.
        if (auto rest = worker_result::line_after_stray_bytes(line)) {
          QLOG(Warn, kLogTarget, "ignoring stray bytes before a line on worker stdout",
               {log::field("output", logged_prefix(line.substr(0, line.size() - rest->size())))});
          line = *rest;
          again = true;
          continue;
        }
        if (worker_result::holds_result_start(line)) {
          // A result that other bytes made unreadable: the worker answers in task order, so it
          // was the first awaited test's, which gets an error now rather than the watchdog's.
          auto first = std::find(drained.answered.begin(), drained.answered.end(), false);
          if (first != drained.answered.end()) {
            const types::TestItem& test = *tests[static_cast<std::size_t>(first - drained.answered.begin())];
            silence_secs = watchdog_secs;
            deadline = worker_session::deadline_after_secs(watchdog_secs);
            settle(types::ResolvedOutcome{
                test.node_id,
                types::TestOutcome::error_message(fmt::format("{}: {}", kUnreadableResult, logged_prefix(line))), 0.0});
            continue;
          }
        }
        QLOG(Warn, kLogTarget, "ignoring non-protocol line on worker stdout",
             {log::field("error", error), log::field("output", logged_prefix(line))});
        continue;
      }
      deadline = worker_session::deadline_after_secs(silence_secs);
      if (auto minimal = worker_result::read_minimal(line)) {
        QLOG(Warn, kLogTarget, "Unknown outcome from worker — treating as error",
             {log::field("error", error), log::field("node_id", logged_prefix(minimal->node_id))});
        settle(types::ResolvedOutcome{types::NodeId(minimal->node_id),
                                      types::TestOutcome::error_message(fmt::format("Unknown wire result: {}", error)),
                                      minimal->duration_ms});
      } else {
        // It names no test, so no test can take it as its outcome.
        QLOG(Warn, kLogTarget, "bad worker output",
             {log::field("error", error), log::field("output", logged_prefix(line))});
      }
    }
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
                  types::DiagnosticEntry::from_wire("warning", "process-lifetime teardown", std::move(message), "", 0));
}

namespace {

worker_session::OutputDrain::GroupEnd settle_drain_outcome(const Drained& drained, const DrainGroup& group);

// The test the worker was in when its group ended early: the first that has not answered.
std::string running_test(const Drained& drained, const DrainGroup& group) {
  for (std::size_t i = 0; i < group.tests.size(); ++i)
    if (i >= drained.answered.size() || !drained.answered[i]) return std::string(group.tests[i]->node_id.view());
  return {};
}

}  // namespace

worker_session::OutputDrain::GroupEnd handle_drain_outcome(const Drained& drained, const DrainGroup& group) {
  worker_session::OutputDrain::GroupEnd end = settle_drain_outcome(drained, group);
  if (drained.outcome != DrainOutcome::Completed) end.running = running_test(drained, group);
  return end;
}

namespace {

worker_session::OutputDrain::GroupEnd settle_drain_outcome(const Drained& drained, const DrainGroup& group) {
  using GroupEnd = worker_session::OutputDrain::GroupEnd;
  if (drained.outcome == DrainOutcome::Completed) return GroupEnd{};
  // As in a serial run: the tests that did not complete get no outcome. The worker tore its
  // fixtures down before it said so, and ends by itself.
  if (drained.outcome == DrainOutcome::Interrupted || drained.outcome == DrainOutcome::FailureLimit)
    return GroupEnd{false};
  if (drained.outcome == DrainOutcome::Lost && !group.child.ends_within(kEndAfterOutputGrace)) {
    // Its output ended, yet it lives: a test closed the worker's pipes (daemon-style code closes
    // every descriptor above 2). That test's verdict cannot reach the run; the tests after it
    // run on a fresh worker rather than being called crashed.
    (void)group.child.kill();
    warn_skipped_process_teardowns(group, "killed after its pipes to the run were closed");
    GroupEnd end{false};
    end.lost = true;
    bool first = true;
    for (std::size_t i = 0; i < group.tests.size(); ++i) {
      if (i < drained.answered.size() && drained.answered[i]) continue;
      if (first) {
        send_result(group.sender,
                    types::ResolvedOutcome{group.tests[i]->node_id,
                                           types::TestOutcome::error_message(std::string(kPipesClosed)), 0.0},
                    group.worker_id, false);
        first = false;
        continue;
      }
      end.again.push_back(group.tests[i]);
    }
    return end;
  }
  bool unresponsive = drained.outcome == DrainOutcome::Unresponsive;
  const std::uint64_t silence_secs = drained.watchdog_secs.value_or(group.watchdog_secs);
  if (unresponsive && !drained.teardown.empty()) {
    // A teardown that hangs ends the run, as it does serially: the tests the worker has not
    // started never ran, so they get no outcome.
    QLOG(Error, kLogTarget, "worker fixture teardown outlasted the watchdog; killing",
         {log::field("scope", drained.teardown), log::field("watchdog_secs", silence_secs)});
    (void)group.child.kill();
    (void)group.sender.send(WorkerMessage{WorkerMessage::TeardownOverrun{drained.teardown}});
    return GroupEnd{false};
  }
  if (unresponsive) {
    QLOG(Error, kLogTarget, "worker subprocess unresponsive; killing",
         {log::field("module", group.first_module), log::field("watchdog_secs", silence_secs)});
    (void)group.child.kill();
  }
  warn_skipped_process_teardowns(group, unresponsive ? "killed as unresponsive" : "lost before it finished");
  auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(worker_session::saturating_duration(silence_secs));
  GroupEnd end{false};
  end.lost = true;
  end.unreached = worker_session::OutputDrain::Unreached{types::TestOutcome::crashed_sentinel(), 0.0};
  if (unresponsive)
    std::tie(end.unreached->outcome, end.unreached->duration) = types::TestOutcome::timed_out_sentinel(limit);
  for (std::size_t i = 0; i < group.tests.size(); ++i) {
    if (i < drained.answered.size() && drained.answered[i]) continue;
    send_result(group.sender,
                types::ResolvedOutcome{group.tests[i]->node_id, end.unreached->outcome, end.unreached->duration},
                group.worker_id, false);
  }
  return end;
}

}  // namespace

bool drain_until_eof(channel::Receiver<std::string>& lines, std::uint64_t watchdog_secs, const MessageSender& sender,
                     std::size_t worker_id, const std::function<bool()>& ended) {
  auto deadline = worker_session::deadline_after_secs(watchdog_secs);
  std::size_t handled = 0;
  std::string teardown;
  // Once the worker has ended with all its output read, the lines queued are the last.
  bool last = false;
  for (;;) {
    const auto now = Clock::now();
    auto until = last ? now : ended ? std::min(deadline, now + kTailLook) : deadline;
    auto next = now >= deadline && !last ? Result<std::string, channel::RecvError>(fail(channel::RecvError::Timeout))
                                         : lines.receive_until(until);
    if (!next) {
      if (next.error() == channel::RecvError::Disconnected || last) {
        // Its output ended inside a teardown, which says when it ends: the worker was killed there,
        // or ended itself. Those teardowns never finished, and nothing else tells the user.
        if (!teardown.empty())
          send_diagnostic(sender, types::DiagnosticEntry::from_wire(
                                      "warning", "fixture teardown",
                                      fmt::format("worker {} ended during {}, before the fixture teardowns there "
                                                  "finished. Anything they release outside the process, such as a "
                                                  "temp directory, a database or a lock, may still be held.",
                                                  worker_id, teardown),
                                      "", 0));
        return true;
      }
      if (Clock::now() < deadline) {
        last = ended && ended();
        continue;
      }
      QLOG(Warn, kLogTarget, "worker did not close stdout within the watchdog; abandoning its remaining output",
           {log::field("worker_id", worker_id)});
      if (!teardown.empty()) (void)sender.send(WorkerMessage{WorkerMessage::TeardownOverrun{std::move(teardown)}});
      return false;
    }
    std::string_view line = util::trim(*next);
    if (line.empty()) continue;
    if (handled >= kTailCap) {
      QLOG(Warn, kLogTarget, "worker emitted more than the tail cap after its final task group; abandoning the rest",
           {log::field("worker_id", worker_id), log::field("max", kTailCap)});
      return false;
    }
    deadline = worker_session::deadline_after_secs(watchdog_secs);
    if (!json::is_json(line)) {
      if (auto rest = worker_result::line_after_stray_bytes(line)) line = *rest;  // as in a group
    }
    Dispatched dispatched = dispatch_non_result(line, sender);
    if (!dispatched.consumed) {
      QLOG(Warn, kLogTarget, "unexpected result after the final task group — skipping");
    } else if (dispatched.control) {
      using namespace worker_result::control;
      auto& control = *dispatched.control;
      if (std::holds_alternative<Interrupted>(control)) (void)sender.send(WorkerMessage{WorkerMessage::Interrupted{}});
      if (auto* begun = std::get_if<TeardownBegun>(&control)) teardown = std::move(begun->scope);
      if (std::holds_alternative<TeardownEnded>(control)) teardown.clear();
      if (auto* left = std::get_if<Leftovers>(&control))
        (void)sender.send(WorkerMessage{WorkerMessage::Leftovers{std::move(left->threads), std::move(left->children)}});
      if (auto* timings = std::get_if<FixtureTimings>(&control))
        (void)sender.send(WorkerMessage{WorkerMessage::FixtureTimings{std::move(timings->fixtures)}});
    }
    ++handled;
  }
}

std::optional<types::TestOutcome> handle_worker_result(types::ResolvedOutcome resolved, const TestsById& tests,
                                                       reporter::Reporter& reporter,
                                                       std::vector<types::TestTiming>& timings,
                                                       const parallel_context::ParallelContext* context) {
  auto found = tests.find(resolved.node_id.view());
  if (found == tests.end()) {
    QLOG(Warn, kLogTarget, "worker sent unknown node_id — skipping result",
         {log::field("node_id", logged_prefix(resolved.node_id.view()))});
    return std::nullopt;
  }
  const types::TestItem& test = *found->second;
  reporter.test_started(test);
  reporter.test_completed(test, resolved.outcome, context, resolved.duration);
  timings.push_back(types::timing_of(std::move(resolved.node_id), resolved.duration, resolved.outcome));
  return std::move(resolved.outcome);
}

namespace {

class PhaseDrain final : public worker_session::OutputDrain {
 public:
  GroupEnd drain_group(channel::Receiver<std::string>& lines, const std::vector<types::TestItemPtr>& tests,
                       std::string_view first_module, const std::vector<std::string>& process_lifetime_names,
                       std::size_t worker_id, process::Child& child, const MessageSender& sender,
                       std::uint64_t watchdog_secs) const override {
    Drained drained = drain_worker_results(lines, tests, watchdog_secs, sender, worker_id);
    DrainGroup settled{tests, first_module, process_lifetime_names, worker_id, child, sender, watchdog_secs};
    GroupEnd end = handle_drain_outcome(drained, settled);
    // The worker has the replaced files imported: it runs what the run selects of them next, or a
    // fresh worker does, when it was lost. Not once the run stops.
    if (end.go_on || end.lost) end.replaced = std::move(drained.replaced);
    return end;
  }
  bool drain_tail(channel::Receiver<std::string>& lines, std::uint64_t watchdog_secs, const MessageSender& sender,
                  std::size_t worker_id, const std::function<bool()>& ended) const override {
    return drain_until_eof(lines, watchdog_secs, sender, worker_id, ended);
  }
};

}  // namespace

std::shared_ptr<const worker_session::OutputDrain> worker_output_drain() {
  static const std::shared_ptr<const worker_session::OutputDrain> drain = std::make_shared<const PhaseDrain>();
  return drain;
}

}  // namespace quorvel::parallel::drain
