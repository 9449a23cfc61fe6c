#pragma once
// Children that must not outlive this process when SIGTERM or SIGHUP ends it: the signal's
// handler kills (or closes the input of) and reaps them, then ends the process by the same
// signal. Those that lead process groups of their own (workers) are out of reach of the
// terminal's keys: Ctrl+Z stops them with this process, and Ctrl+C reaches them through
// signal_child_groups.

#include <sys/types.h>

namespace quorvel::process {

/// Lists `pid` among the children that SIGTERM or SIGHUP kills (SIGKILL) and reaps before
/// this process ends by that signal. The first call installs the handler for each of the two
/// signals whose disposition is the default, and one for SIGTSTP that stops the listed
/// children's own groups with this process and continues them with it; a signal that is
/// ignored (nohup) or handled by the program stays as it is. False when the list is full: the
/// child is then not covered. With `input` (our end of its standard input), the child is not
/// killed but ended by closing that, once the others are killed, and killed only when it has
/// not ended two seconds later: for a child that must reap its own children before it ends.
bool end_with_this_process(pid_t pid, int input = -1);

/// From a signal handler: ends this process by `signo` with the signal's own status (the
/// default disposition is put back and the signal raised; it arrives once the handler returns
/// and unblocks it). Async-signal-safe.
void die_by_signal(int signo);

/// Sends `signo` to the process group of every listed child that leads one of its own, as the
/// terminal sends a key's signal to every process of its job; SIGINT once only to each; nothing
/// in a process forked from this one. Async-signal-safe.
void signal_child_groups(int signo);

/// From now on a child listed hears no SIGINT that signal_child_groups passed on before; until
/// then one listed after it hears it as it is listed (the run has not stopped at that key yet).
void forget_child_group_interrupts();

/// Whether signal_child_groups has passed a SIGINT on to the group that listed child `pid` leads.
bool child_group_interrupted(pid_t pid);

/// Takes `pid` off the list. Call once the child has exited and before it is reaped, so the
/// handler never signals a pid that the system may have given to another process.
void release_from_this_process(pid_t pid);

}  // namespace quorvel::process
