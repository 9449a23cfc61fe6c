#pragma once
// The few facts of the host interpreter that the command line and the invocation set-up need.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "bridge/py_object.h"

namespace quorvel::bridge {

/// Flushes Python's sys.stdout and sys.stderr; errors are cleared, never raised.
void flush_python_std_streams();

/// `sys.executable` as text; a missing or non-str value is the Python error.
PyResult<std::string> python_executable();

/// The entry this interpreter put first on `sys.path` as it started (its script's directory, or
/// the working directory for `-m` and `-c`), read as `sys.path[0]`; none when it puts none
/// (`-P`, `-I`, PYTHONSAFEPATH) or that entry is no text. Errors are cleared.
std::optional<std::string> first_path_entry();

/// The interpreter's version as "major.minor.micro".
std::string python_version();

/// The spare interpreter the console entry point forked (its pid and the descriptor of this
/// process's end of their socket), taken from `quorvel._bridge._spare`, which then no longer
/// offers it; none when no spare was forked. Never raises.
std::optional<std::pair<int, int>> take_offered_spare();

/// Sets a RuntimeError with the message as the pending Python exception.
void raise_runtime_error(const std::string& message);

/// Drops the pending Python exception, if any.
void clear_python_error();

/// Runs `f` with the interpreter lock released, taking it back afterwards, so that other
/// threads may call into Python meanwhile. `f` must not touch Python.
void run_without_gil(const std::function<void()>& f);

}  // namespace quorvel::bridge
