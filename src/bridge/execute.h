#pragma once
// Running one test in the host interpreter through the Python executor.

#include <cstdint>
#include <optional>
#include <string>

#include "bridge/session.h"
#include "types/item.h"
#include "types/outcome.h"
#include "worker_result/convert.h"

namespace quorvel::bridge {

/// What the run pipeline passes with every in-process test.
struct ExecSettings {
  /// "post-mortem" or "always" under `debug`; none otherwise.
  std::optional<std::string> debug_mode;
  /// "cleanup", "failed" or "always".
  std::string keep_tmp = "cleanup";
  bool show_locals = false;
  bool show_internals = false;
};

/// Calls executor.run_test for one test; every Python failure becomes an error outcome
/// "{node id} — {error}", except a KeyboardInterrupt, which gives none (the run stops).
std::optional<types::TestOutcome> run_test_with_session_obj(const types::TestItem& item, const FixtureSession& session,
                                                            std::optional<std::int64_t> time_limit,
                                                            const ExecSettings& settings);

}  // namespace quorvel::bridge
