#pragma once
// The bridge's calls that take the Python session object itself. The pipeline reaches them
// through the FixtureSession overloads of collect.h, execute.h and watchdog.h; the bridge's
// own tests call them with any object (None for no session).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/collect.h"
#include "bridge/execute.h"
#include "bridge/py.h"
#include "bridge/violation.h"
#include "types/item.h"
#include "worker_result/convert.h"

namespace quorvel::bridge {

// Each of these is the FixtureSession call of the same name (its header says what it does),
// taking the session's Python object instead.

Result<ModuleCollection, types::CollectError> collect_module_with_session_obj(const std::string& module_path,
                                                                              py::handle session_object,
                                                                              bool collect_violations);

std::optional<types::TestOutcome> run_test_with_session_obj(const types::TestItem& item, py::handle session_object,
                                                            std::optional<std::int64_t> timeout_secs,
                                                            const ExecSettings& settings);

std::optional<double> effective_timeout_secs(py::handle session_object, const types::TestItem& item,
                                             std::optional<std::int64_t> core_limit);

/// Reads a sequence of violation objects (node_id, kind, detail).
std::vector<RawViolation> read_violations(py::handle seq);

}  // namespace quorvel::bridge
