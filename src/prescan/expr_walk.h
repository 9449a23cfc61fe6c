/*
 * Searches a Python syntax tree for a node that a caller's predicate accepts, returning true at
 * the first match and false when none is found. `any_expr` tests a node and then descends into its
 * subexpressions by kind, using `any_of` for lists and `any_in_arguments` for a parameter list.
 * `any_expr_in` does the same for a statement: it visits the expressions the statement evaluates
 * and recurses into nested statements, entering function bodies only when asked. `any_stmt` visits
 * statements only, never their expressions, and reaches children through `compound_children`.
 */
#pragma once
// Walks over every expression a statement evaluates, for the pre-scan's rules that look for a
// form anywhere in the code a module runs on import (a call of `setattr`, a write through
// `globals()`, ...), not only in the shapes a top-level statement takes.

#include "python_ast/ast.h"
#include "python_ast/module.h"

namespace quorvel::prescan::walk {

using namespace python_ast;

/// True when `found` holds for `e` or for an expression inside it (a lambda's body included).
template <typename F>
bool any_expr(const Expr* e, F&& found);

template <typename F>
bool any_of(Span<Expr*> list, F&& found) {
  // Stops at the first element that matches; an empty span gives false, and a null entry reaches
  // `any_expr`, which gives false for it.
  for (const Expr* e : list)
    if (any_expr(e, found)) return true;
  return false;
}

template <typename F>
bool any_in_arguments(const Arguments* a, F&& found) {
  // A null parameter list, as in a lambda with no parameters, yields false.
  if (a == nullptr) return false;
  // Covers only what a def evaluates where it stands: defaults, keyword-only defaults and
  // annotations; parameter names are not expressions and are never passed to `found`.
  if (any_of(a->defaults, found) || any_of(a->kw_defaults, found)) return true;
  for (Span<Arg*> list : {a->posonlyargs, a->args, a->kwonlyargs})
    for (const Arg* arg : list)
      if (any_expr(arg->annotation, found)) return true;
  // `*args` and `**kwargs` may each be absent, so both are checked for null before their
  // annotations are read.
  for (const Arg* arg : {a->vararg, a->kwarg})
    if (arg != nullptr && any_expr(arg->annotation, found)) return true;
  return false;
}

template <typename F>
bool any_expr(const Expr* e, F&& found) {
  if (e == nullptr) return false;
  // Pre-order: `found` sees a node before its children, so a predicate that accepts a Call returns
  // there without visiting the call's arguments.
  if (found(e)) return true;
  switch (e->kind) {
    case NodeKind::BoolOp: return any_of(static_cast<const BoolOp*>(e)->values, found);
    case NodeKind::NamedExpr: {
      auto* n = static_cast<const NamedExpr*>(e);
      return any_expr(n->target, found) || any_expr(n->value, found);
    }
    case NodeKind::BinOp: {
      auto* b = static_cast<const BinOp*>(e);
      return any_expr(b->left, found) || any_expr(b->right, found);
    }
    case NodeKind::UnaryOp: return any_expr(static_cast<const UnaryOp*>(e)->operand, found);
    case NodeKind::Lambda: {
      auto* l = static_cast<const Lambda*>(e);
      return any_in_arguments(l->args, found) || any_expr(l->body, found);
    }
    case NodeKind::IfExp: {
      auto* i = static_cast<const IfExp*>(e);
      return any_expr(i->test, found) || any_expr(i->body, found) || any_expr(i->orelse, found);
    }
    case NodeKind::Dict: {
      auto* d = static_cast<const Dict*>(e);
      return any_of(d->keys, found) || any_of(d->values, found);
    }
    case NodeKind::Set:
    case NodeKind::List:
    case NodeKind::Tuple: return any_of(static_cast<const Sequence*>(e)->elts, found);
    case NodeKind::ListComp:
    case NodeKind::SetComp:
    case NodeKind::DictComp:
    case NodeKind::GeneratorExp: {
      auto* c = static_cast<const Comp*>(e);
      // One comprehension fills `key` and another fills `elt`; whichever is null goes to
      // `any_expr`, which returns false for it.
      if (any_expr(c->key, found) || any_expr(c->elt, found)) return true;
      // Every generator clause is checked: its target, its iterable and each of its `if` filters.
      for (const Comprehension* g : c->generators)
        if (any_expr(g->target, found) || any_expr(g->iter, found) || any_of(g->ifs, found)) return true;
      return false;
    }
    case NodeKind::Await:
    case NodeKind::Yield:
    case NodeKind::YieldFrom: return any_expr(static_cast<const Await*>(e)->value, found);
    case NodeKind::Compare: {
      auto* c = static_cast<const Compare*>(e);
      return any_expr(c->left, found) || any_of(c->comparators, found);
    }
    case NodeKind::Call: {
      auto* c = static_cast<const Call*>(e);
      if (any_expr(c->func, found) || any_of(c->args, found)) return true;
      for (const Keyword* k : c->keywords)
        if (any_expr(k->value, found)) return true;
      return false;
    }
    case NodeKind::FormattedValue: {
      auto* f = static_cast<const FormattedValue*>(e);
      return any_expr(f->value, found) || any_expr(f->format_spec, found);
    }
    // An f-string is walked through its parts, and each FormattedValue part also reaches its
    // format spec.
    case NodeKind::JoinedStr: return any_of(static_cast<const JoinedStr*>(e)->values, found);
    case NodeKind::Attribute: return any_expr(static_cast<const Attribute*>(e)->value, found);
    case NodeKind::Subscript: {
      auto* s = static_cast<const Subscript*>(e);
      return any_expr(s->value, found) || any_expr(s->slice, found);
    }
    case NodeKind::Starred: return any_expr(static_cast<const Starred*>(e)->value, found);
    case NodeKind::Slice: {
      auto* s = static_cast<const Slice*>(e);
      return any_expr(s->lower, found) || any_expr(s->upper, found) || any_expr(s->step, found);
    }
    // Any kind not listed is treated as a leaf; `found` has already been applied to it above.
    default: return false;  // Constant, Name
  }
}

/// True when `found` holds for an expression that the statement evaluates, or one of the
/// statements inside it evaluates; a function's body only with `into_functions` (it runs when
/// the function is called), a class's body always (it runs where the class stands).
template <typename F>
bool any_expr_in(const Stmt* s, bool into_functions, F&& found) {
  // Nested statements share the same `into_functions` flag, so a def at any depth follows the same
  // rule as a top-level one.
  auto body = [&](Span<Stmt*> list) {
    for (const Stmt* child : list)
      if (any_expr_in(child, into_functions, found)) return true;
    return false;
  };
  switch (s->kind) {
    case NodeKind::FunctionDef:
    case NodeKind::AsyncFunctionDef: {
      auto* f = static_cast<const FunctionDef*>(s);
      // Decorators, defaults, annotations and the return annotation are all evaluated where the
      // def stands, so they are searched even when `into_functions` is false.
      if (any_of(f->decorator_list, found) || any_in_arguments(f->args, found) || any_expr(f->returns, found))
        return true;
      return into_functions && body(f->body);
    }
    case NodeKind::ClassDef: {
      auto* c = static_cast<const ClassDef*>(s);
      if (any_of(c->decorator_list, found) || any_of(c->bases, found)) return true;
      for (const Keyword* k : c->keywords)
        if (any_expr(k->value, found)) return true;
      // With no `into_functions` check here, a function defined in a class body is still governed
      // by the flag when `body` reaches it.
      return body(c->body);
    }
    case NodeKind::Return: return any_expr(static_cast<const Return*>(s)->value, found);
    case NodeKind::Delete: return any_of(static_cast<const Delete*>(s)->targets, found);
    case NodeKind::Assign: {
      auto* a = static_cast<const Assign*>(s);
      return any_of(a->targets, found) || any_expr(a->value, found);
    }
    case NodeKind::AugAssign: {
      auto* a = static_cast<const AugAssign*>(s);
      return any_expr(a->target, found) || any_expr(a->value, found);
    }
    case NodeKind::AnnAssign: {
      auto* a = static_cast<const AnnAssign*>(s);
      return any_expr(a->target, found) || any_expr(a->annotation, found) || any_expr(a->value, found);
    }
    case NodeKind::For:
    case NodeKind::AsyncFor: {
      auto* f = static_cast<const For*>(s);
      // A loop's `else` block is searched as well, because it runs when the loop ends without
      // `break`.
      return any_expr(f->target, found) || any_expr(f->iter, found) || body(f->body) || body(f->orelse);
    }
    case NodeKind::While: {
      auto* w = static_cast<const While*>(s);
      return any_expr(w->test, found) || body(w->body) || body(w->orelse);
    }
    case NodeKind::If: {
      auto* i = static_cast<const If*>(s);
      return any_expr(i->test, found) || body(i->body) || body(i->orelse);
    }
    case NodeKind::With:
    case NodeKind::AsyncWith: {
      auto* w = static_cast<const With*>(s);
      for (const WithItem& item : w->items)
        if (any_expr(item.context_expr, found) || any_expr(item.optional_vars, found)) return true;
      return body(w->body);
    }
    case NodeKind::Match: {
      auto* m = static_cast<const Match*>(s);
      if (any_expr(m->subject, found)) return true;
      // Only a case's guard and body are searched; its pattern is not passed to `found`.
      for (const MatchCase& c : m->cases)
        if (any_expr(c.guard, found) || body(c.body)) return true;
      return false;
    }
    case NodeKind::Raise: {
      auto* r = static_cast<const Raise*>(s);
      return any_expr(r->exc, found) || any_expr(r->cause, found);
    }
    case NodeKind::Try:
    case NodeKind::TryStar: {
      auto* t = static_cast<const Try*>(s);
      // Handler bodies and exception types are searched after the try, else and finally blocks;
      // the order affects only where the search stops, not its result.
      if (body(t->body) || body(t->orelse) || body(t->finalbody)) return true;
      for (const ExceptHandler* h : t->handlers)
        if (any_expr(h->type, found) || body(h->body)) return true;
      return false;
    }
    case NodeKind::Assert: {
      auto* a = static_cast<const Assert*>(s);
      return any_expr(a->test, found) || any_expr(a->msg, found);
    }
    case NodeKind::Expr: return any_expr(static_cast<const ExprStmt*>(s)->value, found);
    // These statements evaluate no expression that the search needs to visit.
    default: return false;  // Import, ImportFrom, Global, Nonlocal, Pass, Break, Continue
  }
}

/// True when `found` holds for the statement or a statement nested in it, functions' and
/// classes' bodies included.
template <typename F>
bool any_stmt(const Stmt* s, F&& found) {
  // The predicate sees the outer statement before any nested one, so a match on a compound
  // statement stops before its children are visited.
  if (found(s)) return true;
  for (const Stmt* child : compound_children(*s))
    if (any_stmt(child, found)) return true;
  return false;
}

}  // namespace quorvel::prescan::walk
