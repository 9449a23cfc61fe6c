#pragma once
// The tokenizer of Python source: a cursor over bytes with an indentation stack and a
// bracket stack, producing NEWLINE/INDENT/DEDENT the way the host interpreter does.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "python_ast/token.h"

namespace quorvel::python_ast {

struct LexError {
  uint32_t offset = 0;
  std::string message;
};

struct LexOptions {
  /// Also emit Comment and Nl tokens (for highlighting); the parser never asks for them.
  bool keep_comments = false;
};

/// Tokenizes `source` from byte `start` (3 behind a UTF-8 BOM) into `out`. The source must be
/// valid UTF-8 without NUL bytes. Returns false, with `error` filled, on a lexical error; `out`
/// then holds the tokens read before it (enough to highlight the text up to the error).
bool tokenize(std::string_view source, uint32_t start, std::vector<Token>& out, LexError& error,
              LexOptions options = {});

/// True when `name` (UTF-8) is a valid identifier after normalisation; `normalized` receives
/// its NFKC form when that differs from the input.
bool check_identifier(std::string_view name, std::string& normalized);

/// The keyword kind of an identifier, or Tok::Name.
Tok keyword_kind(std::string_view word);

}  // namespace quorvel::python_ast
