#pragma once
// The helpers every static reading of Python source goes through: parsing a file, turning
// byte offsets into line numbers, walking the test definitions of a module, listing nested
// statements. What a decorator is (a mark of quorvel's or not) depends on the file's bindings:
// prescan/reading.h decides it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python_ast/arena.h"
#include "python_ast/ast.h"

namespace quorvel::python_ast {

/// The storage behind a ParsedModule: the file's text and the nodes built from it.
struct ParsedTree {
  std::string text;
  std::unique_ptr<Arena> arena;
};

struct ParsedModule {
  std::string_view source;  // the whole text of the file, owned by `tree`
  Span<Stmt*> statements;   // top-level statements in source order, owned by `tree`
  std::shared_ptr<const ParsedTree> tree;
};

/// Ascending byte offsets at which lines start; the first is 0.
using LineIndex = std::vector<uint32_t>;

/// Receives (is_async, the function definition, the enclosing test class or null).
using TestDefVisitor = std::function<void(bool, const FunctionDef&, const ClassDef*)>;

/// Appends the bytes of the file to `out`; false when it cannot be read.
bool read_whole_file(const std::string& path, std::string& out);

/// Reads and parses the file; nothing when it is unreadable, not UTF-8 or not valid Python.
std::optional<ParsedModule> parse_file(const std::string& path);

/// Parses text already in memory; nothing when it is not valid Python.
std::optional<ParsedModule> parse_source(std::string text);

/// Line starts of `source`: 0, then the offset behind every line feed.
LineIndex build_line_index(std::string_view source);

/// The 1-based line holding `offset`; 0 for an empty index.
uint32_t offset_to_line(const LineIndex& index, uint32_t offset);

/// Calls `visitor` for the top-level test functions and the test methods of top-level test
/// classes, in source order.
void walk_test_defs(Span<Stmt*> statements, const TestDefVisitor& visitor);

/// The statements nested directly in `stmt`, one level deep, in source order.
std::vector<const Stmt*> compound_children(const Stmt& stmt);

/// The nested statements of a Try or TryStar: body, handler bodies, else-branch, final block.
std::vector<const Stmt*> try_children(Span<Stmt*> body, Span<ExceptHandler*> handlers, Span<Stmt*> orelse,
                                      Span<Stmt*> finalbody);

/// True exactly for "quorvel" and "qor".
bool is_quorvel_namespace(std::string_view name);

}  // namespace quorvel::python_ast
