/*
 * Adapts each execution-interface call to the run's fixture session and keeps no state beyond the
 * session reference. Test runs, batches and timeout lookups go to bridge helpers. Scope ends turn
 * bridge results into ScopeResult values, and raw session diagnostics become reporter entries.
 */
#include "pipeline/execution/bridge_session.h"

#include "bridge/watchdog.h"

namespace quorvel::pipeline::execution {
namespace {

// A failed bridge result becomes a ScopeError carrying the error's display text and whether it was
// a keyboard interrupt, so callers can tell an interrupt from a failing teardown.
ScopeResult scope_result(bridge::PyResult<Ok> r) {
  if (!r) {
    return fail(ScopeError(r.error().display(), r.error().is_keyboard_interrupt()));
  }
  return Ok{};
}

}  // namespace

// Takes the raw diagnostics by value so each message and file string can be moved into its entry
// rather than copied; entries keep the input order.
std::vector<reporter::DiagnosticEntry> to_entries(std::vector<bridge::RawDiagnostic> raw) {
  std::vector<reporter::DiagnosticEntry> out;
  out.reserve(raw.size());
  // The loop variable is a non-const reference because its strings are moved out; `raw` is not
  // used afterwards.
  for (auto& d : raw)
    out.push_back(
        reporter::DiagnosticEntry::from_wire(d.severity, d.context, std::move(d.message), std::move(d.file), d.lineno));
  return out;
}

std::optional<types::TestOutcome> BridgeSession::run_test(const types::TestItem& item,
                                                          std::optional<std::int64_t> timeout_secs,
                                                          const bridge::ExecSettings& options) {
  return bridge::run_test_with_session_obj(item, session_, timeout_secs, options);
}

bridge::BatchEnd BridgeSession::run_batch(std::span<const types::TestItemPtr> items,
                                          std::optional<std::int64_t> timeout_secs, const bridge::ExecSettings& options,
                                          bridge::TestSink& sink) {
  return bridge::run_tests_with_session_obj(items, session_, timeout_secs, options, sink);
}

std::optional<double> BridgeSession::effective_timeout_secs(const types::TestItem& item,
                                                            std::optional<std::int64_t> timeout_secs) {
  return bridge::effective_timeout_secs(session_, item, timeout_secs);
}

// Only the truth value of the session's load result reaches the caller.
bool BridgeSession::load_module(std::string_view module_path) {
  return static_cast<bool>(session_.load_for_run(module_path));
}

// The diagnostics the session hands over are converted in order through to_entries.
std::vector<reporter::DiagnosticEntry> BridgeSession::drain_diagnostics() {
  return to_entries(bridge::drain_session_diagnostics(session_));
}

ScopeResult BridgeSession::end_module(const std::string& module_path) {
  return scope_result(session_.end_module(module_path));
}
ScopeResult BridgeSession::end_package(const std::string& package_dir) {
  return scope_result(session_.end_package(package_dir));
}
ScopeResult BridgeSession::end_task() { return scope_result(session_.end_task()); }
ScopeResult BridgeSession::end_process() { return scope_result(session_.end_process()); }

std::vector<std::vector<std::string>> BridgeSession::shared_fixture_groups() {
  return session_.shared_fixture_groups();
}
std::vector<std::string> BridgeSession::shared_fixture_names() { return session_.shared_fixture_names(); }
std::vector<std::string> BridgeSession::process_lifetime_fixture_names() {
  return session_.process_lifetime_fixture_names();
}

}  // namespace quorvel::pipeline::execution
