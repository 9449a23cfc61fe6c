#include "prescan/prescan.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <unordered_map>

#include "cache/content_hash.h"
#include "prescan/expr_walk.h"
#include "prescan/reading.h"
#include "prescan/stdlib_names.h"
#include "python_ast/parser.h"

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

// A plain name that may hold a test: what a target binds, or what a call is handed.
bool names_a_test(const Expr* e) {
  auto* n = as<Name>(e, NodeKind::Name);
  return n != nullptr && is_test_name(n->id);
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
  if (names_a_test(target)) return !never_a_function(value);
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
      return a->value != nullptr && names_a_test(a->target) && !never_a_function(a->value) ? Dynamism::Hidden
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

// ---- what the module runs on import ----

// A mark of the package used as a decorator, called or not, as the file's bindings prove it.
bool is_mark_expr(const QuorvelNames& q, const Expr* d) { return q.read(d).is_mark_or_parametrize(); }

bool is_sys_modules(const Expr* e) {
  auto* a = as<Attribute>(e, NodeKind::Attribute);
  return a != nullptr && a->attr == "modules" && is_name(a->value, "sys");
}

bool is_bare_call(const Expr* e, std::initializer_list<std::string_view> names) {
  auto* c = as<Call>(e, NodeKind::Call);
  auto* n = c == nullptr ? nullptr : as<Name>(c->func, NodeKind::Name);
  if (n == nullptr) return false;
  for (std::string_view name : names)
    if (n->id == name) return true;
  return false;
}

// Forms that reach a module's namespace, a test class or a test function from anywhere: code of
// a helper function may run on import (called at the top, or as a decorator).
bool reaches_namespace(const Expr* e) {
  if (is_sys_modules(e) || is_bare_call(e, {"globals", "setattr", "delattr"})) return true;
  // `TestX.test_y = ...`, `del TestX.test_y`, `test_x.marks = ...`: a test changed after its
  // definition.
  if (auto* a = as<Attribute>(e, NodeKind::Attribute)) return a->ctx != ExprContext::Load && names_a_test(a->value);
  // A test handed to other code (`add_cases(TestX)`), which may change it.
  auto* c = as<Call>(e, NodeKind::Call);
  if (c == nullptr) return false;
  for (const Expr* arg : c->args)
    if (names_a_test(arg) || (arg->kind == NodeKind::Starred && names_a_test(static_cast<const Starred*>(arg)->value)))
      return true;
  for (const Keyword* k : c->keywords)
    if (names_a_test(k->value)) return true;
  return false;
}

// Forms that change the namespace where the module's own top level runs them.
bool changes_namespace_at_top(const Expr* e) {
  if (reaches_namespace(e) || is_bare_call(e, {"exec", "eval"}) || e->kind == NodeKind::NamedExpr) return true;
  auto* c = as<Call>(e, NodeKind::Call);
  return c != nullptr && c->args.size == 0 && is_bare_call(e, {"vars", "locals"});
}

// Runs `found` over the expressions the module may evaluate before its tests run: everything
// but the bodies of its test functions and test methods, which run only as tests.
template <typename F>
bool any_expr_outside_tests(const Stmt* s, F&& found) {
  if (is_function_def(s))
    return walk::any_expr_in(s, !is_test_function_name(static_cast<const FunctionDef*>(s)->name), found);
  if (s->kind != NodeKind::ClassDef) return walk::any_expr_in(s, true, found);
  auto* c = static_cast<const ClassDef*>(s);
  if (walk::any_of(c->decorator_list, found) || walk::any_of(c->bases, found)) return true;
  for (const Keyword* k : c->keywords)
    if (walk::any_expr(k->value, found)) return true;
  for (const Stmt* m : c->body) {
    bool test = is_test_class_name(c->name) && is_function_def(m) &&
                is_test_function_name(static_cast<const FunctionDef*>(m)->name);
    if (test ? walk::any_expr_in(m, false, found) : any_expr_outside_tests(m, found)) return true;
  }
  return false;
}

// A test class whose body the import may change: a decorator other than a mark, class keywords
// (a metaclass among them).
bool test_class_changed(const QuorvelNames& q, const ClassDef& c) {
  if (!is_test_class_name(c.name)) return false;
  if (c.keywords.size != 0) return true;
  for (const Expr* d : c.decorator_list)
    if (!is_mark_expr(q, d)) return true;
  return false;
}

// Runs `found` over the statement and those nested in it but the bodies of test functions and
// test methods, which run only as tests.
template <typename F>
bool any_stmt_outside_tests(const Stmt* s, F&& found) {
  if (is_function_def(s) && is_test_function_name(static_cast<const FunctionDef*>(s)->name)) return found(s);
  auto* c = as<ClassDef>(s, NodeKind::ClassDef);
  if (c == nullptr || !is_test_class_name(c->name)) return walk::any_stmt(s, found);
  if (found(s)) return true;
  for (const Stmt* m : c->body)
    if (!(is_function_def(m) && is_test_function_name(static_cast<const FunctionDef*>(m)->name)) &&
        walk::any_stmt(m, found))
      return true;
  return false;
}

// Code of the module that binds a test name in the module's namespace when it is called.
bool declares_test_global(const Stmt* s) {
  return any_stmt_outside_tests(s, [](const Stmt* inner) {
    if (inner->kind != NodeKind::Global) return false;
    for (std::string_view name : static_cast<const Global*>(inner)->names)
      if (is_test_name(name)) return true;
    return false;
  });
}

// Whether the module may make tests or change its test classes at run time in a way no
// statement's shape shows: through its namespace, `setattr`, `exec`, an assignment expression.
bool made_at_run_time(const QuorvelNames& q, Span<Stmt*> statements) {
  for (const Stmt* s : statements) {
    if (walk::any_expr_in(s, false, changes_namespace_at_top)) return true;
    if (any_expr_outside_tests(s, reaches_namespace)) return true;
    if (s->kind == NodeKind::ClassDef && test_class_changed(q, *static_cast<const ClassDef*>(s))) return true;
    if ((is_function_def(s) || s->kind == NodeKind::ClassDef) && declares_test_global(s)) return true;
  }
  return false;
}

// ---- what a statement proves ----

bool evaluates_code(const Expr* e) {
  return walk::any_expr(e, [](const Expr* x) {
    return x->kind == NodeKind::Call || x->kind == NodeKind::NamedExpr || x->kind == NodeKind::Lambda;
  });
}

// A constant or a display (list, tuple, set, dict) of such; with `signed_numbers`, a constant
// may also be written with a sign.
bool is_literal(const Expr* e, bool signed_numbers) {
  if (e == nullptr) return false;
  if (auto* u = as<UnaryOp>(e, NodeKind::UnaryOp); u != nullptr && signed_numbers)
    return (u->op == UnaryOpKind::USub || u->op == UnaryOpKind::UAdd) && as<Constant>(u->operand, NodeKind::Constant);
  switch (e->kind) {
    case NodeKind::Constant: return true;
    case NodeKind::List:
    case NodeKind::Tuple:
    case NodeKind::Set:
      for (const Expr* x : static_cast<const Sequence*>(e)->elts)
        if (!is_literal(x, signed_numbers)) return false;
      return true;
    case NodeKind::Dict: {
      auto* d = static_cast<const Dict*>(e);
      for (uint32_t i = 0; i < d->keys.size; ++i)
        if (!is_literal(d->keys[i], signed_numbers) || !is_literal(d->values[i], signed_numbers)) return false;
      return true;
    }
    default: return false;
  }
}

// A constant, also a number written with a sign, or a display of such.
bool is_literal_data(const Expr* e) { return is_literal(e, true); }

// A mark's arguments evaluated on import: they must run nothing.
bool evaluates_code_in_args(const Expr* d) {
  auto* c = as<Call>(d, NodeKind::Call);
  if (c == nullptr) return false;
  for (const Expr* a : c->args)
    if (evaluates_code(a)) return true;
  for (const Keyword* k : c->keywords)
    if (evaluates_code(k->value)) return true;
  return false;
}

bool always_there(const StdlibNames* names, std::string_view module) {
  std::string_view top = first_part(module);
  return top == "quorvel" || top == "__future__" || (names != nullptr && names->contains(top));
}

bool binds_test_like(const Alias& a) { return is_test_name(a.has_asname ? a.asname : first_part(a.name)); }

bool decorated_by_marks_only(const QuorvelNames& q, Span<Expr*> decorators) {
  for (const Expr* d : decorators)
    if (!is_mark_expr(q, d) || evaluates_code_in_args(d)) return false;
  return true;
}

bool inert_statement(const QuorvelNames& q, const Stmt* s, const StdlibNames* names, bool in_class);

bool all_inert(const QuorvelNames& q, Span<Stmt*> body, const StdlibNames* names, bool in_class) {
  for (const Stmt* s : body)
    if (!inert_statement(q, s, names, in_class)) return false;
  return true;
}

bool inert_arguments(const Arguments* a) {
  return !walk::any_in_arguments(
      a, [](const Expr* x) { return x->kind == NodeKind::Call || x->kind == NodeKind::NamedExpr; });
}

// A statement that cannot make a test however the module is imported. Methods of a class that
// is not a test class are never tests, whatever their names.
bool inert_statement(const QuorvelNames& q, const Stmt* s, const StdlibNames* names, bool in_class) {
  switch (s->kind) {
    // A module of the project may be missing or fail as it loads: the import then reports the
    // file broken, which skipping it would hide. Only quorvel and the standard library are there.
    case NodeKind::Import:
      for (const Alias& a : static_cast<const Import*>(s)->names)
        if (binds_test_like(a) || !always_there(names, a.name)) return false;
      return true;
    case NodeKind::ImportFrom: {
      auto* f = static_cast<const ImportFrom*>(s);
      if (f->level != 0 || !f->has_module || !always_there(names, f->module)) return false;
      for (const Alias& a : f->names) {
        if (a.name == "*") {
          if (names == nullptr || names->empty()) return false;
          if (!names->contains(first_part(f->has_module ? f->module : std::string_view()))) return false;
        } else if (binds_test_like(a)) {
          return false;
        }
      }
      return true;
    }
    case NodeKind::FunctionDef:
    case NodeKind::AsyncFunctionDef: {
      auto* f = static_cast<const FunctionDef*>(s);
      if (!in_class && is_test_function_name(f->name)) return false;
      return decorated_by_marks_only(q, f->decorator_list) && inert_arguments(f->args) && !evaluates_code(f->returns) &&
             !declares_test_global(s);
    }
    case NodeKind::ClassDef: {
      auto* c = static_cast<const ClassDef*>(s);
      if (is_test_class_name(c->name) || c->keywords.size != 0) return false;
      // A base class's own code (`__init_subclass__`) runs for the class: only `object` proves nothing does.
      for (const Expr* base : c->bases)
        if (!is_name(base, "object")) return false;
      return decorated_by_marks_only(q, c->decorator_list) && all_inert(q, c->body, names, true);
    }
    case NodeKind::Assign: {
      auto* a = static_cast<const Assign*>(s);
      for (const Expr* t : a->targets) {
        auto* n = as<Name>(t, NodeKind::Name);
        if (n == nullptr || is_test_name(n->id)) return false;
      }
      return is_literal_data(a->value);
    }
    case NodeKind::AnnAssign: {
      auto* a = static_cast<const AnnAssign*>(s);
      auto* n = as<Name>(a->target, NodeKind::Name);
      if (n == nullptr || is_test_name(n->id) || evaluates_code(a->annotation)) return false;
      return a->value == nullptr || is_literal_data(a->value);
    }
    case NodeKind::Expr: return static_cast<const ExprStmt*>(s)->value->kind == NodeKind::Constant;
    case NodeKind::Pass: return true;
    case NodeKind::If: {
      auto* i = static_cast<const If*>(s);
      return !in_class && is_main_guard(q.bindings(), i->test) && all_inert(q, i->orelse, names, false);
    }
    default: return false;
  }
}

// ---- where a test's cases come from ----

// The top-level names of a module bound once, to literal data, and used nowhere but in that
// binding and as parametrisation arguments (checked by `LiteralNames::uses`): a list that code
// could change or rebind is not known from the text.
class LiteralNames {
 public:
  LiteralNames(const QuorvelNames& quorvel, Span<Stmt*> statements) : quorvel_(quorvel) {
    const TopBindings& bindings = quorvel_.bindings();
    // Names bound where the reading does not follow (a star import, a pattern) may be any.
    if (bindings.unknown_names()) return;
    for (const Stmt* s : statements) {
      auto* a = as<Assign>(s, NodeKind::Assign);
      if (a == nullptr || !is_literal_data(a->value)) continue;
      for (const Expr* t : a->targets)
        if (auto* n = as<Name>(t, NodeKind::Name); n != nullptr && bindings.count(n->id) == 1)
          literal_.emplace(n->id, 0);
    }
    if (literal_.empty()) return;
    // Every other mention, outside the bodies of tests (which run after collection): each
    // binding above is one.
    for (const Stmt* s : statements) {
      any_expr_outside_tests(s, [this](const Expr* e) {
        if (auto* n = as<Name>(e, NodeKind::Name))
          if (auto it = literal_.find(n->id); it != literal_.end()) ++it->second;
        return false;
      });
    }
  }

  /// Whether `name` is the builtin of that name: the module's code never binds it.
  bool builtin(std::string_view name) const { return quorvel_.bindings().builtin(name); }

  /// The file's bindings of quorvel's names.
  const QuorvelNames& quorvel() const { return quorvel_; }

  /// Whether `name` is bound once to literal data (a use that is not counted).
  bool literal(std::string_view name) const { return literal_.contains(name); }

  /// Counts a use of `name` as a parametrisation argument; false when it is no literal name.
  bool use(std::string_view name) {
    if (!literal_.contains(name)) return false;
    ++used_[name];
    return true;
  }

  /// Whether every literal name used is mentioned nowhere else.
  bool uses_only_as_data() const {
    for (const auto& [name, count] : used_)
      if (literal_.at(name) != count + 1) return false;
    return true;
  }

 private:
  const QuorvelNames& quorvel_;
  std::unordered_map<std::string_view, int> literal_;
  std::unordered_map<std::string_view, int> used_;
};

bool is_int_literal(const Expr* e) {
  if (auto* u = as<UnaryOp>(e, NodeKind::UnaryOp); u != nullptr && u->op == UnaryOpKind::USub) e = u->operand;
  auto* k = as<Constant>(e, NodeKind::Constant);
  return k != nullptr && k->value_kind == ConstantKind::Int;
}

// A call of a builtin that makes data of data and runs no code of the project: `range` of
// integers; `list`, `tuple`, `set`, `frozenset` of one such argument; `dict` of one and of
// keywords. Each holds only while the module never binds the name; `data` says whether an
// argument is such data.
template <typename F>
bool is_data_call(const Call& c, const LiteralNames& names, F&& data) {
  auto* f = as<Name>(c.func, NodeKind::Name);
  if (f == nullptr || !names.builtin(f->id)) return false;
  if (f->id == "range") {
    if (c.keywords.size != 0 || c.args.size == 0 || c.args.size > 3) return false;
    for (const Expr* a : c.args)
      if (!is_int_literal(a)) return false;
    return true;
  }
  bool is_dict = f->id == "dict";
  if (!is_dict && f->id != "list" && f->id != "tuple" && f->id != "set" && f->id != "frozenset") return false;
  if (c.args.size > 1 || (!is_dict && c.keywords.size != 0)) return false;
  for (const Expr* a : c.args)
    if (a->kind == NodeKind::Starred || !data(a)) return false;
  for (const Keyword* k : c.keywords)
    if (!k->has_arg || !data(k->value)) return false;
  return true;
}

// Literal data: literals, names `name` accepts, and the builtin forms of is_data_call over such
// data (`list(range(10))`, `[*range(3)]`, `dict(a=1)`). One walk for every place that asks, so a
// form taught here is data everywhere.
template <typename N>
bool is_data(const Expr* e, const LiteralNames& names, const N& name) {
  if (auto* n = as<Name>(e, NodeKind::Name)) return name(n->id);
  if (auto* st = as<Starred>(e, NodeKind::Starred)) return is_data(st->value, names, name);
  if (auto* c = as<Call>(e, NodeKind::Call))
    return is_data_call(*c, names, [&](const Expr* a) { return is_data(a, names, name); });
  switch (e->kind) {
    case NodeKind::List:
    case NodeKind::Tuple:
    case NodeKind::Set:
      for (const Expr* x : static_cast<const Sequence*>(e)->elts)
        if (!is_data(x, names, name)) return false;
      return true;
    case NodeKind::Dict: {
      auto* d = static_cast<const Dict*>(e);
      for (uint32_t i = 0; i < d->keys.size; ++i)
        if (d->keys[i] == nullptr || !is_literal_data(d->keys[i]) || !is_data(d->values[i], names, name)) return false;
      return true;
    }
    default: return is_literal_data(e);
  }
}

// Data as a parametrisation argument: a name counts only as a literal one, and each use of it is
// counted (LiteralNames::uses_only_as_data).
bool is_case_data(const Expr* e, LiteralNames& names) {
  return is_data(e, names, [&names](std::string_view id) { return names.use(id); });
}

// The same without counting uses: what a call anywhere else in the module may take and still
// run nothing of the project.
bool is_plain_data(const Expr* e, const LiteralNames& names) {
  return is_data(e, names, [&names](std::string_view id) { return names.literal(id); });
}

// A call the import makes that runs no code of the project: one of quorvel's marks with data
// arguments, or a builtin data form. Anything else (a helper, `importlib.import_module`, a
// project decorator) may change what the module holds in ways its text does not show.
bool runs_no_project_code(const Call& c, const LiteralNames& names) {
  if (names.quorvel().read(&c).is_mark_or_parametrize()) {
    for (const Expr* a : c.args)
      if (!is_plain_data(a, names)) return false;
    for (const Keyword* k : c.keywords)
      if (!k->has_arg || !is_plain_data(k->value, names)) return false;
    return true;
  }
  return is_data_call(c, names, [&names](const Expr* a) { return is_plain_data(a, names); });
}

// Whether the module's import calls only what runs no code of the project: every call outside
// the bodies of tests, every decorator a function or class outside tests gets (a decorator is
// called on what it decorates), every class with a base or keywords (its metaclass runs).
bool import_calls_only_data(Span<Stmt*> statements, const LiteralNames& names) {
  auto bad_call = [&names](const Expr* e) {
    auto* c = as<Call>(e, NodeKind::Call);
    return c != nullptr && !runs_no_project_code(*c, names);
  };
  auto bad_definition = [&names](const Stmt* s) {
    Span<Expr*> decorators;
    if (is_function_def(s)) {
      decorators = static_cast<const FunctionDef*>(s)->decorator_list;
    } else if (auto* c = as<ClassDef>(s, NodeKind::ClassDef)) {
      if (c->keywords.size != 0) return true;
      for (const Expr* base : c->bases)
        if (!is_name(base, "object")) return true;
      decorators = c->decorator_list;
    } else {
      return false;
    }
    for (const Expr* d : decorators) {
      MarkReading r = names.quorvel().read(d);
      if (!r.is_mark_or_parametrize() && r.kind != MarkReading::Kind::MethodHolder) return true;
    }
    return false;
  };
  // Function bodies run only when called: a call of one at import is itself a call found here.
  auto definitions_run = [&](auto& self, const Stmt* s) -> bool {
    if (bad_definition(s)) return true;
    if (is_function_def(s)) return false;
    for (const Stmt* child : compound_children(*s))
      if (self(self, child)) return true;
    return false;
  };
  for (const Stmt* s : statements)
    if (walk::any_expr_in(s, false, bad_call) || definitions_run(definitions_run, s)) return false;
  return true;
}

// A decorator of a test or test class that leaves its cases to the text: a mark, whose
// parametrisation is made of case data, or, on a method, the holder of a static or class method.
bool keeps_cases_in_text(const Expr* d, LiteralNames& names, bool method) {
  const QuorvelNames& q = names.quorvel();
  if (method && q.read(d).kind == MarkReading::Kind::MethodHolder) return true;
  if (!is_mark_expr(q, d)) return false;
  if (!is_parametrize_call(q, d)) return true;
  auto* c = static_cast<const Call*>(d);
  for (const Expr* a : c->args)
    if (!is_case_data(a, names)) return false;
  for (const Keyword* k : c->keywords)
    if (!k->has_arg || !is_case_data(k->value, names)) return false;
  return true;
}

bool marks_in_text(const Expr* value, LiteralNames& names) {
  if (value->kind == NodeKind::List || value->kind == NodeKind::Tuple) {
    for (const Expr* e : static_cast<const Sequence*>(value)->elts)
      if (!keeps_cases_in_text(e, names, false)) return false;
    return true;
  }
  return keeps_cases_in_text(value, names, false);
}

// Whether a top-level def carries quorvel's `fixture`, bare or called, as the reading proves the
// name quorvel's. Any other decorator that could declare one (a project's wrapper) is off the
// closed list, and such a file is imported whatever this says.
bool defines_fixtures(const QuorvelNames& q, Span<Stmt*> statements) {
  for (const Stmt* s : statements) {
    if (!is_function_def(s)) continue;
    for (const Expr* d : static_cast<const FunctionDef*>(s)->decorator_list) {
      auto* c = as<Call>(d, NodeKind::Call);
      if (q.is_fixture(c != nullptr ? c->func : d)) return true;
    }
  }
  return false;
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

namespace {

// The walk over test definitions, less the defs the file proves fixtures or, outside a class,
// static or class methods: those are never tests, whatever their names. In a class whose body
// binds the decorator's names nothing is proven.
template <typename Visitor>
void walk_tests(const QuorvelNames& q, Span<Stmt*> statements, Visitor&& visit) {
  ClassScope scope;
  walk_test_defs(statements, [&](bool is_async, const FunctionDef& f, const ClassDef* cls) {
    if (declares_fixture(q, f) && (cls == nullptr || !scope.shadows_decorators(*cls, f))) return;
    if (cls == nullptr && held_outside_a_class(q, f)) return;
    visit(is_async, f, cls);
  });
}

bool cannot_make_a_test_in(const QuorvelNames& q, Span<Stmt*> statements, const StdlibNames* names) {
  return !open_shape(statements, q) && all_inert(q, statements, names, false);
}

bool cases_in_text_of(const QuorvelNames& q, Span<Stmt*> statements) {
  LiteralNames names(q, statements);
  if (q.tampered() || !import_calls_only_data(statements, names)) return false;
  bool in_text = true;
  ClassScope class_scope;
  walk_tests(q, statements, [&](bool, const FunctionDef& f, const ClassDef* cls) {
    if (cls != nullptr && class_scope.shadows_decorators(*cls, f)) in_text = false;
    for (const Expr* d : f.decorator_list)
      if (in_text && !keeps_cases_in_text(d, names, cls != nullptr)) in_text = false;
  });
  for (const Stmt* s : statements) {
    if (!in_text) return false;
    if (auto* c = as<ClassDef>(s, NodeKind::ClassDef); c != nullptr && is_test_class_name(c->name)) {
      for (const Expr* d : c->decorator_list)
        if (!keeps_cases_in_text(d, names, false)) return false;
      continue;
    }
    // `qor_mark` is read as the import leaves it: only one plain assignment of marks shows it.
    if (auto* a = as<Assign>(s, NodeKind::Assign);
        a != nullptr && a->targets.size == 1 && is_name(a->targets[0], "qor_mark")) {
      if (!marks_in_text(a->value, names)) return false;
      continue;
    }
    bool binds_marks = any_expr_outside_tests(s, [](const Expr* e) {
      auto* n = as<Name>(e, NodeKind::Name);
      return n != nullptr && n->ctx != ExprContext::Load && n->id == "qor_mark";
    });
    if (binds_marks) return false;
  }
  return in_text && names.uses_only_as_data();
}

Dynamism module_dynamism_of(const QuorvelNames& q, Span<Stmt*> statements, const StdlibNames* names) {
  Dynamism found = Dynamism::None;
  for (const Stmt* s : statements) {
    Dynamism d = statement_dynamism(s, names, false);
    if (d == Dynamism::Hidden) return d;
    found = std::max(found, d);
  }
  return made_at_run_time(q, statements) ? Dynamism::Hidden : found;
}

}  // namespace

// Each reads the module's bindings of quorvel's names for itself: a module pre-scanned reads them
// once, in its ModuleReading.
bool cannot_make_a_test(Span<Stmt*> statements, const StdlibNames* names) {
  return cannot_make_a_test_in(QuorvelNames(statements), statements, names);
}

bool cases_in_text(Span<Stmt*> statements) { return cases_in_text_of(QuorvelNames(statements), statements); }

Dynamism module_dynamism(Span<Stmt*> statements, const StdlibNames* names) {
  return module_dynamism_of(QuorvelNames(statements), statements, names);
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

PrescanResult prescan_module(ParsedModule module, bool keep_ast, Trust trust) {
  ModuleReading reading(module.statements, module.source, trust);
  const QuorvelNames& q = reading.names();
  LineIndex index = build_line_index(module.source);
  double weight = module_weight(module.statements);
  PrescanPayload payload;
  // Counted first: an item is large, and a vector grown by doubling would touch about twice the
  // fresh memory its items need (a module may hold thousands of tests).
  std::size_t count = 0;
  walk_tests(q, module.statements, [&count](bool, const FunctionDef&, const ClassDef*) { ++count; });
  payload.items.reserve(count);
  walk_tests(q, module.statements, [&](bool is_async, const FunctionDef& f, const ClassDef* cls) {
    // Filled where it stays: the list was sized for every test above.
    PrescanItem& item = payload.items.emplace_back();
    item.name = std::string(f.name);
    item.fixture_params = extract_fixture_param_names(*f.args);
    if (cls != nullptr) item.class_name = std::string(cls->name);
    item.line = offset_to_line(index, f.offset);
    item.body_weight = compute_body_weight(f.body, is_async, item.fixture_params.size(), weight);
    ModuleReading::TestFacts facts = reading.test(f, cls, is_async);
    item.marks = std::move(facts.marks);
    item.is_async = facts.is_async;
    item.id_is_name = facts.id_is_name;
  });
  // A module that shows no test may still make or inherit some: only one that cannot is empty.
  Dynamism dynamism = reading.trusted() ? module_dynamism_of(q, module.statements, stdlib_names()) : Dynamism::Hidden;
  if (payload.items.empty() && dynamism != Dynamism::Hidden) {
    if (cannot_make_a_test_in(q, module.statements, stdlib_names())) return NoTests{};
    dynamism = Dynamism::Hidden;
  }
  payload.is_dynamic = dynamism != Dynamism::None;
  payload.hides_tests = dynamism == Dynamism::Hidden;
  payload.defines_fixtures = defines_fixtures(q, module.statements);
  payload.cases_in_text = !payload.is_dynamic && cases_in_text_of(q, module.statements);
  payload.tests_proven = proves_tests(payload.items, !payload.is_dynamic);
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

PrescanResult prescan_with_ast(const std::string& path, bool keep_ast, Trust trust) {
  std::optional<ParsedModule> module = parse_file(path);
  if (!module) return Unparseable{};
  return prescan_module(std::move(*module), keep_ast, trust);
}

namespace {

// A decorated `def` inside a block the import runs (`try`, its `else`, an `if` or `with`): the
// block decides whether and how it is declared, which the text does not prove, so the module
// is imported like any whose declarations the reading cannot list.
bool declares_in_a_block(Span<Stmt*> statements) {
  auto decorated_def = [](const Stmt* s) {
    return is_function_def(s) && !static_cast<const FunctionDef*>(s)->decorator_list.empty();
  };
  auto nested = [&](auto& self, const Stmt* s) -> bool {
    if (is_function_def(s) || s->kind == NodeKind::ClassDef) return false;
    for (const Stmt* child : compound_children(*s))
      if (decorated_def(child) || self(self, child)) return true;
    return false;
  };
  for (const Stmt* s : statements)
    if (nested(nested, s)) return true;
  return false;
}

}  // namespace

PrescanFixtureResult prescan_fixture_module(const std::string& path, Trust trust) {
  std::optional<ParsedModule> module = parse_file(path);
  if (!module) return Unparseable{};
  LineIndex index = build_line_index(module->source);
  PrescanFixturePayload payload;
  // The decider of test files judges a fixture module too: a shape off the closed list may
  // declare fixtures however it likes (`db = qor.fixture(make)`, a loop, a project decorator),
  // so only a module whose every shape is on the list and which decorates nothing may be left
  // unimported; and `fixture` is quorvel's only where the file binds it from quorvel.
  ModuleReading reading(module->statements, module->source, trust);
  bool decorated = !reading.trusted() || declares_in_a_block(module->statements);
  for (const Stmt* s : module->statements) {
    if (!is_function_def(s)) continue;
    auto* f = static_cast<const FunctionDef*>(s);
    if (!f->decorator_list.empty()) decorated = true;
    for (const Expr* d : f->decorator_list) {
      auto* call = as<Call>(d, NodeKind::Call);
      if (call == nullptr || call->args.size != 0) continue;
      if (!reading.names().is_fixture(call->func)) continue;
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
