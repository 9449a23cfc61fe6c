#pragma once
// A process that ends as soon as its parent does.

namespace quorvel::process {

/// Starts a thread that ends this process, with every process it started (kill_own_tree), as
/// soon as its parent ends; ends it at once should the parent be gone already. The thread
/// waits on a pidfd of the parent and takes no lock of any kind, the interpreter's included:
/// a run killed by SIGKILL closes no pipe that a worker busy in C code would notice, and a
/// watch that needs the interpreter would wait for that code to end. False where the kernel
/// has no pidfd, and nothing watches.
bool end_with_parent();

}  // namespace quorvel::process
