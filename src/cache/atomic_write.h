#pragma once
// Replacing a file so that a crash or a concurrent writer never leaves a partial one behind.

#include <filesystem>
#include <string_view>

namespace quorvel::cache {

/// Writes `bytes` to a new temporary file beside `path`, flushes it to disk and renames it over
/// `path`. False on any failure, with `path` untouched and no temporary file left behind. A
/// completed write also removes temporary files of earlier writes to `path` that are over a
/// minute old (left by a process killed before its rename).
bool write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quorvel::cache
