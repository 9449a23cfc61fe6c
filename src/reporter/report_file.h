#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quorvel::reporter {

/// Writes the bytes to `path`, creating or truncating it; the error is the system's text.
Result<Ok> write_report_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quorvel::reporter
