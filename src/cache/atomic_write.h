#pragma once
// Replacing a file so that a crash or a concurrent writer never leaves a partial one behind.

#include <filesystem>
#include <span>
#include <string_view>

namespace quorvel::cache {

/// Writes `bytes` to a new temporary file beside `path`, flushes it to disk and renames it over
/// `path`. False on any failure, with `path` untouched, no temporary file left behind and
/// `errno` telling the cause. A completed write also removes temporary files of earlier writes
/// to `path` that are over a minute old (left by a process killed before its rename).
bool write_file_atomically(const std::filesystem::path& path, std::string_view bytes);
/// As above, the file's bytes given as parts in order (written with as few calls as the
/// system allows, without joining them first).
bool write_file_atomically(const std::filesystem::path& path, std::span<const std::string_view> parts);

}  // namespace quorvel::cache
