#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "types/exit.h"
#include "util/result.h"

namespace quorvel::reporter {

/// Replaces `path` with the bytes through a temporary file beside it, so that a failed write
/// leaves the previous file whole (a device or a pipe is written to directly); the error is the
/// system's text.
Result<Ok> write_report_file(const std::filesystem::path& path, std::string_view bytes);

/// Makes `path` ready to take a report before the run starts: creates the directories missing
/// above it, and fails with the system's text when it is a directory, when a file stands where a
/// directory must be, or when neither the file nor its directory may be written. A device or a
/// pipe is taken as it is.
Result<Ok> prepare_report_file(const std::filesystem::path& path);

/// Writes a finished report of the given kind ("JSON report", "JUnit XML"); when that fails it
/// says so on standard error and gives the usage code, else no opinion on the exit.
types::ExitCode save_report(const std::filesystem::path& path, std::string_view doc, std::string_view kind);

}  // namespace quorvel::reporter
