#pragma once
// What the module's functions call: thin wrappers over the rest of the core.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/exit.h"

typedef struct _object PyObject;

namespace quorvel::lib {

/// Runs a command line; nullopt means a Python exception is set.
std::optional<types::ExitCode> run_command(std::vector<std::string> args);

/// Owned references; `tree` is null when a Python exception is set.
struct RewriteResult {
  PyObject* tree = nullptr;
  PyObject* bare_lines = nullptr;
};

/// Rewrites the asserts of a module source.
RewriteResult rewrite_asserts(const std::string& source, const std::string& filename);

/// "skip", "xfail", "timeout", "inprocess".
std::vector<std::string_view> builtin_marker_names();

/// Makes a descriptor the Python half holds for the run (its own copy of standard error) one that
/// a child forked from this process lets go of, however it was forked: the interpreter's fork
/// hooks do not run for a fork through the C library (process/fd.h).
void parent_only(int fd);

/// Ends this process, with what it started, as soon as its parent ends, from a thread that needs
/// no interpreter lock (process/parent_watch.h). False where nothing can watch.
bool end_with_parent();

/// The `python_files` patterns of the configuration at `rootdir`, the defaults when it cannot be
/// read: the Python half takes a module imported by one of these names for a test module.
std::vector<std::string> python_files(const std::string& rootdir);

/// Logs one record of the Python half under target `_quorvel`.
void trace(std::string_view level, std::string_view module, std::string_view message);

/// Installs the process-wide log subscriber once.
void install_logging();

}  // namespace quorvel::lib
