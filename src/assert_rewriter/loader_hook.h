#pragma once
// Readies the loader of the Python half, through the bridge: the core's text rewrite of asserts,
// or the exact road under the test suite's switch.

#include "bridge/py_object.h"

namespace quorvel::assert_rewriter {

/// Called before a fixture session is created, so conftest files compile through it too.
/// Sets `rewrite_source(source, rewrite)` on `quorvel._bridge._loader` (once per process).
/// The function returns None when the module needs the tree rewrite, else a tuple of the text
/// to compile (None when it is the source unchanged), the bare-assert lines by outermost
/// function and the `def` lines. Under the exact-roads switch (util/exact_roads.h) it sets no
/// rewrite: every module compiles through the tree, and the Python half takes no fast road.
bridge::PyResult<Ok> prepare_loader();

}  // namespace quorvel::assert_rewriter
