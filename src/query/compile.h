#pragma once
// Turning a query expression's text into tokens and the tokens into an expression tree.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "query/ast.h"
#include "query/resource.h"
#include "util/result.h"

namespace quorvel::query {

/// How deep parentheses and negations may nest. Deeper input is refused so that parsing,
/// evaluating and freeing a tree never exhaust the stack. A chain of operators is not nesting:
/// every walk over the tree follows a chain in a loop, so its length is not limited.
inline constexpr std::size_t kMaxDepth = 1000;

/// The tokens of the expression text (none for an empty or all-blank text), or the first
/// lexical error.
Result<std::vector<Token>, DslError> lex(std::string_view text);

/// The expression the tokens spell, with every regular expression compiled, or the first error.
Result<Expr, DslError> parse(const std::vector<Token>& tokens);

/// The expression the text spells, ready to evaluate, or the first error of lexing, parsing
/// or, when `kind` is given, of a predicate that resource does not take. Without a kind the
/// predicates are left unchecked: a field the entries lack simply never matches.
Result<Expr, DslError> compile(std::string_view text, std::optional<ResourceKind> kind);

}  // namespace quorvel::query
