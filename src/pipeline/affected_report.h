#pragma once
// What `--affected` prints on standard error about its choice: the two lines of an empty
// selection, the summary line at detailed verbosity, and the five-stage report at full (after
// either of the other two).

#include <string>

#include "affected/affected.h"
#include "config/enums.h"

namespace quorvel::pipeline {

/// The report of a selection that kept no test file: two lines at every verbosity, followed by
/// the stage report at full.
std::string empty_selection_report(const affected::AffectedDiagnostics& diag, config::Verbosity verbosity);

/// The report of a selection that kept some test files: empty at normal verbosity, the summary
/// line at detailed, the summary line and the stage report at full.
std::string selection_report(const affected::AffectedDiagnostics& diag, config::Verbosity verbosity);

}  // namespace quorvel::pipeline
