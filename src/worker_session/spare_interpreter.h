#pragma once
// The spare interpreter: forked from this process at its start, before the core loaded (see
// quorvel/_bridge/_spare.py), and idle on a socket until the run asks it to become the
// starter of its forked workers or lets it go. Asked, it is a starter some 20 ms sooner than
// one started then: it is an interpreter already.

#include <sys/types.h>

#include <optional>
#include <span>

#include "process/inherited_state.h"
#include "process/process.h"

namespace quorvel::worker_session {

/// Takes the spare this process forked (its pid and this process's end of their socket) for
/// the run to use or let go. A spare offered before is let go first.
void offer_spare_interpreter(pid_t pid, int socket);

/// Kills the spare, if one is on offer, and reaps it. Called once the run knows it starts no
/// workers, so that its tests never see it among this process's children, and when it ends.
void dismiss_spare_interpreter();

/// Hands the spare the starter's two ends (`input` read, `output` write) and each worker's
/// pipe ends in `worker_fds` (as passed to a started starter), with the environment and
/// working directory it must have: `pinned`'s, else this process's now. The handle has `stdin_pipe` and `stdout_pipe`
/// as a started starter's would; none when there is no spare or it cannot be reached (it is let go). A spare that
/// declines ends without naming a worker.
std::optional<process::Child> start_on_spare_interpreter(std::size_t count, std::span<const int> worker_fds,
                                                         const process::InheritedState* pinned);

}  // namespace quorvel::worker_session
