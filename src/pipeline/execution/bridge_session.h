/*
 * Wraps a bridge::FixtureSession behind SessionOps, so execution code can run tests, end fixture
 * scopes and ask about shared fixtures without calling the bridge itself. Every override forwards
 * to the session.
 */
#pragma once
// The fixture session of the run behind the execution interface.

#include "bridge/session.h"
#include "pipeline/execution/ports.h"

namespace quorvel::pipeline::execution {

class BridgeSession final : public SessionOps {
 public:
  // Stores a reference only: the session is neither copied nor owned, and it must outlive this
  // object.
  explicit BridgeSession(bridge::FixtureSession& session) : session_(session) {}
  std::optional<types::TestOutcome> run_test(const types::TestItem& item, std::optional<std::int64_t> timeout_secs,
                                             const bridge::ExecSettings& options) override;
  bridge::BatchEnd run_batch(std::span<const types::TestItemPtr> items, std::optional<std::int64_t> timeout_secs,
                             const bridge::ExecSettings& options, bridge::TestSink& sink) override;
  std::optional<double> effective_timeout_secs(const types::TestItem& item,
                                               std::optional<std::int64_t> timeout_secs) override;
  bool load_module(std::string_view module_path) override;
  std::vector<reporter::DiagnosticEntry> drain_diagnostics() override;
  // Each end_* call finishes one fixture scope in the session and reports failure as a ScopeResult
  // instead of a bridge result.
  ScopeResult end_module(const std::string& module_path) override;
  ScopeResult end_package(const std::string& package_dir) override;
  ScopeResult end_task() override;
  ScopeResult end_process() override;
  std::vector<std::vector<std::string>> shared_fixture_groups() override;
  std::vector<std::string> shared_fixture_names() override;
  std::vector<std::string> process_lifetime_fixture_names() override;

 private:
  // A reference member: the adapter cannot be reseated to another session, and its copy assignment
  // is implicitly deleted.
  bridge::FixtureSession& session_;
};

/// Session diagnostics as summary entries.
std::vector<reporter::DiagnosticEntry> to_entries(std::vector<bridge::RawDiagnostic> raw);

}  // namespace quorvel::pipeline::execution
