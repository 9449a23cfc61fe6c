#pragma once
// Hands the loader of the Python half the core's text rewrite of asserts, through the bridge.

#include "bridge/py_object.h"

namespace quorvel::assert_rewriter {

/// Called before a fixture session is created, so conftest files compile through it too.
/// Sets `rewrite_source(source, rewrite)` on `quorvel._bridge._loader` (once per process).
/// The function returns None when the module needs the tree rewrite, else a tuple of the text
/// to compile (None when it is the source unchanged), the bare-assert lines by outermost
/// function and the `def` lines.
bridge::PyResult<Ok> install_source_rewriter();

}  // namespace quorvel::assert_rewriter
