#pragma once
// The lock every writer of the cache directory's files holds while it reads a file again and
// replaces it, so that two runs never both work from the same file and one's change is not lost
// under the other's.

#include <filesystem>

#include "process/fd.h"

namespace quorvel::cache {

/// An exclusive lock of the directory `dir`, held for the object's lifetime. The lock is the
/// directory's own (flock), so no file is added beside the cache, and the system drops it when
/// its holder dies, even by SIGKILL. A holder that never lets go (stopped, say) is waited for a
/// few seconds, then the writer goes ahead without it, at once when the run was interrupted; a
/// file system without such locks is written without one too.
class CacheDirLock {
 public:
  explicit CacheDirLock(const std::filesystem::path& dir);
  CacheDirLock(const CacheDirLock&) = delete;
  CacheDirLock& operator=(const CacheDirLock&) = delete;

 private:
  // Closing it lets the lock go.
  process::UniqueFd fd_;
};

}  // namespace quorvel::cache
