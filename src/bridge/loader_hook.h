#pragma once
// Hands the loader of the Python half a text rewrite of asserts made by the core. The loader is
// given the function as a module attribute, not through the extension module, whose four
// functions are its whole surface; a loader that was not given one rewrites through the tree.

#include <optional>
#include <string_view>

#include "bridge/py_object.h"
#include "types/source_rewrite.h"

namespace quorvel::bridge {

/// The rewritten text of a module's source (asserts rewritten only when `rewrite`), or nothing
/// when the module needs the tree rewrite.
using SourceRewriter = std::optional<types::SourceRewrite> (*)(std::string_view source, bool rewrite);

/// Sets `rewrite_source(source, rewrite)` on `quorvel._bridge._loader` (once per process),
/// calling `rewriter`. The function returns None when the module needs the tree rewrite, else a
/// tuple of the text to compile (None when it is the source unchanged), the bare-assert lines by
/// outermost function and the `def` lines.
PyResult<Ok> install_source_rewriter(SourceRewriter rewriter);

/// Sets `exact` on `quorvel._bridge._roads`: the Python half of this process takes no fast road
/// (no compiled code kept, no plain road of the executor).
PyResult<Ok> take_exact_roads();

}  // namespace quorvel::bridge
