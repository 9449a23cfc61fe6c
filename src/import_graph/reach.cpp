#include "import_graph/reach.h"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <deque>
#include <memory>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "python_ast/lexer.h"
#include "python_ast/module.h"

namespace quorvel::import_graph {
namespace fs = std::filesystem;
namespace {

using python_ast::Tok;

/// How a function that imports reads its first argument.
enum class Loader : std::uint8_t {
  /// `importlib.import_module(name, package)`.
  ModuleName,
  /// `__import__(name)`; with any further argument (a `fromlist`, a level) it is not followed.
  BareName,
  /// `runpy.run_module(name, ...)`.
  RunName,
  /// Loads a file by its path (`runpy.run_path`, `spec_from_file_location`, ...), or from a
  /// directory added to the search path (`site.addsitedir`): never named.
  Path,
  /// Runs code the text does not show (`exec`, `eval`), which may import anything.
  Code,
};

constexpr std::array<std::pair<std::string_view, Loader>, 15> kLoaders{{
    {"import_module", Loader::ModuleName},
    {"find_spec", Loader::ModuleName},
    {"__import__", Loader::BareName},
    {"resolve_name", Loader::BareName},
    {"run_module", Loader::RunName},
    {"run_path", Loader::Path},
    {"spec_from_file_location", Loader::Path},
    {"module_from_spec", Loader::Path},
    {"exec_module", Loader::Path},
    {"load_module", Loader::Path},
    {"SourceFileLoader", Loader::Path},
    {"load_source", Loader::Path},
    {"addsitedir", Loader::Path},
    {"exec", Loader::Code},
    {"eval", Loader::Code},
}};

using Callees = std::unordered_map<std::string_view, Loader>;

/// Whether `text` holds `word`. Every pre-scanned test file is searched for each loader's name:
/// the C library's substring search takes half the time of a search that stops at each place the
/// name's first letter (a common one) is found, and a third of a skipping search in C++.
bool holds(std::string_view text, std::string_view word) {
  return ::memmem(text.data(), text.size(), word.data(), word.size()) != nullptr;
}

/// The text of a string token holding a plain dotted name; nothing for any other literal.
std::optional<std::string_view> literal_name(std::string_view token) {
  std::size_t i = 0;
  while (i < token.size() && (token[i] == 'r' || token[i] == 'R' || token[i] == 'u' || token[i] == 'U')) ++i;
  std::string_view body = token.substr(i);
  for (std::string_view quote : {"\"\"\"", "'''", "\"", "'"}) {
    if (body.size() < 2 * quote.size() || !body.starts_with(quote) || !body.ends_with(quote)) continue;
    std::string_view inner = body.substr(quote.size(), body.size() - 2 * quote.size());
    if (inner.empty()) return std::nullopt;
    for (unsigned char c : inner)
      if (!(std::isalnum(c) || c == '_' || c == '.' || c >= 0x80)) return std::nullopt;
    return inner;
  }
  return std::nullopt;
}

/// Adds what a call of an import function names; false when its module cannot be named.
bool read_call(std::string_view source, const std::vector<python_ast::Token>& tokens, std::size_t open_paren,
               Loader loader, ModuleImports& out) {
  auto kind = [&](std::size_t k) { return k < tokens.size() ? tokens[k].kind : Tok::EndMarker; };
  auto text = [&](std::size_t k) { return source.substr(tokens[k].start, tokens[k].end - tokens[k].start); };
  if (loader == Loader::Path || loader == Loader::Code) return false;
  std::size_t k = open_paren + 1;
  if (kind(k) != Tok::String) return false;
  auto name = literal_name(text(k));
  if (!name) return false;
  ++k;
  const bool closed = kind(k) == Tok::RPar || (kind(k) == Tok::Comma && kind(k + 1) == Tok::RPar);
  if (loader == Loader::BareName && !closed) return false;
  if (loader != Loader::ModuleName || !name->starts_with('.')) {
    if (name->starts_with('.') || (!closed && kind(k) != Tok::Comma)) return false;
    out.names.emplace_back(*name);
    return true;
  }
  // A relative name: only the calling module's own package, passed by name, is followed.
  if (kind(k) != Tok::Comma) return false;
  ++k;
  if (kind(k) == Tok::Name && text(k) == "package" && kind(k + 1) == Tok::Equal) k += 2;
  if (kind(k) != Tok::Name || (text(k) != "__package__" && text(k) != "__name__")) return false;
  ++k;
  if (!(kind(k) == Tok::RPar || (kind(k) == Tok::Comma && kind(k + 1) == Tok::RPar))) return false;
  std::string_view rest = *name;
  ModuleImports::Relative relative{0, {}, {}};
  while (rest.starts_with('.')) ++relative.level, rest.remove_prefix(1);
  relative.module = rest;
  out.relative.push_back(std::move(relative));
  return true;
}

/// Reads the calls of import functions in the source; `callees` holds their names as the file
/// spells them. An import function used other than by a call (handed to another function, bound
/// to another name) imports what no text names.
void read_calls(std::string_view source, const Callees& callees, ModuleImports& out) {
  std::vector<python_ast::Token> tokens;
  python_ast::LexError error;
  const std::uint32_t start = source.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  if (!python_ast::tokenize(source, start, tokens, error)) {
    out.unresolved_line = 1;
    return;
  }
  auto text = [&](std::size_t k) { return source.substr(tokens[k].start, tokens[k].end - tokens[k].start); };
  auto unresolved = [&](std::size_t k) {
    if (!out.unresolved_line)
      out.unresolved_line = python_ast::offset_to_line(python_ast::build_line_index(source), tokens[k].start);
  };
  bool in_import = false;
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    const Tok kind = tokens[i].kind;
    if (kind == Tok::Import || kind == Tok::From) in_import = true;
    if (kind == Tok::Newline) in_import = false;
    // An import function named by a string is reached another way (`getattr(importlib, "...")`).
    if (kind == Tok::String) {
      auto name = literal_name(text(i));
      if (name && callees.contains(*name)) unresolved(i);
      continue;
    }
    if (kind != Tok::Name || in_import || (i > 0 && tokens[i - 1].kind == Tok::Def)) continue;
    auto found = callees.find(text(i));
    if (found == callees.end()) continue;
    // `model.eval()` is a method of its own; the builtins are reached bare or through `builtins`.
    const bool method = i > 1 && tokens[i - 1].kind == Tok::Dot && text(i - 2) != "builtins";
    if (found->second == Loader::Code && method) continue;
    if (tokens[i + 1].kind == Tok::LPar && read_call(source, tokens, i + 1, found->second, out)) continue;
    unresolved(i);
  }
}

}  // namespace

ModuleImports read_imports(const fs::path& file) {
  auto parsed = python_ast::parse_file(file.string());
  if (!parsed) {
    ModuleImports out;
    out.read = false;
    return out;
  }
  return imports_of(parsed->source, parsed->statements);
}

ModuleImports imports_of(std::string_view source, python_ast::Span<python_ast::Stmt*> statements) {
  ModuleImports out;
  Callees callees;
  for (const auto& [name, loader] : kLoaders)
    if (holds(source, name)) callees.emplace(name, loader);

  using python_ast::NodeKind;
  // Whether an `if` tests `TYPE_CHECKING` or `typing.TYPE_CHECKING` (`t.TYPE_CHECKING`).
  auto type_checking = [](const python_ast::Expr* test) {
    if (auto* n = python_ast::as<python_ast::Name>(test, NodeKind::Name)) return n->id == "TYPE_CHECKING";
    auto* a = python_ast::as<python_ast::Attribute>(test, NodeKind::Attribute);
    return a != nullptr && a->attr == "TYPE_CHECKING";
  };
  // Whether an `except` clause takes an import's failure: bare, or naming `ImportError`,
  // `ModuleNotFoundError`, `Exception` or `BaseException`, alone or in a tuple.
  auto takes_import_error = [](const python_ast::ExceptHandler* handler) {
    auto names_one = [](const python_ast::Expr* type) {
      std::string_view id;
      if (auto* n = python_ast::as<python_ast::Name>(type, NodeKind::Name)) id = n->id;
      else if (auto* a = python_ast::as<python_ast::Attribute>(type, NodeKind::Attribute)) id = a->attr;
      return id == "ImportError" || id == "ModuleNotFoundError" || id == "Exception" || id == "BaseException";
    };
    if (!handler->type) return true;
    if (auto* tuple = python_ast::as<python_ast::Sequence>(handler->type, NodeKind::Tuple))
      return std::any_of(tuple->elts.begin(), tuple->elts.end(), names_one);
    return names_one(handler->type);
  };
  std::unordered_set<std::string> needed, absence_allowed;
  auto imported = [&](std::string_view name, bool may_be_absent) {
    out.names.emplace_back(name);
    (may_be_absent ? absence_allowed : needed).emplace(name);
  };
  // A work list rather than recursion: deeply nested blocks cannot exhaust the stack. Each
  // statement goes with whether an import there may find nothing: in the body of an `if
  // TYPE_CHECKING:`, or of a `try` that takes an import's failure.
  std::vector<std::pair<const python_ast::Stmt*, bool>> pending;
  for (auto it = statements.end(); it != statements.begin();) pending.emplace_back(*--it, false);
  while (!pending.empty()) {
    const auto [stmt, may_fail] = pending.back();
    pending.pop_back();
    if (auto* imp = python_ast::as<python_ast::Import>(stmt, NodeKind::Import)) {
      for (const auto& alias : imp->names) imported(alias.name, may_fail);
    } else if (auto* from = python_ast::as<python_ast::ImportFrom>(stmt, NodeKind::ImportFrom)) {
      std::vector<std::string>* members = nullptr;
      std::string prefix;
      if (from->level == 0) {
        if (!from->has_module) continue;
        imported(from->module, may_fail);
        members = &out.members;
        prefix = std::string(from->module) + ".";
      } else {
        out.relative.push_back({from->level, std::string(from->module), {}});
        members = &out.relative.back().members;
      }
      for (const auto& alias : from->names) {
        members->push_back(prefix + std::string(alias.name));
        // An import function under another name is still one.
        if (!callees.empty() && alias.has_asname)
          if (auto known = callees.find(alias.name); known != callees.end())
            callees.emplace(alias.asname, known->second);
      }
    }
    if (auto* branch = python_ast::as<python_ast::If>(stmt, NodeKind::If); branch && type_checking(branch->test)) {
      for (auto it = branch->orelse.end(); it != branch->orelse.begin();) pending.emplace_back(*--it, may_fail);
      for (auto it = branch->body.end(); it != branch->body.begin();) pending.emplace_back(*--it, true);
      continue;
    }
    if (auto* guarded = python_ast::as<python_ast::Try>(stmt, NodeKind::Try);
        guarded && std::any_of(guarded->handlers.begin(), guarded->handlers.end(), takes_import_error)) {
      // Only the body's imports may fail into the handler; the other parts run as any code does.
      auto children = python_ast::compound_children(*stmt);
      for (auto it = children.rbegin(); it != children.rend(); ++it) {
        const bool in_body = std::find(guarded->body.begin(), guarded->body.end(), *it) != guarded->body.end();
        pending.emplace_back(*it, may_fail || in_body);
      }
      continue;
    }
    auto children = python_ast::compound_children(*stmt);
    for (auto it = children.rbegin(); it != children.rend(); ++it) pending.emplace_back(*it, may_fail);
  }
  for (const auto& name : absence_allowed)
    if (!needed.contains(name)) out.may_be_absent.push_back(name);
  if (!callees.empty()) read_calls(source, callees, out);
  return out;
}

namespace {

/// The `.py` files and the directories of one directory.
struct Listing {
  std::unordered_set<std::string> modules;
  std::unordered_set<std::string> dirs;
};

struct Node {
  fs::path path;
  bool is_test = false;
  /// The imports were read already (a test file the pre-scan parsed): not read again.
  bool known = false;
  ModuleImports imports;
  std::vector<std::uint32_t> edges;
  /// What this module's own text meets: changed names it imports, changed files it imports
  /// relatively, or that it cannot be followed. Indices into the graph's labels.
  std::vector<std::uint32_t> own;
};

bool is_within(const fs::path& file, const fs::path& dir) {
  auto [d, f] = std::mismatch(dir.begin(), dir.end(), file.begin(), file.end());
  return d == dir.end();
}

void sort_unique(std::vector<std::uint32_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

class Graph {
 public:
  Graph(const Project& project, const Changes& changes) : project_(project), changes_(changes) {}

  std::uint32_t node(const fs::path& path, bool is_test = false) {
    auto [at, added] = by_path_.try_emplace(path.native(), static_cast<std::uint32_t>(nodes_.size()));
    if (added) nodes_.push_back(Node{path, is_test, false, {}, {}, {}});
    if (is_test) nodes_[at->second].is_test = true;
    return at->second;
  }

  /// The conftest files and fixture modules in `dir` and every directory above it up to the top level.
  const std::vector<std::uint32_t>& loaded_with(const fs::path& dir) {
    if (auto found = loaded_.find(dir.native()); found != loaded_.end()) return found->second;
    std::vector<std::uint32_t> out;
    if (is_within(dir, project_.toplevel)) {
      const Listing& here = listing(dir);
      for (const char* name : {"conftest.py", "__fixtures__.py", "__init__.py"})
        if (here.modules.contains(name)) out.push_back(node(dir / name));
      if (dir != project_.toplevel && dir.has_relative_path()) {
        const auto& above = loaded_with(dir.parent_path());
        out.insert(out.end(), above.begin(), above.end());
      }
    }
    return loaded_[dir.native()] = std::move(out);
  }

  /// The files of a module name below any of the roots.
  const std::vector<std::uint32_t>& by_name(const std::string& dotted) {
    if (auto found = by_name_.find(dotted); found != by_name_.end()) return found->second;
    std::vector<std::uint32_t> out;
    for (const auto& root : project_.roots) under(root, dotted, out);
    if (out.empty())
      if (const fs::path* root = hooked_root(dotted.substr(0, dotted.find('.'))); root && !root->empty())
        under(*root, dotted, out);
    return by_name_[dotted] = std::move(out);
  }

  /// Where a finder of the interpreter imports the top-level name from inside the top level
  /// (Project::hooked), asked once per name; null when it does not.
  const fs::path* hooked_root(const std::string& top) {
    if (!project_.hooked) return nullptr;
    auto [at, added] = hooked_.try_emplace(top);
    if (added) at->second = project_.hooked(top);
    return at->second ? &*at->second : nullptr;
  }

  /// Whether a root holds the top-level name: a module, a package, or a directory without
  /// `__init__.py`, which Python imports as a namespace package (`tests/support/` imported as
  /// `support`), and whose modules are followed by their dotted names.
  bool in_project(const std::string& top) {
    if (!by_name(top).empty()) return true;
    return std::any_of(project_.roots.begin(), project_.roots.end(),
                       [&](const fs::path& root) { return listing(root).dirs.contains(top); });
  }

  /// Reads every module reachable from those added so far, one depth at a time.
  void read_all() {
    std::size_t linked = 0;
    while (linked < nodes_.size()) {
      const std::size_t end = nodes_.size();
      tbb::parallel_for(linked, end, [&](std::size_t i) {
        if (!nodes_[i].known) nodes_[i].imports = read_imports(nodes_[i].path);
      });
      for (; linked < end; ++linked) link(static_cast<std::uint32_t>(linked));
    }
  }

  /// For every module, the labels of all it reaches: the union over its strongly connected
  /// component and everything below it, each component computed once.
  std::vector<std::vector<std::uint32_t>> reach() {
    const std::size_t n = nodes_.size();
    std::vector<std::int64_t> index(n, -1), low(n, 0);
    std::vector<std::int64_t> component(n, -1);
    std::vector<std::vector<std::uint32_t>> reached;
    std::vector<std::uint32_t> stack;
    std::vector<bool> on_stack(n, false);
    struct Frame {
      std::uint32_t v;
      std::size_t edge;
    };
    std::vector<Frame> calls;
    std::int64_t counter = 0;
    auto visit = [&](std::uint32_t v) {
      index[v] = low[v] = counter++;
      stack.push_back(v);
      on_stack[v] = true;
      calls.push_back({v, 0});
    };
    for (std::uint32_t s = 0; s < n; ++s) {
      if (index[s] != -1) continue;
      visit(s);
      while (!calls.empty()) {
        const std::uint32_t v = calls.back().v;
        if (calls.back().edge < nodes_[v].edges.size()) {
          const std::uint32_t w = nodes_[v].edges[calls.back().edge++];
          if (index[w] == -1) visit(w);
          else if (on_stack[w]) low[v] = std::min(low[v], index[w]);
          continue;
        }
        calls.pop_back();
        if (!calls.empty()) low[calls.back().v] = std::min(low[calls.back().v], low[v]);
        if (low[v] != index[v]) continue;
        // Components come out below-first: every component this one reaches is done.
        const auto c = static_cast<std::int64_t>(reached.size());
        std::vector<std::uint32_t> members;
        do {
          members.push_back(stack.back());
          stack.pop_back();
          on_stack[members.back()] = false;
          component[members.back()] = c;
        } while (members.back() != v);
        std::vector<std::uint32_t> labels;
        for (std::uint32_t m : members) {
          labels.insert(labels.end(), nodes_[m].own.begin(), nodes_[m].own.end());
          for (std::uint32_t w : nodes_[m].edges)
            if (component[w] != c)
              labels.insert(labels.end(), reached[component[w]].begin(), reached[component[w]].end());
        }
        sort_unique(labels);
        reached.push_back(std::move(labels));
      }
    }
    std::vector<std::vector<std::uint32_t>> out(n);
    for (std::size_t v = 0; v < n; ++v) out[v] = reached[component[v]];
    return out;
  }

  const std::string& label(std::uint32_t id) const { return labels_[id]; }

  /// The `__init__.py` files of the packages holding `dir`, innermost first.
  std::vector<std::uint32_t> package_inits(fs::path dir) {
    std::vector<std::uint32_t> out;
    while (is_within(dir, project_.toplevel) && listing(dir).modules.contains("__init__.py")) {
      out.push_back(node(dir / "__init__.py"));
      if (dir == project_.toplevel || !dir.has_relative_path()) break;
      dir = dir.parent_path();
    }
    return out;
  }

  /// Everything reachable from `from` (themselves included), and whether none of it meets a label.
  std::pair<std::vector<std::uint32_t>, bool> reachable(const std::vector<std::uint32_t>& from) const {
    std::vector<char> seen(nodes_.size(), 0);
    std::vector<std::uint32_t> out, pending(from);
    bool clean = true;
    while (!pending.empty()) {
      const std::uint32_t v = pending.back();
      pending.pop_back();
      if (seen[v]) continue;
      seen[v] = 1;
      out.push_back(v);
      if (!nodes_[v].own.empty()) clean = false;
      for (std::uint32_t w : nodes_[v].edges)
        if (!seen[w]) pending.push_back(w);
    }
    return {std::move(out), clean};
  }

  const fs::path& path_of(std::uint32_t id) const { return nodes_[id].path; }

  /// Gives a module the imports read from its text elsewhere, before `read_all`.
  void know(std::uint32_t id, const ModuleImports& imports) {
    nodes_[id].imports = imports;
    nodes_[id].known = true;
  }

 private:
  const Listing& listing(const fs::path& dir) {
    auto [at, added] = listings_.try_emplace(dir.native());
    if (!added) return at->second;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      std::error_code kind_ec;
      if (it->is_directory(kind_ec)) at->second.dirs.insert(std::move(name));
      else if (name.ends_with(".py") && it->is_regular_file(kind_ec)) at->second.modules.insert(std::move(name));
    }
    return at->second;
  }

  /// The module or package `dotted` below `base`: `a/b.py`, `a/b/__init__.py` or both.
  void under(const fs::path& base, std::string_view dotted, std::vector<std::uint32_t>& out) {
    fs::path dir = base;
    while (true) {
      const std::size_t dot = dotted.find('.');
      const std::string part(dotted.substr(0, dot));
      if (part.empty()) return;
      const Listing& here = listing(dir);
      if (dot == std::string_view::npos) {
        if (here.modules.contains(part + ".py")) out.push_back(node(dir / (part + ".py")));
        if (here.dirs.contains(part) && listing(dir / part).modules.contains("__init__.py"))
          out.push_back(node(dir / part / "__init__.py"));
        return;
      }
      if (!here.dirs.contains(part)) return;
      dir /= part;
      dotted.remove_prefix(dot + 1);
    }
  }

  /// Every module of the package a star import names (its `__all__` may import any of them).
  void star(const std::vector<std::uint32_t>& targets, std::vector<std::uint32_t>& out) {
    for (std::uint32_t t : targets) {
      if (nodes_[t].path.filename() != "__init__.py") continue;
      const fs::path dir = nodes_[t].path.parent_path();
      const Listing& here = listing(dir);
      for (const auto& name : here.modules) out.push_back(node(dir / name));
      for (const auto& name : here.dirs)
        if (listing(dir / name).modules.contains("__init__.py")) out.push_back(node(dir / name / "__init__.py"));
    }
  }

  std::uint32_t intern(std::string text) {
    auto [at, added] = label_ids_.try_emplace(std::move(text), static_cast<std::uint32_t>(labels_.size()));
    if (added) labels_.push_back(at->first);
    return at->second;
  }

  std::string shown(const fs::path& path) const { return path.lexically_relative(project_.toplevel).generic_string(); }

  /// An optional import that nothing finds as the run starts is no installed dependency for
  /// sure: a conftest may put the directory that holds it on `sys.path` as it runs. What such a
  /// module imports cannot be known, but whether it changed can: a changed file whose path ends
  /// in the module's name (`a/b.py` or `a/b/__init__.py` for `a.b`) may be it. The candidates are
  /// `name`, the packages above it, and the submodules `members` takes from it (`from a import b`).
  void optional_found_nowhere(const std::string& name, const std::vector<std::string>& members,
                              const fs::path& importer, std::vector<std::uint32_t>& own) {
    if (changes_.files.empty()) return;
    if (changed_shown_.empty())
      for (const auto& [path, module] : changes_.files) changed_shown_.push_back(shown(fs::path(path)));
    std::vector<std::string> candidates;
    for (std::size_t dot = 0; dot != std::string::npos;) {
      dot = name.find('.', dot + 1);
      candidates.push_back(name.substr(0, dot));
    }
    for (const auto& member : members)
      if (member.size() > name.size() + 1 && member.starts_with(name) && member[name.size()] == '.' &&
          member.find('.', name.size() + 1) == std::string::npos && !member.ends_with(".*"))
        candidates.push_back(member);
    for (const auto& candidate : candidates) {
      std::string stem = candidate;
      std::replace(stem.begin(), stem.end(), '.', '/');
      for (const std::string& tail : {stem + ".py", stem + "/__init__.py"})
        for (const auto& file : changed_shown_)
          if (file.ends_with(tail) && (file.size() == tail.size() || file[file.size() - tail.size() - 1] == '/'))
            own.push_back(intern(
                fmt::format("optional module {} found on no path may be {} ({})", candidate, file, shown(importer))));
    }
  }

  /// Turns what module `v` imports into edges and the labels it meets itself.
  void link(std::uint32_t v) {
    const ModuleImports imports = std::move(nodes_[v].imports);
    std::vector<std::uint32_t> edges, own, by_path;
    auto add = [&](const std::vector<std::uint32_t>& found, std::vector<std::uint32_t>& into) {
      into.insert(into.end(), found.begin(), found.end());
    };
    if (!imports.read) {
      // A test file that does not parse fails wherever it runs; a module it or another one
      // imports may hold any import at all.
      if (!nodes_[v].is_test) own.push_back(intern(fmt::format("unreadable module ({})", shown(nodes_[v].path))));
    }
    for (const auto& name : imports.names) {
      const bool needed =
          std::find(imports.may_be_absent.begin(), imports.may_be_absent.end(), name) == imports.may_be_absent.end();
      if (project_.found_outside) {
        const std::string top = name.substr(0, name.find('.'));
        const fs::path* hooked = in_project(top) ? nullptr : hooked_root(top);
        if (!in_project(top) && ((hooked && hooked->empty()) || !project_.found_outside(top))) {
          if (needed) own.push_back(intern(fmt::format("module {} found on no path ({})", top, shown(nodes_[v].path))));
          else optional_found_nowhere(name, imports.members, nodes_[v].path, own);
        }
      }
      for (std::size_t dot = 0; dot != std::string::npos;) {
        dot = name.find('.', dot + 1);
        std::string prefix = name.substr(0, dot);
        add(by_name(prefix), edges);
        if (changes_.names.contains(prefix)) own.push_back(intern(std::move(prefix)));
      }
    }
    for (const auto& member : imports.members) {
      if (member.ends_with(".*")) star(by_name(member.substr(0, member.size() - 2)), edges);
      else add(by_name(member), edges);
    }
    for (const auto& relative : imports.relative) {
      fs::path base = nodes_[v].path.parent_path();
      for (std::uint32_t up = 1; up < relative.level && base.has_relative_path(); ++up) base = base.parent_path();
      if (!is_within(base, project_.toplevel)) continue;
      std::vector<std::uint32_t> found;
      if (listing(base).modules.contains("__init__.py")) found.push_back(node(base / "__init__.py"));
      for (std::size_t dot = 0; !relative.module.empty() && dot != std::string::npos;) {
        dot = relative.module.find('.', dot + 1);
        under(base, std::string_view(relative.module).substr(0, dot), found);
      }
      for (const auto& member : relative.members) {
        std::vector<std::uint32_t> targets;
        if (member == "*") {
          if (relative.module.empty()) targets = found;  // the package's own __init__.py
          else under(base, relative.module, targets);
          star(targets, found);
        } else {
          under(base, relative.module.empty() ? member : relative.module + "." + member, found);
        }
      }
      add(found, by_path);
    }
    // Relative imports name no module: a changed file they reach is met by its path.
    for (std::uint32_t t : by_path)
      if (auto changed = changes_.files.find(nodes_[t].path.native()); changed != changes_.files.end())
        own.push_back(intern(changed->second));
    add(by_path, edges);
    if (imports.unresolved_line)
      own.push_back(intern(fmt::format("dynamic import ({}:{})", shown(nodes_[v].path), *imports.unresolved_line)));
    sort_unique(edges);
    sort_unique(own);
    nodes_[v].edges = std::move(edges);
    nodes_[v].own = std::move(own);
  }

  const Project& project_;
  const Changes& changes_;
  // A deque: nodes are added while others are being linked.
  std::deque<Node> nodes_;
  std::unordered_map<std::string, std::uint32_t> by_path_;
  std::unordered_map<std::string, Listing> listings_;
  std::unordered_map<std::string, std::vector<std::uint32_t>> by_name_;
  std::unordered_map<std::string, std::optional<fs::path>> hooked_;
  std::unordered_map<std::string, std::vector<std::uint32_t>> loaded_;
  std::vector<std::string> labels_;
  std::unordered_map<std::string, std::uint32_t> label_ids_;
  /// The changed files as a report shows them, listed when first needed.
  std::vector<std::string> changed_shown_;
};

}  // namespace

FoundOutside found_outside(std::vector<fs::path> search_path, FoundOutside elsewhere) {
  struct Known {
    std::vector<fs::path> path;
    FoundOutside elsewhere;
    bool listed = false;
    std::unordered_set<std::string> names;
    std::unordered_map<std::string, bool> asked;
  };
  auto known = std::make_shared<Known>(Known{std::move(search_path), std::move(elsewhere), false, {}, {}});
  return [known](std::string_view top) {
    auto [at, added] = known->asked.try_emplace(std::string(top), false);
    if (!added) return at->second;
    if (!known->listed) {
      known->listed = true;
      for (const auto& dir : known->path) {
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
          std::string name = it->path().filename().string();
          std::error_code kind_ec;
          // A directory may be a namespace package; a file's module name is what precedes its
          // first dot (`mod.cpython-311-x86_64-linux-gnu.so`), when it is one Python imports.
          if (it->is_directory(kind_ec)) {
            known->names.insert(std::move(name));
            continue;
          }
          const std::size_t dot = name.find('.');
          if (dot == std::string::npos || dot == 0) continue;
          const std::string_view suffix = std::string_view(name).substr(name.rfind('.'));
          if (suffix == ".py" || suffix == ".pyc" || suffix == ".so" || suffix == ".pyd")
            known->names.insert(name.substr(0, dot));
        }
      }
    }
    return at->second = known->names.contains(at->first) || (known->elsewhere && known->elsewhere(top));
  };
}

std::vector<ImportAnalysis> follow_imports(const std::vector<fs::path>& test_files, const Project& project,
                                           const Changes& changes) {
  Graph graph(project, changes);
  // What every test file loads: the plugins, and a plugin package's fixture module.
  std::vector<std::uint32_t> for_all;
  for (const auto& plugin : project.loaded_by_all)
    for (const auto& name : {plugin, plugin + ".__fixtures__"})
      for (std::uint32_t t : graph.by_name(name)) for_all.push_back(t);
  std::vector<std::vector<std::uint32_t>> entries(test_files.size());
  for (std::size_t i = 0; i < test_files.size(); ++i) {
    entries[i].push_back(graph.node(test_files[i], true));
    const auto& loaded = graph.loaded_with(test_files[i].parent_path());
    entries[i].insert(entries[i].end(), loaded.begin(), loaded.end());
    entries[i].insert(entries[i].end(), for_all.begin(), for_all.end());
  }
  graph.read_all();
  const auto reached = graph.reach();

  std::vector<ImportAnalysis> out;
  out.reserve(test_files.size());
  for (std::size_t i = 0; i < test_files.size(); ++i) {
    std::vector<std::uint32_t> labels;
    for (std::uint32_t e : entries[i]) labels.insert(labels.end(), reached[e].begin(), reached[e].end());
    sort_unique(labels);
    ImportAnalysis analysis{test_files[i].string(), {}, !labels.empty()};
    for (std::uint32_t id : labels) analysis.matched_modules.push_back(graph.label(id));
    std::sort(analysis.matched_modules.begin(), analysis.matched_modules.end());
    out.push_back(std::move(analysis));
  }
  return out;
}

std::vector<ImportClosure> import_closures(const std::vector<fs::path>& test_files, const Project& project,
                                           const std::vector<const ModuleImports*>& known) {
  // No change is looked for: the only labels a module meets are those of imports that cannot be
  // followed.
  const Changes none;
  Graph graph(project, none);
  std::vector<std::vector<std::uint32_t>> entries(test_files.size());
  for (std::size_t i = 0; i < test_files.size(); ++i) {
    entries[i] = graph.package_inits(test_files[i].parent_path());
    entries[i].push_back(graph.node(test_files[i], true));
    if (i < known.size() && known[i]) graph.know(entries[i].back(), *known[i]);
  }
  graph.read_all();
  std::vector<ImportClosure> out(test_files.size());
  for (std::size_t i = 0; i < test_files.size(); ++i) {
    auto [reached, clean] = graph.reachable(entries[i]);
    out[i].complete = clean;
    for (std::uint32_t v : reached)
      if (graph.path_of(v) != test_files[i]) out[i].modules.push_back(graph.path_of(v));
    std::sort(out[i].modules.begin(), out[i].modules.end());
  }
  return out;
}

}  // namespace quorvel::import_graph
