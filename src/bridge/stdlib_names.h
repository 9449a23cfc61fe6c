#pragma once
// Reads the host interpreter's list of standard-library modules into STDLIB_NAMES, and what else
// it finds outside the project.

#include "import_graph/reach.h"
#include "prescan/stdlib_names.h"

namespace quorvel::bridge {

/// Fills STDLIB_NAMES from sys.stdlib_module_names once (empty, with a warning, when that
/// fails) and returns it. Interpreter thread only, before the data-parallel pool first runs.
const prescan::StdlibNames& init_stdlib_names();

/// What the interpreter finds as it stands now: the directories of `sys.path`, and the standard
/// library and the modules imported already. Takes the interpreter lock itself.
import_graph::Interpreter interpreter_modules();

}  // namespace quorvel::bridge
