#pragma once
// What the core's text rewrite of asserts gives for one module: the assertion rewriter makes it,
// the bridge hands it to the Python half's loader.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::types {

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

}  // namespace quorvel::types
