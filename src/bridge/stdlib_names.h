#pragma once
// Reads the host interpreter's list of standard-library modules into STDLIB_NAMES.

#include "prescan/stdlib_names.h"

namespace quorvel::bridge {

/// Fills STDLIB_NAMES from sys.stdlib_module_names once (empty, with a warning, when that
/// fails) and returns it. Interpreter thread only, before the data-parallel pool first runs.
const prescan::StdlibNames& init_stdlib_names();

}  // namespace quorvel::bridge
