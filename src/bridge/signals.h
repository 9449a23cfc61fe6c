#pragma once
// Lets long waits on the interpreter thread react to Ctrl+C: the interpreter only runs its
// signal handlers when asked, and a wait that holds the interpreter lock must ask.

namespace quorvel::bridge {

/// Runs pending Python signal handlers; true when one raised (Ctrl+C's KeyboardInterrupt),
/// after dropping that exception: the caller stops its work as an interrupted run.
bool interrupt_requested();

}  // namespace quorvel::bridge
