#pragma once
// Asserts without a message in the tests of a file, found statically for strict mode.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "python_ast/module.h"
#include "types/raw_violation.h"

namespace quorvel::bare_asserts {

struct BareAssert {
  std::string node_id;          // "{path}::{Class}::{test}" or "{path}::{test}"
  std::vector<uint32_t> lines;  // ascending, repeats kept, never empty
};

/// Violations of the tests in the file at `path`; empty when it cannot be read or parsed.
std::vector<types::RawViolation> collect_bare_asserts(const std::string& path);

/// The same for a module parsed already; `path` is used only in the node ids.
std::vector<types::RawViolation> collect_bare_asserts_from_ast(std::string_view path, std::string_view source,
                                                               python_ast::Span<python_ast::Stmt*> statements);

/// The sorted lines of the message-less asserts in a statement list, nested functions excluded.
std::vector<uint32_t> walk_bare_asserts(python_ast::Span<python_ast::Stmt*> statements,
                                        const python_ast::LineIndex& index);

/// One violation of kind bare_assert per entry, the lines joined by spaces as the detail.
std::vector<types::RawViolation> to_violations(const std::vector<BareAssert>& found);

}  // namespace quorvel::bare_asserts
