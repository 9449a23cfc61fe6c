#pragma once
// The test files whose import replaced quorvel's public names, as runs found them.

#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::cache {

/// The file beside `timings.json` that names them.
std::filesystem::path name_replacers_path(const std::filesystem::path& root);

/// The test files that runs under `root` found replacing quorvel's public names by their import
/// (a helper one imports rewrites a mark, say), as their paths were collected. A file that does
/// changes what the files imported after it make, in a run that imports them all in order; a run
/// that leaves it out, or imports it elsewhere, cannot tell. Nothing when there is no such file or
/// it cannot be read: the file only ever makes a run take the longer road.
std::vector<std::string> read_name_replacers(const std::filesystem::path& root);

/// Makes the record hold `files` where this run knew it to hold `read` (what it read or last
/// wrote): under the lock of the cache directory that the timing cache's saves take, the record
/// is read again and only this run's changes (the files added to `read`, those taken out of it)
/// are made on it, so that another run's record written meanwhile keeps its own. The record is
/// removed when it names no file. False when it cannot be written.
bool write_name_replacers(const std::filesystem::path& root, const std::vector<std::string>& read,
                          const std::vector<std::string>& files);

}  // namespace quorvel::cache
