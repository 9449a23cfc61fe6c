#include "doctest/scanner.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "python_ast/parser.h"
#include "util/text.h"
#include "util/utf8.h"

namespace quorvel::doctest::scanner {
namespace {

namespace ast = python_ast;

/// The lines of a text split at "\n" (a "\r" before it goes too); a final empty remainder is no line.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
  std::uint32_t index = 0;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line, index++);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

/// The rest after a prompt of three characters: "P " followed by text, or P alone.
std::optional<std::string_view> after_prompt(std::string_view trimmed, std::string_view prompt) {
  if (trimmed == prompt) return std::string_view{};
  if (trimmed.size() > prompt.size() && trimmed.starts_with(prompt) && trimmed[prompt.size()] == ' ')
    return trimmed.substr(prompt.size() + 1);
  return std::nullopt;
}

/// Whether the standard library's doctest parser makes an example of this source: it drops one
/// whose source is a single line that is blank or only a comment (a prompt alone, ">>> # note").
bool counts_as_example(const DoctestExample& example) {
  std::string_view source = example.source;
  if (source.ends_with('\n')) source.remove_suffix(1);
  if (source.find('\n') != std::string_view::npos) return true;
  std::size_t i = source.find_first_not_of(' ');
  return i != std::string_view::npos && source[i] != '#';
}

std::uint32_t example_count(std::string_view docstring) {
  auto examples = parse_docstring_examples(docstring);
  return static_cast<std::uint32_t>(std::count_if(examples.begin(), examples.end(), counts_as_example));
}

/// Whether `stmt` is `@name.setter` or `@name.deleter` over `def name`: the property it binds
/// keeps the docstring of its getter, the definition before it.
bool keeps_property_doc(const ast::Stmt* stmt, std::string_view name) {
  if (stmt->kind != ast::NodeKind::FunctionDef && stmt->kind != ast::NodeKind::AsyncFunctionDef) return false;
  for (const ast::Expr* decorator : static_cast<const ast::FunctionDef*>(stmt)->decorator_list) {
    auto* attr = ast::as<ast::Attribute>(decorator, ast::NodeKind::Attribute);
    if (!attr || (attr->attr != "setter" && attr->attr != "deleter")) continue;
    auto* owner = ast::as<ast::Name>(attr->value, ast::NodeKind::Name);
    if (owner && owner->id == name) return true;
  }
  return false;
}

/// The name a `def` or `class` statement binds; empty for any other statement.
std::string_view defined_name(const ast::Stmt* stmt) {
  if (ast::is_function_def(stmt)) return static_cast<const ast::FunctionDef*>(stmt)->name;
  if (auto* c = ast::as<ast::ClassDef>(stmt, ast::NodeKind::ClassDef)) return c->name;
  return {};
}

/// The names an assignment, `del` or `for` target binds (or unbinds).
void target_names(const ast::Expr* target, std::vector<std::string_view>& out) {
  if (target == nullptr) return;
  if (auto* n = ast::as<ast::Name>(target, ast::NodeKind::Name)) {
    out.push_back(n->id);
  } else if (auto* s = ast::as<ast::Starred>(target, ast::NodeKind::Starred)) {
    target_names(s->value, out);
  } else if (target->kind == ast::NodeKind::Tuple || target->kind == ast::NodeKind::List) {
    for (const ast::Expr* e : static_cast<const ast::Sequence*>(target)->elts) target_names(e, out);
  }
}

/// Whether `value` passes the object bound to `name` on, wrapped: `name = cache(name)`,
/// `name = staticmethod(name)`, `name = deco(arg)(name)`. The wrapper commonly keeps the
/// docstring (functools.wraps), and the standard library's finder follows it to the function.
bool wraps_name(const ast::Expr* value, std::string_view name) {
  if (value == nullptr) return false;
  if (auto* n = ast::as<ast::Name>(value, ast::NodeKind::Name)) return n->id == name;
  if (auto* a = ast::as<ast::Attribute>(value, ast::NodeKind::Attribute)) return wraps_name(a->value, name);
  if (auto* s = ast::as<ast::Starred>(value, ast::NodeKind::Starred)) return wraps_name(s->value, name);
  if (auto* c = ast::as<ast::Call>(value, ast::NodeKind::Call)) {
    if (wraps_name(c->func, name)) return true;
    for (const ast::Expr* arg : c->args)
      if (wraps_name(arg, name)) return true;
    for (const ast::Keyword* k : c->keywords)
      if (wraps_name(k->value, name)) return true;
  }
  return false;
}

/// The names an assignment of `value` to `target` binds anew, less those it binds to a wrapper
/// of their own object.
void assigned_names(const ast::Expr* target, const ast::Expr* value, std::vector<std::string_view>& out) {
  std::vector<std::string_view> names;
  target_names(target, names);
  for (std::string_view name : names)
    if (!wraps_name(value, name)) out.push_back(name);
}

/// The names a plain statement binds or unbinds in the scope it runs in whenever the scope
/// reaches it: `def` and `class`, assignments (one of a wrapper of the name's own object aside),
/// imports and `del`. A compound statement binds nothing here: its blocks may or may not run
/// (a platform `if`, an import fallback, `for f in []`), and the run looks at what the imported
/// module then holds.
void bound_names(const ast::Stmt* stmt, std::vector<std::string_view>& out) {
  using K = ast::NodeKind;
  switch (stmt->kind) {
    case K::FunctionDef:
    case K::AsyncFunctionDef:
    case K::ClassDef: out.push_back(defined_name(stmt)); break;
    case K::Assign: {
      auto* a = static_cast<const ast::Assign*>(stmt);
      for (const ast::Expr* t : a->targets) assigned_names(t, a->value, out);
      break;
    }
    case K::AugAssign: target_names(static_cast<const ast::AugAssign*>(stmt)->target, out); break;
    case K::AnnAssign: {
      auto* a = static_cast<const ast::AnnAssign*>(stmt);
      if (a->value != nullptr) assigned_names(a->target, a->value, out);  // `name: T` alone binds nothing
      break;
    }
    case K::Delete:
      for (const ast::Expr* t : static_cast<const ast::Delete*>(stmt)->targets) target_names(t, out);
      break;
    case K::Import:
      for (const ast::Alias& alias : static_cast<const ast::Import*>(stmt)->names)
        out.push_back(alias.has_asname ? alias.asname : alias.name.substr(0, alias.name.find('.')));
      break;
    case K::ImportFrom:
      for (const ast::Alias& alias : static_cast<const ast::ImportFrom*>(stmt)->names)
        if (alias.name != "*") out.push_back(alias.has_asname ? alias.asname : alias.name);
      break;
    default: break;
  }
}

/// The `def` and `class` statements of `body` whose object the scope still holds under their
/// name once it has run, as the standard library's doctest finder finds them: a name that a later
/// plain statement of the same block binds again (another `def`, an assignment, an import, `del`)
/// is no longer the definition's. A binding inside a block that may not run leaves the
/// definition in. A property's setter or deleter keeps its getter's docstring.
std::vector<const ast::Stmt*> last_definitions(ast::Span<ast::Stmt*> body) {
  std::vector<const ast::Stmt*> out;
  std::unordered_set<std::string_view> bound_later;
  std::vector<std::string_view> names;
  for (std::size_t i = body.size; i-- > 0;) {
    const ast::Stmt* stmt = body[i];
    std::string_view name = defined_name(stmt);
    if (!name.empty() && keeps_property_doc(stmt, name)) continue;
    if (!name.empty() && !bound_later.contains(name)) out.push_back(stmt);
    names.clear();
    bound_names(stmt, names);
    bound_later.insert(names.begin(), names.end());
  }
  std::reverse(out.begin(), out.end());
  return out;
}

void try_push_doctest(std::vector<DoctestLocation>& locations, std::string name, ast::Span<ast::Stmt*> body,
                      std::uint32_t start, const ast::LineIndex& index) {
  auto doc = docstring_of(body);
  if (!doc) return;
  auto count = example_count(*doc);
  if (count == 0) return;
  locations.push_back({std::move(name), ast::offset_to_line(index, start), count});
}

}  // namespace

std::optional<std::string_view> docstring_of(ast::Span<ast::Stmt*> body) {
  if (body.empty()) return std::nullopt;
  auto* stmt = ast::as<ast::ExprStmt>(body[0], ast::NodeKind::Expr);
  if (!stmt) return std::nullopt;
  auto* constant = ast::as<ast::Constant>(stmt->value, ast::NodeKind::Constant);
  if (!constant || constant->value_kind != ast::ConstantKind::Str) return std::nullopt;
  return constant->text;
}

std::vector<DoctestExample> parse_docstring_examples(std::string_view text) {
  std::vector<DoctestExample> out;
  // The example being read is always the last one of `out`.
  bool open = false;
  for_each_line(text, [&](std::string_view line, std::uint32_t index) {
    std::string_view t = util::trim_unicode(line);
    if (auto rest = after_prompt(t, ">>>")) {
      out.push_back(DoctestExample{std::string(*rest) + "\n", "", index});
      open = true;
    } else if (auto more = after_prompt(t, "...")) {
      if (open) out.back().source.append(*more).push_back('\n');
    } else if (!t.empty() && open) {
      out.back().want.append(t).push_back('\n');
    } else {
      open = false;
    }
  });
  return out;
}

std::pair<bool, std::vector<DoctestExample>> parse_docstring_examples_v2(std::string_view text) {
  bool header = false;
  for_each_line(text, [&](std::string_view line, std::uint32_t) {
    if (header) return;
    std::string_view trimmed = util::trim_unicode(line);
    // Only the indentation goes: trailing text after the colon (spaces included) is no header.
    std::string_view rest =
        trimmed.empty() ? trimmed : line.substr(static_cast<std::size_t>(trimmed.data() - line.data()));
    header = rest == "Example:" || rest == "Examples:";
  });
  return {header, parse_docstring_examples(text)};
}

std::vector<DoctestLocation> scan_parsed(const std::filesystem::path& path, const ast::ParsedModule& module) {
  std::vector<DoctestLocation> out;
  std::string stem = path.has_filename() ? path.stem().string() : path.string();
  auto index = ast::build_line_index(module.source);
  if (auto doc = docstring_of(module.statements)) {
    auto count = example_count(*doc);
    if (count > 0) out.push_back({stem, 1, count});
  }
  for (const ast::Stmt* stmt : last_definitions(module.statements)) {
    if (stmt->kind == ast::NodeKind::FunctionDef || stmt->kind == ast::NodeKind::AsyncFunctionDef) {
      auto* f = static_cast<const ast::FunctionDef*>(stmt);
      try_push_doctest(out, fmt::format("{}.{}", stem, f->name), f->body, f->offset, index);
    } else if (auto* c = ast::as<ast::ClassDef>(stmt, ast::NodeKind::ClassDef)) {
      try_push_doctest(out, fmt::format("{}.{}", stem, c->name), c->body, c->offset, index);
      for (const ast::Stmt* member : last_definitions(c->body)) {
        if (member->kind != ast::NodeKind::FunctionDef && member->kind != ast::NodeKind::AsyncFunctionDef) continue;
        auto* m = static_cast<const ast::FunctionDef*>(member);
        try_push_doctest(out, fmt::format("{}.{}.{}", stem, c->name, m->name), m->body, m->offset, index);
      }
    }
  }
  return out;
}

std::vector<DoctestLocation> scan_text(const std::filesystem::path& path, std::string text) {
  auto module = ast::parse_source(std::move(text));
  if (!module) return {};
  return scan_parsed(path, *module);
}

FileScan scan_file(const std::filesystem::path& path) {
  std::string bytes;
  try {
    if (!ast::read_whole_file(path.string(), bytes)) return {};
  } catch (const std::exception&) {  // out of memory for a huge file: treated as unreadable
    return {};
  }
  // Python reads the file in the encoding it declares. ASCII reads the same in every codec a
  // declaration can name usefully, so only other bytes need decoding.
  bool ascii = std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    auto declared = ast::declared_encoding(bytes);
    if (declared && *declared == "iso-8859-1") {
      // One byte per code point, line feeds untouched: the lines keep their numbers.
      std::string text;
      text.reserve(bytes.size() + bytes.size() / 8);
      for (char c : bytes) util::append_utf8(text, static_cast<unsigned char>(c));
      bytes = std::move(text);
    } else if (declared && *declared != "utf-8") {
      return {{}, std::move(*declared)};
    }
  }
  return {scan_text(path, std::move(bytes)), std::nullopt};
}

std::vector<DoctestLocation> scan_doctests(const std::filesystem::path& path) { return scan_file(path).locations; }

}  // namespace quorvel::doctest::scanner
