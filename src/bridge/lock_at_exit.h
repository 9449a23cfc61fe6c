#pragma once
// Python code run at the very end of a process whose interpreter thread is stuck, from a thread
// that does not hold the interpreter lock.

#include <chrono>
#include <functional>

namespace quorvel::bridge {

/// Runs `fn` on a thread of its own that holds the interpreter lock, and waits for it to end.
/// False, with `fn` never run, when the lock is not had within `wait`: the code still running
/// holds it. The lock is kept afterwards, so that the stuck code does not run on while the
/// process ends; meant only for its last steps.
bool run_holding_interpreter_lock(std::chrono::milliseconds wait, std::function<void()> fn);

/// Whether this thread holds the interpreter lock.
bool holds_interpreter_lock();

}  // namespace quorvel::bridge
