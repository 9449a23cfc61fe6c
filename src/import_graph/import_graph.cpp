#include "import_graph/import_graph.h"

#include "python_ast/module.h"

namespace quorvel::import_graph {
namespace {

/// Adds `name` and each of its leading dotted parts.
void add_with_prefixes(std::string_view name, ModuleNames& out) {
  for (std::size_t dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.', dot + 1))
    out.emplace(name.substr(0, dot));
  out.emplace(name);
}

}  // namespace

std::vector<std::string> file_to_modules(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (parts.empty()) return {};
  // The extension goes as a file name's extension would: a leading dot alone is no extension.
  std::string& last = parts.back();
  if (auto dot = last.rfind('.'); dot != std::string::npos && dot != 0) last.erase(dot);
  if (last == "__init__") parts.pop_back();

  std::vector<std::string> names;
  std::string joined;
  for (const auto& part : parts) {
    if (!joined.empty()) joined += '.';
    joined += part;
    names.push_back(joined);
  }
  return {names.rbegin(), names.rend()};
}

void collect_imports(const python_ast::Stmt& statement, ModuleNames& names) {
  using python_ast::NodeKind;
  // A work list rather than recursion: deeply nested blocks cannot exhaust the stack.
  std::vector<const python_ast::Stmt*> pending{&statement};
  while (!pending.empty()) {
    const python_ast::Stmt* stmt = pending.back();
    pending.pop_back();
    if (auto* imp = python_ast::as<python_ast::Import>(stmt, NodeKind::Import)) {
      for (const auto& alias : imp->names) names.emplace(alias.name);
    } else if (auto* from = python_ast::as<python_ast::ImportFrom>(stmt, NodeKind::ImportFrom)) {
      if (from->level == 0 && from->has_module) names.emplace(from->module);
    }
    auto children = python_ast::compound_children(*stmt);
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
}

ModuleNames extract_imported_modules(const std::filesystem::path& path) {
  auto parsed = python_ast::parse_file(path.string());
  if (!parsed) return {};
  ModuleNames raw;
  for (const python_ast::Stmt* stmt : parsed->statements) collect_imports(*stmt, raw);
  ModuleNames out;
  for (const auto& name : raw) add_with_prefixes(name, out);
  return out;
}

std::vector<ImportAnalysis> resolve_affected_with_diagnostics(const std::vector<std::filesystem::path>& test_files,
                                                              const ModuleNames& changed) {
  std::vector<ImportAnalysis> out;
  out.reserve(test_files.size());
  for (const auto& file : test_files) {
    ImportAnalysis analysis{file.string(), {}, false};
    ModuleNames imported = extract_imported_modules(file);
    const ModuleNames& smaller = imported.size() < changed.size() ? imported : changed;
    const ModuleNames& larger = &smaller == &imported ? changed : imported;
    for (const auto& name : smaller)
      if (larger.contains(name)) analysis.matched_modules.push_back(name);
    analysis.affected = !analysis.matched_modules.empty();
    out.push_back(std::move(analysis));
  }
  return out;
}

}  // namespace quorvel::import_graph
