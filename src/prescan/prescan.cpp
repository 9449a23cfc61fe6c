#include "prescan/prescan.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "cache/content_hash.h"
#include "prescan/stdlib_names.h"

namespace quorvel::prescan {

using namespace python_ast;

namespace {

std::string_view first_part(std::string_view dotted) { return dotted.substr(0, dotted.find('.')); }

bool is_heavy(std::string_view module) {
  std::string_view top = first_part(module);
  for (std::string_view h : kHeavyImports)
    if (h == top) return true;
  return false;
}

double module_weight(Span<Stmt*> statements) {
  for (const Stmt* s : statements) {
    if (auto* imp = as<Import>(s, NodeKind::Import)) {
      for (const Alias& a : imp->names)
        if (is_heavy(a.name)) return kHeavyImportWeight;
    } else if (auto* from = as<ImportFrom>(s, NodeKind::ImportFrom)) {
      if (is_heavy(from->has_module ? from->module : std::string_view())) return kHeavyImportWeight;
    }
  }
  return 0.0;
}

bool is_name(const Expr* e, std::string_view id) {
  auto* n = as<Name>(e, NodeKind::Name);
  return n != nullptr && n->id == id;
}

bool is_call_of(const Expr* e, std::string_view a, std::string_view b = {}) {
  auto* c = as<Call>(e, NodeKind::Call);
  return c != nullptr && (is_name(c->func, a) || (!b.empty() && is_name(c->func, b)));
}

// At the top of a module `globals()`, `vars()` and `locals()` are all its namespace.
bool is_namespace_call(const Expr* e) {
  auto* c = as<Call>(e, NodeKind::Call);
  return c != nullptr && c->args.size == 0 && (is_call_of(e, "globals", "vars") || is_call_of(e, "locals"));
}

bool is_globals_subscript(const Expr* e) {
  auto* s = as<Subscript>(e, NodeKind::Subscript);
  return s != nullptr && is_namespace_call(s->value);
}

// A method of the namespace called (`globals().update(test_x=make(1))`) may add any name to it.
bool is_namespace_method_call(const Expr* e) {
  auto* c = as<Call>(e, NodeKind::Call);
  auto* a = c == nullptr ? nullptr : as<Attribute>(c->func, NodeKind::Attribute);
  return a != nullptr && is_namespace_call(a->value);
}

bool is_test_function_name(std::string_view name) { return name.substr(0, 5) == "test_"; }
bool is_test_class_name(std::string_view name) { return name.substr(0, 4) == "Test"; }

bool is_test_name_target(const Expr* e) {
  auto* n = as<Name>(e, NodeKind::Name);
  return n != nullptr && is_test_function_name(n->id);
}

// A value written as a constant, a display or a comprehension is never a function: `test_data =
// [...]` makes no test, and its module keeps the static road.
bool never_a_function(const Expr* value) {
  switch (value->kind) {
    case NodeKind::Constant:
    case NodeKind::JoinedStr:
    case NodeKind::List:
    case NodeKind::Tuple:
    case NodeKind::Set:
    case NodeKind::Dict:
    case NodeKind::ListComp:
    case NodeKind::SetComp:
    case NodeKind::DictComp:
    case NodeKind::GeneratorExp: return true;
    default: return false;
  }
}

// Whether an assignment to the target may bind a test: a `test_` name given a value that can be a
// function, also inside an unpacking (`test_one, test_two = make(1), make(2)`), whose names take
// the value's elements: a display of values that are never functions binds none.
bool may_bind_a_test(const Expr* target, const Expr* value) {
  if (is_test_name_target(target)) return !never_a_function(value);
  if (target->kind == NodeKind::Starred) return may_bind_a_test(static_cast<const Starred*>(target)->value, value);
  if (target->kind != NodeKind::Tuple && target->kind != NodeKind::List) return false;
  bool display = value->kind == NodeKind::Tuple || value->kind == NodeKind::List;
  for (const Expr* part : static_cast<const Sequence*>(target)->elts) {
    if (!display) {
      if (may_bind_a_test(part, value)) return true;
      continue;
    }
    for (const Expr* element : static_cast<const Sequence*>(value)->elts)
      if (may_bind_a_test(part, element)) return true;
  }
  return false;
}

// A test class with base classes may inherit test methods that its own body does not show; the
// plain `object` base of older code gives none. With test methods of its own the reading sees
// the class; with none it sees nothing of it.
Dynamism test_class_dynamism(const ClassDef& c) {
  if (!is_test_class_name(c.name)) return Dynamism::None;
  // A test method its body assigns (`test_one = staticmethod(make(1))`) only the import makes.
  for (const Stmt* m : c.body) {
    auto* a = as<Assign>(m, NodeKind::Assign);
    if (a == nullptr) continue;
    for (const Expr* t : a->targets)
      if (may_bind_a_test(t, a->value)) return Dynamism::Hidden;
  }
  bool based = false;
  for (const Expr* base : c.bases)
    if (!is_name(base, "object")) based = true;
  if (!based) return Dynamism::None;
  for (const Stmt* m : c.body)
    if (is_function_def(m) && is_test_function_name(static_cast<const FunctionDef*>(m)->name))
      return Dynamism::Inherits;
  return Dynamism::Hidden;
}

// `nested`: the statement stands inside a top-level block (an `if`, `try`, `with` or loop),
// where the walk over test definitions does not look; the module still runs it on import.
Dynamism statement_dynamism(const Stmt* s, const StdlibNames* names, bool nested) {
  switch (s->kind) {
    case NodeKind::Expr: {
      const Expr* v = static_cast<const ExprStmt*>(s)->value;
      return is_call_of(v, "exec", "eval") || is_globals_subscript(v) || is_namespace_method_call(v) ? Dynamism::Hidden
                                                                                                     : Dynamism::None;
    }
    case NodeKind::Assign: {
      auto* a = static_cast<const Assign*>(s);
      if (is_call_of(a->value, "exec", "eval") || is_globals_subscript(a->value)) return Dynamism::Hidden;
      for (const Expr* t : a->targets)
        if (is_globals_subscript(t) || may_bind_a_test(t, a->value)) return Dynamism::Hidden;
      auto* c = as<Call>(a->value, NodeKind::Call);
      return c != nullptr && is_name(c->func, "type") && c->args.size >= 3 ? Dynamism::Hidden : Dynamism::None;
    }
    case NodeKind::AnnAssign: {
      auto* a = static_cast<const AnnAssign*>(s);
      return a->value != nullptr && is_test_name_target(a->target) && !never_a_function(a->value) ? Dynamism::Hidden
                                                                                                  : Dynamism::None;
    }
    case NodeKind::FunctionDef:
    case NodeKind::AsyncFunctionDef: {
      std::string_view name = static_cast<const FunctionDef*>(s)->name;
      return name == "__getattr__" || (nested && is_test_function_name(name)) ? Dynamism::Hidden : Dynamism::None;
    }
    case NodeKind::ClassDef: {
      auto* c = static_cast<const ClassDef*>(s);
      if (nested) return is_test_class_name(c->name) ? Dynamism::Hidden : Dynamism::None;
      return test_class_dynamism(*c);
    }
    case NodeKind::ImportFrom: {
      auto* f = static_cast<const ImportFrom*>(s);
      if (f->names.size != 1 || f->names[0].name != "*") return Dynamism::None;
      if (names == nullptr || names->empty()) return Dynamism::Hidden;
      std::string_view top = first_part(f->has_module ? f->module : std::string_view());
      return names->find(top) == names->end() ? Dynamism::Hidden : Dynamism::None;
    }
    case NodeKind::If:
    case NodeKind::For:
    case NodeKind::AsyncFor:
    case NodeKind::While:
    case NodeKind::With:
    case NodeKind::AsyncWith:
    case NodeKind::Try:
    case NodeKind::TryStar:
    case NodeKind::Match: {
      Dynamism found = Dynamism::None;
      for (const Stmt* child : compound_children(*s)) {
        Dynamism d = statement_dynamism(child, names, true);
        if (d == Dynamism::Hidden) return d;
        found = std::max(found, d);
      }
      return found;
    }
    default: return Dynamism::None;
  }
}

bool defines_fixtures(Span<Stmt*> statements) {
  for (const Stmt* s : statements) {
    if (!is_function_def(s)) continue;
    for (const Expr* d : static_cast<const FunctionDef*>(s)->decorator_list) {
      auto* c = as<Call>(d, NodeKind::Call);
      if (c == nullptr) continue;
      if (is_name(c->func, "fixture")) return true;
      auto* a = as<Attribute>(c->func, NodeKind::Attribute);
      if (a != nullptr && a->attr == "fixture") return true;
    }
  }
  return false;
}

std::vector<std::string> module_marks(Span<Stmt*> statements) {
  std::vector<std::string> marks;
  auto add = [&](const Expr* e) {
    if (auto name = extract_mark_from_value(e)) marks.emplace_back(*name);
  };
  for (const Stmt* s : statements) {
    auto* a = as<Assign>(s, NodeKind::Assign);
    if (a == nullptr || a->targets.size != 1 || !is_name(a->targets[0], "qor_mark")) continue;
    add(a->value);
    if (a->value->kind == NodeKind::List || a->value->kind == NodeKind::Tuple)
      for (const Expr* e : static_cast<const Sequence*>(a->value)->elts) add(e);
  }
  return marks;
}

// An integer literal as a double, also beyond 64 bits.
double int_value(const Constant& c) {
  if (!c.int_overflow) return static_cast<double>(c.int_value);
  std::string digits;
  for (char ch : c.text)
    if (ch != '_') digits += ch;
  int base = 10;
  size_t i = 0;
  if (digits.size() > 1 && digits[0] == '0') {
    char b = digits[1] | 0x20;
    if (b == 'x') base = 16, i = 2;
    else if (b == 'o') base = 8, i = 2;
    else if (b == 'b') base = 2, i = 2;
  }
  double v = 0.0;
  for (; i < digits.size(); ++i) {
    char ch = digits[i];
    int d = ch <= '9' ? ch - '0' : (ch | 0x20) - 'a' + 10;
    v = v * base + d;
  }
  return v;
}

double sleep_ms(const Expr* value) {
  auto* call = as<Call>(value, NodeKind::Call);
  if (call == nullptr) return 0.0;
  auto* attr = as<Attribute>(call->func, NodeKind::Attribute);
  if (attr == nullptr || attr->attr != "sleep") return 0.0;
  if (!is_name(attr->value, "time") && !is_name(attr->value, "asyncio")) return 0.0;
  if (call->args.size == 0) return 50.0;
  auto* c = as<Constant>(call->args[0], NodeKind::Constant);
  if (c == nullptr) return 50.0;
  if (c->value_kind == ConstantKind::Int) return int_value(*c) * 1000.0;
  if (c->value_kind == ConstantKind::Float) return c->float_value * 1000.0;
  return 50.0;
}

}  // namespace

Dynamism module_dynamism(Span<Stmt*> statements, const StdlibNames* names) {
  Dynamism found = Dynamism::None;
  for (const Stmt* s : statements) {
    Dynamism d = statement_dynamism(s, names, false);
    if (d == Dynamism::Hidden) return d;
    found = std::max(found, d);
  }
  return found;
}

bool is_dynamic_module(Span<Stmt*> statements, const StdlibNames* names) {
  return module_dynamism(statements, names) != Dynamism::None;
}

double compute_body_weight(Span<Stmt*> body, bool is_async, size_t fixture_params, double module_weight) {
  // Reused: every test of every module passes here, most with a body of a statement or two.
  thread_local std::vector<const Stmt*> work;
  work.assign(body.begin(), body.end());
  uint64_t statements = 0;
  double sleep = 0.0;
  while (!work.empty()) {
    const Stmt* s = work.back();
    work.pop_back();
    if (is_function_def(s)) continue;
    ++statements;
    if (s->kind == NodeKind::Expr) {
      const Expr* v = static_cast<const ExprStmt*>(s)->value;
      if (v->kind == NodeKind::Await) v = static_cast<const Await*>(v)->value;
      sleep += sleep_ms(v);
    }
    for (const Stmt* child : compound_children(*s)) work.push_back(child);
  }
  double async_extra = is_async ? 10.0 : 0.0;
  return module_weight + (static_cast<double>(statements) / 10.0 +
                          (3.0 * static_cast<double>(fixture_params) + ((sleep + 2.0) + async_extra)));
}

bool is_literal_expr(const Expr* e) {
  if (e == nullptr) return false;
  switch (e->kind) {
    case NodeKind::Constant: return true;
    case NodeKind::List:
    case NodeKind::Tuple:
    case NodeKind::Set:
      for (const Expr* x : static_cast<const Sequence*>(e)->elts)
        if (!is_literal_expr(x)) return false;
      return true;
    case NodeKind::Dict: {
      auto* d = static_cast<const Dict*>(e);
      for (uint32_t i = 0; i < d->keys.size; ++i)
        if (d->keys[i] == nullptr || !is_literal_expr(d->keys[i]) || !is_literal_expr(d->values[i])) return false;
      return true;
    }
    default: return false;
  }
}

std::optional<PrescanMarker> extract_prescan_marker(const Expr* decorator) {
  auto name = extract_mark_name(decorator);
  if (!name) return std::nullopt;
  PrescanMarker m{std::string(*name), false};
  if (auto* call = as<Call>(decorator, NodeKind::Call)) {
    for (const Expr* a : call->args)
      if (!is_literal_expr(a)) m.has_dynamic_args = true;
    for (const Keyword* k : call->keywords)
      if (!is_literal_expr(k->value)) m.has_dynamic_args = true;
  }
  return m;
}

std::optional<std::string_view> extract_mark_from_value(const Expr* e) {
  if (auto* call = as<Call>(e, NodeKind::Call)) e = call->func;
  auto* outer = as<Attribute>(e, NodeKind::Attribute);
  if (outer == nullptr) return std::nullopt;
  if (is_name(outer->value, "mark")) return outer->attr;
  auto* mark = as<Attribute>(outer->value, NodeKind::Attribute);
  if (mark == nullptr || mark->attr != "mark") return std::nullopt;
  auto* ns = as<Name>(mark->value, NodeKind::Name);
  if (ns == nullptr || !is_quorvel_namespace(ns->id)) return std::nullopt;
  return outer->attr;
}

std::vector<std::string> extract_fixture_param_names(const Arguments& params) {
  std::vector<std::string> names;
  auto check = [&](const Arg* a) {
    auto* sub = as<Subscript>(a->annotation, NodeKind::Subscript);
    if (sub == nullptr) return;
    bool fixture = is_name(sub->value, "Fixture");
    if (auto* attr = as<Attribute>(sub->value, NodeKind::Attribute)) {
      auto* ns = as<Name>(attr->value, NodeKind::Name);
      fixture = attr->attr == "Fixture" && ns != nullptr && is_quorvel_namespace(ns->id);
    }
    if (fixture) names.emplace_back(a->arg);
  };
  for (const Arg* a : params.args) check(a);
  for (const Arg* a : params.kwonlyargs) check(a);
  return names;
}

std::vector<std::string> extract_parametrize_kwarg_names(Span<Expr*> decorators) {
  std::vector<std::string> names;
  for (const Expr* d : decorators) {
    auto* call = as<Call>(d, NodeKind::Call);
    if (call == nullptr) continue;
    auto* attr = as<Attribute>(call->func, NodeKind::Attribute);
    if (attr == nullptr || attr->attr != "parametrize") continue;
    bool ok = false;
    if (auto* mark = as<Attribute>(attr->value, NodeKind::Attribute)) {
      auto* ns = as<Name>(mark->value, NodeKind::Name);
      ok = mark->attr == "mark" && ns != nullptr && is_quorvel_namespace(ns->id);
    } else if (auto* n = as<Name>(attr->value, NodeKind::Name)) {
      ok = n->id == "quorvel" || n->id == "qor" || n->id == "mark";
    }
    if (!ok) continue;
    for (const Keyword* k : call->keywords)
      if (k->has_arg) names.emplace_back(k->arg);
  }
  return names;
}

PrescanResult prescan_module(ParsedModule module, bool keep_ast) {
  LineIndex index = build_line_index(module.source);
  double weight = module_weight(module.statements);
  PrescanPayload payload;
  // Counted first: an item is large, and a vector grown by doubling would touch about twice the
  // fresh memory its items need (a module may hold thousands of tests).
  std::size_t count = 0;
  walk_test_defs(module.statements, [&count](bool, const FunctionDef&, const ClassDef*) { ++count; });
  payload.items.reserve(count);
  walk_test_defs(module.statements, [&](bool is_async, const FunctionDef& f, const ClassDef* cls) {
    // Filled where it stays: the list was sized for every test above.
    PrescanItem& item = payload.items.emplace_back();
    item.name = std::string(f.name);
    for (const Expr* d : f.decorator_list)
      if (auto m = extract_prescan_marker(d)) item.markers.push_back(std::move(*m));
    item.parametrize_args = extract_parametrize_kwarg_names(f.decorator_list);
    item.fixture_params = extract_fixture_param_names(*f.args);
    if (cls != nullptr) item.class_name = std::string(cls->name);
    item.line = offset_to_line(index, f.offset);
    item.body_weight = compute_body_weight(f.body, is_async, item.fixture_params.size(), weight);
    item.is_async = is_async;
  });
  // A module that shows no test may still make or inherit some: only one that cannot is empty.
  Dynamism dynamism = module_dynamism(module.statements, stdlib_names());
  if (payload.items.empty() && dynamism != Dynamism::Hidden) return NoTests{};
  payload.is_dynamic = dynamism != Dynamism::None;
  payload.hides_tests = dynamism == Dynamism::Hidden;
  payload.module_marks = module_marks(module.statements);
  payload.defines_fixtures = defines_fixtures(module.statements);
  // The text is in memory already: hashing it costs little next to parsing it.
  payload.size = module.source.size();
  payload.content_hash = cache::content_hash(module.source);
  if (keep_ast) {
    payload.source = module.source;
    payload.statements = module.statements;
    payload.tree = std::move(module.tree);
  }
  return Parsed{std::move(payload)};
}

PrescanResult prescan_with_ast(const std::string& path, bool keep_ast) {
  std::optional<ParsedModule> module = parse_file(path);
  if (!module) return Unparseable{};
  return prescan_module(std::move(*module), keep_ast);
}

PrescanFixtureResult prescan_fixture_module(const std::string& path) {
  std::optional<ParsedModule> module = parse_file(path);
  if (!module) return Unparseable{};
  LineIndex index = build_line_index(module->source);
  PrescanFixturePayload payload;
  bool decorated = false;
  for (const Stmt* s : module->statements) {
    if (!is_function_def(s)) continue;
    auto* f = static_cast<const FunctionDef*>(s);
    if (!f->decorator_list.empty()) decorated = true;
    for (const Expr* d : f->decorator_list) {
      auto* call = as<Call>(d, NodeKind::Call);
      if (call == nullptr || call->args.size != 0) continue;
      bool named = is_name(call->func, "fixture");
      if (auto* attr = as<Attribute>(call->func, NodeKind::Attribute)) {
        auto* ns = as<Name>(attr->value, NodeKind::Name);
        named = attr->attr == "fixture" && ns != nullptr && is_quorvel_namespace(ns->id);
      }
      if (!named) continue;
      const Keyword* lifetime = nullptr;
      for (const Keyword* k : call->keywords) {
        if (k->has_arg && k->arg == "lifetime") {
          lifetime = k;
          break;
        }
      }
      if (lifetime == nullptr) continue;
      auto* text = as<Constant>(lifetime->value, NodeKind::Constant);
      if (text == nullptr || text->value_kind != ConstantKind::Str) continue;
      payload.declarations.push_back(PrescanDeclaration{std::string(f->name), std::string(text->text),
                                                        offset_to_line(index, f->offset),
                                                        s->kind == NodeKind::AsyncFunctionDef});
      break;
    }
  }
  if (!payload.declarations.empty()) return Declared{std::move(payload)};
  return NoDeclarations{decorated};
}

}  // namespace quorvel::prescan
