#include "prescan/reading.h"

#include <atomic>

#include "prescan/expr_walk.h"
#include "python_ast/module.h"
#include "util/exact_roads.h"

namespace quorvel::prescan {

using namespace python_ast;

namespace {

std::atomic<bool> distrusted{false};

std::string_view first_part(std::string_view dotted) { return dotted.substr(0, dotted.find('.')); }

bool is_test_function(const Stmt* s) {
  return is_function_def(s) && static_cast<const FunctionDef*>(s)->name.substr(0, 5) == "test_";
}

// Calls `found` for each statement the module may run before its tests run, nested ones
// included: the bodies of test functions and test methods run only as tests, after every
// module is collected, so what they do is no concern of the reading (and they are most of it).
template <typename F>
bool any_stmt_before_tests(const Stmt* s, F&& found) {
  if (found(s)) return true;
  if (is_test_function(s)) return false;
  for (const Stmt* child : compound_children(*s))
    if (any_stmt_before_tests(child, found)) return true;
  return false;
}

}  // namespace

bool reading_trusted() { return !util::exact_roads() && !distrusted.load(std::memory_order_relaxed); }

void distrust_reading() { distrusted.store(true, std::memory_order_relaxed); }

bool writes_quorvel_names(const std::string& path) {
  auto module = parse_file(path);
  return module && QuorvelNames(module->statements).tampered();
}

// ---- bindings ----

TopBindings::TopBindings(Span<Stmt*> statements) {
  for (const Stmt* s : statements) {
    count_statement(s);
    // A function that declares a name global rebinds it whenever it is called.
    any_stmt_before_tests(s, [this](const Stmt* inner) {
      if (inner->kind == NodeKind::Global)
        for (std::string_view name : static_cast<const Global*>(inner)->names) bind(name);
      return false;
    });
  }
}

int TopBindings::count(std::string_view name) const {
  auto it = counts_.find(name);
  return it == counts_.end() ? 0 : it->second;
}

void TopBindings::bind_target(const Expr* t) {
  walk::any_expr(t, [this](const Expr* e) {
    if (auto* n = as<Name>(e, NodeKind::Name); n != nullptr && n->ctx != ExprContext::Load) bind(n->id);
    return false;
  });
}

void TopBindings::count_statement(const Stmt* s) {
  walk::any_expr_in(s, false, [this](const Expr* e) {
    if (auto* n = as<NamedExpr>(e, NodeKind::NamedExpr)) bind_target(n->target);
    return false;
  });
  switch (s->kind) {
    case NodeKind::FunctionDef:
    case NodeKind::AsyncFunctionDef: bind(static_cast<const FunctionDef*>(s)->name); return;
    case NodeKind::ClassDef: bind(static_cast<const ClassDef*>(s)->name); return;
    case NodeKind::Assign:
      for (const Expr* t : static_cast<const Assign*>(s)->targets) bind_target(t);
      return;
    case NodeKind::AugAssign: bind_target(static_cast<const AugAssign*>(s)->target); return;
    case NodeKind::AnnAssign: bind_target(static_cast<const AnnAssign*>(s)->target); return;
    case NodeKind::Delete:
      for (const Expr* t : static_cast<const Delete*>(s)->targets) bind_target(t);
      return;
    case NodeKind::For:
    case NodeKind::AsyncFor: bind_target(static_cast<const For*>(s)->target); break;
    case NodeKind::With:
    case NodeKind::AsyncWith:
      for (const WithItem& item : static_cast<const With*>(s)->items)
        if (item.optional_vars != nullptr) bind_target(item.optional_vars);
      break;
    case NodeKind::Import:
      for (const Alias& a : static_cast<const Import*>(s)->names) bind(a.has_asname ? a.asname : first_part(a.name));
      return;
    case NodeKind::ImportFrom:
      for (const Alias& a : static_cast<const ImportFrom*>(s)->names) {
        if (a.name == "*") unknown_ = true;
        else bind(a.has_asname ? a.asname : a.name);
      }
      return;
    case NodeKind::Try:
    case NodeKind::TryStar:
      for (const ExceptHandler* h : static_cast<const Try*>(s)->handlers)
        if (h->has_name) bind(h->name);
      break;
    // Names a pattern captures are not followed.
    case NodeKind::Match: unknown_ = true; break;
    default: break;
  }
  for (const Stmt* child : compound_children(*s)) count_statement(child);
}

// ---- quorvel's names ----

QuorvelNames::QuorvelNames(Span<Stmt*> statements) : bindings_(statements) {
  if (bindings_.unknown_names()) return;
  auto take = [this](std::string_view name, Bound bound) {
    if (bindings_.count(name) == 1) roles_.insert_or_assign(name, bound);
  };
  // In order: an alias names what an earlier binding proved (`slow = qor.mark.slow`).
  for (const Stmt* s : statements) {
    if (auto* imp = as<Import>(s, NodeKind::Import)) {
      for (const Alias& a : imp->names)
        if (a.name == "quorvel") take(a.has_asname ? a.asname : a.name, Bound{Role::Module, {}});
    } else if (auto* from = as<ImportFrom>(s, NodeKind::ImportFrom)) {
      if (!from->has_module || from->module != "quorvel" || from->level != 0) continue;
      for (const Alias& a : from->names) {
        std::string_view bound = a.has_asname ? a.asname : a.name;
        if (a.name == "mark") take(bound, Bound{Role::MarkNamespace, {}});
        else if (a.name == "parametrize") take(bound, Bound{Role::Parametrize, {}});
      }
    } else if (auto* assign = as<Assign>(s, NodeKind::Assign)) {
      if (assign->targets.size != 1) continue;
      auto* n = as<Name>(assign->targets[0], NodeKind::Name);
      if (n == nullptr) continue;
      if (auto bound = role_of_value(assign->value)) take(n->id, *bound);
    }
  }
  if (!roles_.empty()) find_tampering(statements);
}

const QuorvelNames::Bound* QuorvelNames::role_of(const Expr* e) const {
  auto* n = as<Name>(e, NodeKind::Name);
  if (n == nullptr) return nullptr;
  auto it = roles_.find(n->id);
  return it == roles_.end() ? nullptr : &it->second;
}

std::optional<QuorvelNames::Bound> QuorvelNames::role_of_value(const Expr* value) const {
  if (const Bound* b = role_of(value)) return *b;
  auto* a = as<Attribute>(value, NodeKind::Attribute);
  if (a == nullptr) return std::nullopt;
  if (const Bound* b = role_of(a->value); b != nullptr && b->role == Role::Module) {
    if (a->attr == "mark") return Bound{Role::MarkNamespace, {}};
    if (a->attr == "parametrize") return Bound{Role::Parametrize, {}};
    return std::nullopt;
  }
  MarkReading r = read(value);
  if (r.kind == MarkReading::Kind::Mark) return Bound{Role::Mark, r.name};
  return std::nullopt;
}

MarkReading QuorvelNames::read(const Expr* e) const {
  if (auto* c = as<Call>(e, NodeKind::Call)) e = c->func;
  if (auto* n = as<Name>(e, NodeKind::Name)) {
    if (const Bound* b = role_of(n)) {
      if (b->role == Role::Mark) return {MarkReading::Kind::Mark, b->mark};
      if (b->role == Role::Parametrize) return {MarkReading::Kind::Parametrize, {}};
      return {};
    }
    if ((n->id == "staticmethod" || n->id == "classmethod") && bindings_.builtin(n->id))
      return {MarkReading::Kind::MethodHolder, {}};
    return {};
  }
  auto* outer = as<Attribute>(e, NodeKind::Attribute);
  if (outer == nullptr) return {};
  const Bound* base = role_of(outer->value);
  bool mark_namespace = base != nullptr && base->role == Role::MarkNamespace;
  if (base != nullptr && base->role == Role::Module) {
    if (outer->attr == "parametrize") return {MarkReading::Kind::Parametrize, {}};
    return {};
  }
  if (auto* inner = as<Attribute>(outer->value, NodeKind::Attribute); inner != nullptr && inner->attr == "mark") {
    const Bound* module = role_of(inner->value);
    mark_namespace = module != nullptr && module->role == Role::Module;
  }
  if (!mark_namespace || outer->attr.empty() || outer->attr[0] == '_') return {};
  if (outer->attr == "parametrize") return {MarkReading::Kind::Parametrize, {}};
  return {MarkReading::Kind::Mark, outer->attr};
}

void QuorvelNames::find_tampering(Span<Stmt*> statements) {
  auto rooted_in_quorvel = [this](const Expr* e) {
    while (auto* a = as<Attribute>(e, NodeKind::Attribute)) e = a->value;
    return role_of(e) != nullptr;
  };
  auto found = [&](const Expr* e) {
    if (auto* a = as<Attribute>(e, NodeKind::Attribute))
      return a->ctx != ExprContext::Load && rooted_in_quorvel(a->value);
    auto* c = as<Call>(e, NodeKind::Call);
    if (c == nullptr) return false;
    // Handing quorvel's objects themselves to other code, which may change them.
    for (const Expr* arg : c->args) {
      const Expr* v = arg->kind == NodeKind::Starred ? static_cast<const Starred*>(arg)->value : arg;
      if (rooted_in_quorvel(v) && read(v).kind == MarkReading::Kind::Unknown) return true;
    }
    return false;
  };
  // Test bodies run only as tests, after every module is collected: what they do is no concern
  // of the reading (and they are most of a file). The rest runs, or may be called, on import.
  auto outside_test_bodies = [&](const Stmt* s) {
    if (is_test_function(s)) return walk::any_expr_in(s, false, found);
    auto* c = as<ClassDef>(s, NodeKind::ClassDef);
    if (c == nullptr) return walk::any_expr_in(s, true, found);
    if (walk::any_of(c->decorator_list, found) || walk::any_of(c->bases, found)) return true;
    for (const Keyword* k : c->keywords)
      if (walk::any_expr(k->value, found)) return true;
    for (const Stmt* m : c->body)
      if (walk::any_expr_in(m, !is_test_function(m), found)) return true;
    return false;
  };
  for (const Stmt* s : statements)
    if (outside_test_bodies(s)) {
      tampered_ = true;
      return;
    }
}

}  // namespace quorvel::prescan
