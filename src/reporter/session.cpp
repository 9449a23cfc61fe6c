/*
 * Records a failed teardown as a warning diagnostic in the session's run stats, among the
 * diagnostics the summary reads.
 */
#include "reporter/session.h"

namespace quorvel::reporter {

void ReporterSession::record_teardown_warning(std::string_view source, std::string_view message) {
  DiagnosticEntry e;
  e.severity = DiagnosticSeverity::Warning;
  e.source = types::SharedText(source);
  e.message = std::string(message);
  stats.diagnostics.push_back(std::move(e));
}

}  // namespace quorvel::reporter
