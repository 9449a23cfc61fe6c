/*
 * Builds a DiagnosticEntry from loosely typed wire fields: the severity text maps to the enum, and
 * an empty detail or a zero line becomes an absent optional.
 */
#include "types/run_records.h"

namespace quorvel::types {

DiagnosticEntry DiagnosticEntry::from_wire(std::string_view severity, std::string_view source, std::string message,
                                           std::string detail, std::uint32_t line) {
  DiagnosticEntry e;
  e.severity = severity == "error"     ? DiagnosticSeverity::Error
               : severity == "warning" ? DiagnosticSeverity::Warning
                                       : DiagnosticSeverity::Notice;
  e.source = SharedText(source);
  e.message = std::move(message);
  if (!detail.empty()) e.detail = std::move(detail);
  if (line != 0) e.line = line;
  return e;
}

}  // namespace quorvel::types
