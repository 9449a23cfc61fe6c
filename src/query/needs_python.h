#pragma once
// Whether answering a query takes the Python half (a running fixture session).

#include <optional>
#include <string_view>

#include "query/ast.h"
#include "query/resource.h"

namespace quorvel::query {

/// Fixtures and plugins always need Python; tests and marks only when the expression tests a
/// field that Python fills. An expression that does not lex or parse is assumed to need it.
bool needs_python(ResourceKind kind, std::optional<std::string_view> expression);

/// True when any predicate anywhere in the tree, negated or not, reads a field that Python
/// fills (uses, shared, autouse, protocol).
bool expr_needs_python(const Expr& expr);

}  // namespace quorvel::query
