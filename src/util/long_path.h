#pragma once
// Files and directories at paths longer than the system's limit (PATH_MAX): a deep tree reached
// through relative paths holds them, and a call with the whole path fails for them.

#include <sys/stat.h>

#include <string>

namespace quorvel::util {

/// `open(path, flags)` for a path of any length: beyond the limit, the directories are opened
/// one stretch at a time, each relative to the one before. -1 with errno set on failure.
int open_any_length(const std::string& path, int flags);

/// `lstat` for a path of any length; -1 with errno set on failure.
int lstat_any_length(const std::string& path, struct stat& st);

/// `stat` (links followed) for a path of any length; -1 with errno set on failure.
int stat_any_length(const std::string& path, struct stat& st);

}  // namespace quorvel::util
