#pragma once
// Replacing a file so that a crash or a concurrent writer never leaves a partial one behind.

#include <cstddef>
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

/// Makes room for the next `write_file_atomically` of `path`, expected to write about `size`
/// bytes, on a thread of its own: an unnamed file beside `path`, filled with zeros, that the
/// write then overwrites and names. On a busy machine most of a large write's time goes into
/// the pages the system sets aside for new file data; made while the run goes on, that time
/// leaves the run's end. The write stops the filling where it has got to; a file system
/// without unnamed files, or any failure, leaves the write as it would be without. Nothing of it
/// outlives the process.
void prepare_atomic_write(const std::filesystem::path& path, std::size_t size);
/// Drops the room made by `prepare_atomic_write` that no write took (the run ended without
/// saving), once its thread has stopped.
void drop_prepared_writes();

}  // namespace quorvel::cache
