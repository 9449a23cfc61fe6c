#pragma once
// The detail card of one entry: a title, the entry's main fields and, when the entry names a
// file that defines its function, that function's source.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "python_ast/ast.h"
#include "python_ast/module.h"
#include "query/entry.h"
#include "query/resource.h"

namespace quorvel::query {

/// The card as one text ending in a newline; never fails, every missing piece is left out.
/// `terminal_safe` replaces control characters in the data (name, values, source) so that
/// the card cannot drive the terminal it is shown on.
std::string format_detail(const QueryEntry& entry, ResourceKind kind, bool use_color, bool terminal_safe = false);

/// The 1-based first line (the def line, below its decorators) and the end line (the first
/// line not shown) of the function `name`: at the top level or in a class named Test...,
/// nested ones included. `source` is the text the statements were parsed from.
std::optional<std::pair<uint32_t, uint32_t>> find_function_lines(std::string_view source,
                                                                 python_ast::Span<python_ast::Stmt*> statements,
                                                                 std::string_view name,
                                                                 const python_ast::LineIndex& line_index);

/// The 1-based first line of the statement after `index` in the same body (its first
/// decorator's line when that is earlier), or none when `index` is the last.
std::optional<uint32_t> next_stmt_line(python_ast::Span<python_ast::Stmt*> statements, std::size_t index,
                                       const python_ast::LineIndex& line_index);

}  // namespace quorvel::query
