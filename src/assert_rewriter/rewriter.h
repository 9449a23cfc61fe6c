#pragma once
// Rewrites the asserts of a Python module, through the host interpreter's own `ast` module,
// into checks that raise the assert's error with the evaluated operands; and lists, per
// outermost function, the lines of asserts that carry no message.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bridge/py_object.h"

namespace quorvel::assert_rewriter {

/// The walk state of one call.
struct BareAssertCtx {
  /// Names of the function definitions around the statement being visited, outermost first.
  std::vector<std::string> function_stack;
  /// Outermost function name to the lines of its asserts without a message, in visit order.
  std::unordered_map<std::string, std::vector<std::int64_t>> bare_lines;
  /// Whether a rewritten assert lacked an end position, so that made nodes lack one too.
  bool unpositioned = false;

  /// A dict of name to the ascending list of lines.
  bridge::PyResult<bridge::capi::PyRef> into_py_dict();
};

struct Rewritten {
  bridge::capi::PyRef tree;
  bridge::capi::PyRef bare_lines;
};

/// Parses the source under the file name and rewrites its asserts; the first Python error wins.
bridge::PyResult<Rewritten> rewrite_asserts(std::string_view source, std::string_view filename);

/// The operator text of a comparison operator class name, or empty when it has none.
std::string_view op_str(std::string_view operator_class);

}  // namespace quorvel::assert_rewriter
