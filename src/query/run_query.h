#pragma once
// The `query` command's answer: the entries of one resource, filtered by an expression, as a
// detail card, a count, JSON lines or a listing.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/cli/query.h"
#include "query/ast.h"
#include "query/entry.h"
#include "query/resource.h"
#include "util/result.h"

namespace quorvel::query {

/// The expression lexed, parsed and checked against the resource; the error is the language
/// error's message.
Result<Expr> compile_for(ResourceKind kind, std::string_view expression);

/// The entries the expression keeps, in order.
std::vector<QueryEntry> filter_entries(std::vector<QueryEntry> entries, const Expr& expr);

/// The full text to print for the collected entries, or the error to show after "error: ".
/// `is_tty` picks the columnar listing; on a terminal (`is_tty` or `use_color`) control
/// characters in the data are replaced, while a plain listing into a pipe keeps every byte.
Result<std::string> run_query(const config::cli::QueryArgs& args, std::vector<QueryEntry> entries, bool is_tty,
                              bool use_color);

}  // namespace quorvel::query
