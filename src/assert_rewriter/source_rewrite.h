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

namespace quorvel::assert_rewriter {

struct SourceRewrite {
  /// The text to compile; empty when it is the source unchanged.
  std::string text;
  bool changed = false;
  /// Outermost function name to the ascending lines of its asserts without a message.
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> bare_lines;
  /// `def` line of each top-level function and of each method of a top-level class
  /// ("Class::method"), in source order (a later definition of a name wins).
  std::vector<std::pair<std::string, std::int64_t>> def_lines;
};

/// The rewritten text (asserts rewritten only when `rewrite`), or nothing when the module
/// needs the tree rewrite. `source` is the decoded module text as UTF-8, lines ending in '\n'.
std::optional<SourceRewrite> rewrite_source(std::string_view source, bool rewrite);

}  // namespace quorvel::assert_rewriter
