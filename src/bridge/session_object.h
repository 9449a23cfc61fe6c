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

/// Calls importer.collect_module(module_path, session, collect_violations=...) and converts its
/// records into shared test items; every failure is one CollectError for the module.
Result<ModuleCollection, types::CollectError> collect_module_with_session_obj(const std::string& module_path,
                                                                             py::handle session_object,
                                                                             bool collect_violations);

/// Calls executor.run_test for one test; every Python failure becomes an error outcome
/// "{node id} — {error}", except a KeyboardInterrupt, which gives none (the run stops).
std::optional<types::TestOutcome> run_test_with_session_obj(const types::TestItem& item,
                                                            py::handle session_object,
                                                            std::optional<std::int64_t> time_limit,
                                                            const ExecSettings& settings);

/// Reads an outcome object by its `status` into the raw outcome the worker road uses too.
PyResult<worker_result::RawOutcome> extract_outcome(py::handle outcome);

/// The limit a test really runs with in the host: a `timeout` marker's seconds replace the
/// core's limit (an invalid marker means none). Reads the marker through the session object;
/// when that fails, the core's limit stands.
std::optional<double> effective_time_limit(py::handle session_object, const types::TestItem& item,
                                           std::optional<std::int64_t> core_limit);

/// Reads a sequence of violation objects (node_id, kind, detail).
std::vector<RawViolation> read_violations(py::handle seq);

}  // namespace quorvel::bridge
