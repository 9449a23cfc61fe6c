#pragma once
// Running one test again on a worker process of its own, so that a test that crashed or
// hung its worker cannot take the host interpreter down when it is retried.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parallel/payloads.h"
#include "parallel/phase.h"
#include "reporter/reporter.h"
#include "types/item.h"
#include "types/outcome.h"
#include "util/result.h"

namespace quorvel::parallel {

/// Runs `item` alone on a newly started worker (no failure limit) and returns its outcome,
/// unreported: a worker that crashes or stops answering gives the test the error or time-out
/// outcome of the parallel phase. The worker's diagnostics and teardown warnings go to
/// `reporter`. None when `interrupted` said true (the worker is then killed); an error only
/// when a thread cannot be started. The worker imports `import_first` before the test, as every
/// worker of the run did before its first (PhaseRequest::import_first).
Result<std::optional<types::TestOutcome>> run_on_fresh_worker(const types::TestItemPtr& item, PhaseSettings settings,
                                                              const WorkerPayloads& payloads,
                                                              std::vector<std::string> process_lifetime_names,
                                                              std::string_view python, reporter::Reporter& reporter,
                                                              const InterruptCheck& interrupted,
                                                              types::SharedText import_first);

}  // namespace quorvel::parallel
