/*
 * Finds asserts without a message in a module's test functions and reports each affected test as
 * one bare_assert violation. collect_bare_asserts parses the file and hands its statements on.
 * collect_bare_asserts_from_ast builds one line index and lets walk_test_defs visit each test. For
 * each test, walk_bare_asserts gathers the assert lines, and to_violations joins them into the
 * detail text.
 */
#include "bare_asserts/bare_asserts.h"

#include <algorithm>

namespace quorvel::bare_asserts {

using namespace python_ast;

// An explicit stack replaces recursion, so statements come out in no source order; the sort at the
// end restores ascending lines.
std::vector<uint32_t> walk_bare_asserts(Span<Stmt*> statements, const LineIndex& index) {
  std::vector<uint32_t> lines;
  std::vector<const Stmt*> work(statements.begin(), statements.end());
  while (!work.empty()) {
    const Stmt* s = work.back();
    work.pop_back();
    // Skipping before the children are pushed leaves a nested function's whole body unsearched,
    // asserts in it included.
    if (is_function_def(s)) continue;
    if (auto* a = as<Assert>(s, NodeKind::Assert); a != nullptr && a->msg == nullptr)
      lines.push_back(offset_to_line(index, s->offset));
    for (const Stmt* child : compound_children(*s)) work.push_back(child);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<types::RawViolation> to_violations(const std::vector<BareAssert>& found) {
  std::vector<types::RawViolation> out;
  out.reserve(found.size());
  for (const BareAssert& b : found) {
    std::string detail;
    for (uint32_t line : b.lines) {
      if (!detail.empty()) detail += ' ';
      detail += std::to_string(line);
    }
    out.push_back(types::RawViolation{b.node_id, types::ViolationKind::BareAssert, std::move(detail)});
  }
  return out;
}

std::vector<types::RawViolation> collect_bare_asserts_from_ast(std::string_view path, std::string_view source,
                                                               Span<Stmt*> statements) {
  LineIndex index = build_line_index(source);
  std::vector<BareAssert> found;
  walk_test_defs(statements, [&](bool, const FunctionDef& f, const ClassDef* cls) {
    std::vector<uint32_t> lines = walk_bare_asserts(f.body, index);
    // A test with no bare assert adds no entry, which keeps every BareAssert's line list
    // non-empty.
    if (lines.empty()) return;
    std::string id(path);
    if (cls != nullptr) {
      id += "::";
      id += cls->name;
    }
    id += "::";
    id += f.name;
    found.push_back(BareAssert{std::move(id), std::move(lines)});
  });
  return to_violations(found);
}

std::vector<types::RawViolation> collect_bare_asserts(const std::string& path) {
  std::optional<ParsedModule> module = parse_file(path);
  if (!module) return {};
  return collect_bare_asserts_from_ast(path, module->source, module->statements);
}

}  // namespace quorvel::bare_asserts
