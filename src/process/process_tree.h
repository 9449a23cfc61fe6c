#pragma once
// Ending a child together with the processes it started.

#include <sys/types.h>

namespace quorvel::process {

/// Kills `pid` (SIGKILL) with every process it started that can still be found: each of its
/// descendants, stopped first so that none forks past the kill, also one that left for a
/// session of its own, and every member of its process group when it leads one (an orphan
/// whose parent is gone). The caller keeps `pid` unreaped meanwhile: its pid, and the group
/// it leads, name no other process. Async-signal-safe: the handler of SIGTERM and SIGHUP ends
/// the workers with it.
void kill_tree(pid_t pid);

/// Kills (SIGKILL) this process with every process it started that can still be found, as
/// kill_tree does a child: what it started first, then its process group when it leads one,
/// then itself. It stops nothing of its own, so any thread of it may call this; it returns
/// never.
[[noreturn]] void kill_own_tree();

}  // namespace quorvel::process
