#pragma once
// The assert rewrite done on the source text, for the interpreter to compile directly: building
// and compiling a syntax tree costs several times a plain compile, and most asserts have a shape
// whose rewrite is a one-line change. Each assert that starts and ends its own physical line
// becomes one `if` statement on that same line, so every line number stays as it was; whatever
// this cannot vouch for (an assert sharing its line, spanning lines, holding a lambda) sends the
// whole module back to the tree rewrite.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/source_rewrite.h"

namespace quorvel::assert_rewriter {

using types::SourceRewrite;

/// The rewritten text (asserts rewritten only when `rewrite`), or nothing when the module
/// needs the tree rewrite. `source` is the decoded module text as UTF-8, lines ending in '\n'.
std::optional<SourceRewrite> rewrite_source(std::string_view source, bool rewrite);

}  // namespace quorvel::assert_rewriter
