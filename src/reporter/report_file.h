#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "types/exit.h"
#include "util/result.h"

namespace quorvel::reporter {

/// Writes the bytes to `path`, creating or truncating it; the error is the system's text.
Result<Ok> write_report_file(const std::filesystem::path& path, std::string_view bytes);

/// Writes a finished report of the given kind ("JSON report", "JUnit XML"); when that fails it
/// says so on standard error and gives the usage code, else no opinion on the exit.
types::ExitCode save_report(const std::filesystem::path& path, std::string_view doc, std::string_view kind);

}  // namespace quorvel::reporter
