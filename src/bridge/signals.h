#pragma once
// Letting the interpreter's signal handlers run during long waits on the interpreter thread.

namespace quorvel::bridge {

/// Runs pending Python signal handlers; true when one raised (Ctrl+C), whose exception is
/// dropped: the caller stops as interrupted. Call with the interpreter lock held.
bool signal_interrupted();

}  // namespace quorvel::bridge
