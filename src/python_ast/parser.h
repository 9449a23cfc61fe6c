#pragma once
// Parsing of a whole Python 3.11 module into the tree of ast.h.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "python_ast/arena.h"
#include "python_ast/ast.h"
#include "util/result.h"

namespace quorvel::python_ast {

struct SyntaxError {
  uint32_t offset = 0;
  std::string message;
};

/// A parsed module: its statements live in `arena`; names point into the source text the
/// module was parsed from, which the caller keeps alive.
struct Module {
  std::unique_ptr<Arena> arena;
  Span<Stmt*> body;
};

/// Parses the bytes of a module file. Fails on invalid UTF-8, NUL bytes, an unusable encoding
/// declaration, every syntax error the host interpreter's parser reports, and the errors its
/// compiler finds in what the parser accepts: a module that never imports is no module here.
Result<Module, SyntaxError> parse_module(std::string_view source);

/// The encoding a comment in the first two lines of `source` declares, or nothing: "utf-8" and
/// "iso-8859-1" for every spelling of those two, any other name as written.
std::optional<std::string> declared_encoding(std::string_view source);

}  // namespace quorvel::python_ast
