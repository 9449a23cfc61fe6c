#pragma once
// Value enumerations that exist on the command line only.

#include <array>

#include "config/enums.h"

namespace quorvel::config::cli {

enum class CovReportFormat { Term, Html, Xml, Json, None };

}  // namespace quorvel::config::cli

namespace quorvel::config {

template <>
struct EnumWords<cli::CovReportFormat> {
  static constexpr std::array<EnumWord, 5> words{{
      {"term", "Print coverage table to terminal"},
      {"html", "Generate HTML report (htmlcov/)"},
      {"xml", "Generate Cobertura XML (coverage.xml)"},
      {"json", "Generate JSON report (coverage.json)"},
      {"none", "No report output (just collect .coverage data)"},
  }};
};

}  // namespace quorvel::config
