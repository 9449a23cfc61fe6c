// The syntax errors the host finds after parsing, while it builds a module's scopes and compiles
// it: a file its parser accepts may still never import (`def f(x, x)`, `return` at the top
// level, `nonlocal` without a binding, `*a = b`). A reading that took such a file as valid would
// prove facts of a module that does not exist; refusing it here sends it to the import, which
// reports the error as the host words it.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python_ast/parser_impl.h"

namespace quorvel::python_ast::detail {

namespace {

// How a scope uses a name, as far as the checks below need it.
enum Use : uint16_t {
  // Bit flags: a scope notes one entry per use, and `uses` ORs every entry noted for a name, so a
  // parameter that is later assigned reads as kParam | kStore, which is 6.
  kLoad = 1,
  kStore = 2,
  kParam = 4,
  kAnnotated = 8,
  kGlobal = 16,
  kNonlocal = 32,
  kImported = 64,
  kIterated = 128,  // an iteration variable of a comprehension
  // comp_target refuses a later iteration variable of the same name when this bit is already set
  // in the comprehension's own scope.
  kWalrus = 256,    // bound by `:=` inside a comprehension (the binding itself is the owner's)
};

// Annotation scopes are pushed only under lazy annotations and are left by `--depth_` rather than
// `pop`. GenExp is kept apart from Comprehension because `pop` does not hold an awaiting generator
// expression to the async-function rule.
enum class ScopeKind : uint8_t { Module, Class, Function, AsyncFunction, Lambda, Comprehension, GenExp, Annotation };

// Thrown by `refuse` and caught only in `run`, so the first refusal ends the whole walk and a
// module yields at most one error.
struct Refused {
  uint32_t offset;
  std::string message;
};

// A `nonlocal` declaration still waiting for a binding; `offset` is the declaration's, which is
// where the error points if no binding is found.
struct Pending {
  std::string_view name;
  uint32_t offset;
};

// Slots of `scopes_` are reused by later sibling scopes: `push` calls `reset` on an old slot
// rather than building a new one, so the vectors keep their capacity.
struct Scope {
  ScopeKind kind = ScopeKind::Module;
  // A plain list with one entry per use, duplicates included; lookups scan it linearly.
  std::vector<std::pair<std::string_view, uint16_t>> names;
  // The blocks that enclose the statement being read: 'L' a loop body, 'S' an `except*` handler.
  std::string blocks;
  // Filled by `bind_further_out` while inner scopes pop, and checked when this scope pops, once
  // all of its own bindings are noted.
  std::vector<Pending> nonlocals;  // declared in scopes inside this one, to be bound here or further out
  // A counter rather than a flag, because iterables nest. Lambdas copy it from their parent, so a
  // walrus inside a lambda inside an iterable is refused too.
  int in_iterable = 0;             // reading a comprehension's iterable
  // Set by `await`, by an `async for` clause, or by an inner awaiting comprehension as it pops.
  bool coroutine = false;          // a comprehension that awaits
  // Set by `yield` or `yield from`; together with an async function and `returned_value`, it makes
  // `pop` refuse.
  bool generator = false;
  // UINT32_MAX means no such `return`; later ones overwrite it, so the error points at the last
  // one.
  uint32_t returned_value = UINT32_MAX;  // offset of a `return` with a value
  // Read only to word the "'yield' inside ..." refusal.
  const char* comp_name = nullptr;

  // Every field must be cleared here because the slots are reused. A field missed here would carry
  // state from an earlier sibling scope into the next one.
  void reset(ScopeKind k) {
    kind = k;
    names.clear();
    blocks.clear();
    nonlocals.clear();
    in_iterable = 0;
    coroutine = generator = false;
    returned_value = UINT32_MAX;
    comp_name = nullptr;
  }
  // For example, the entries (x, kLoad) and (x, kStore) give 3; an unknown name gives 0.
  uint16_t uses(std::string_view name) const {
    uint16_t all = 0;
    for (const auto& [n, u] : names)
      if (n == name) all |= u;
    return all;
  }
  // Lambdas count as functions, so they may receive nonlocal names and may yield.
  bool is_function() const {
    return kind == ScopeKind::Function || kind == ScopeKind::AsyncFunction || kind == ScopeKind::Lambda;
  }
  bool is_comprehension() const { return kind == ScopeKind::Comprehension || kind == ScopeKind::GenExp; }
};

// The only names accepted after `from __future__ import`. `braces` gets its own refusal before
// this list is consulted.
constexpr std::string_view kFutureFeatures[] = {
    "nested_scopes",  "generators",       "division",       "absolute_import", "with_statement",
    "print_function", "unicode_literals", "barry_as_FLUFL", "generator_stop",  "annotations"};

// Meant for one run: `leading_futures_` and `lazy_annotations_` are never cleared, and
// `compiler_refusal` builds a fresh Checker on each call.
class Checker {
 public:
  // `future_imports` must run before the walk, so that `stmt` can tell the leading future imports
  // from later ones by their pointers. A refusal leaves the scope stack half unwound, which does
  // not matter because the Checker is then discarded.
  std::optional<SyntaxError> run(Span<Stmt*> body) {
    try {
      future_imports(body);
      push(ScopeKind::Module);
      for (const Stmt* s : body) stmt(s);
      // Popping the module runs no nonlocal check of its own, because `bind_further_out` never
      // hands a name to index 0.
      pop();
    } catch (Refused& r) {
      return SyntaxError{r.offset, std::move(r.message)};
    }
    return std::nullopt;
  }

 private:
  // Unwinds the whole walk to `run`; nothing after the call executes.
  [[noreturn]] static void refuse(uint32_t at, std::string message) { throw Refused{at, std::move(message)}; }
  // For example, x becomes 'x', as the error messages quote names.
  static std::string quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

  // Requires depth_ > 0. A reference it returns is invalidated when a deeper `push` makes
  // `scopes_` reallocate.
  Scope& top() { return scopes_[depth_ - 1]; }
  // `scopes_` grows only when the walk goes deeper than it has been before. After a nesting depth
  // of 3, sibling scopes reuse slots 1 and 2.
  void push(ScopeKind kind) {
    if (scopes_.size() <= depth_) scopes_.emplace_back();
    scopes_[depth_++].reset(kind);
  }
  // The nearest scope that is no comprehension: where a walrus in a comprehension binds.
  size_t owner() const {
    // Stops at the module at index 0 at the latest, since that is never a comprehension. For
    // example, the stack Module, Function, ListComp, GenExp gives 1.
    size_t i = depth_ - 1;
    while (scopes_[i].is_comprehension()) --i;
    return i;
  }

  // The order matters: the popped scope's own checks run first, then `--depth_` makes the parent
  // the top for the async-comprehension check, and last the unresolved nonlocals move outward.
  void pop() {
    Scope& s = top();
    if (s.kind == ScopeKind::AsyncFunction && s.generator && s.returned_value != UINT32_MAX)
      refuse(s.returned_value, "'return' with value in async generator");
    // A nonlocal name must be bound by an enclosing function; a class between them does not
    // count, and a function that declares it global hides every binding further out.
    std::vector<Pending> unbound;
    // Each pending name is resolved here when this function binds it in any way, refused if this
    // function declares it global, and otherwise passed further out.
    for (const Pending& p : s.nonlocals) {
      uint16_t u = s.uses(p.name);
      if (u & kGlobal) refuse(p.offset, "no binding for nonlocal " + quoted(p.name) + " found");
      if (!(u & (kStore | kParam | kImported | kNonlocal | kAnnotated))) unbound.push_back(p);
    }
    // Computed before `--depth_`, while `s` is still the scope being left.
    bool comp_async = s.is_comprehension() && s.coroutine && s.kind != ScopeKind::GenExp;
    --depth_;
    if (comp_async) {
      // An awaiting list, set or dict comprehension runs where it stands: only an async
      // function or another comprehension may hold it.
      Scope& outer = top();
      if (outer.kind != ScopeKind::AsyncFunction && !outer.is_comprehension())
        refuse(comp_offset_, "asynchronous comprehension outside of an asynchronous function");
      // Propagates outward, so a comprehension that holds an awaiting comprehension counts as
      // awaiting itself and is checked in turn when it pops.
      outer.coroutine = true;
    }
    // `depth_` now equals the popped scope's index, so the search starts at its parent.
    for (const Pending& p : unbound) bind_further_out(p, depth_);
  }

  // Hands a nonlocal name to the nearest function scope below `depth` on the stack. A class
  // binds `__class__` for the functions inside it.
  void bind_further_out(const Pending& p, size_t depth) {
    // Walks i from depth-1 down to 1 and never reaches the module at index 0. For example, depth 3
    // visits scopes 2 and then 1.
    for (size_t i = depth; i-- > 1;) {
      // A class on the way accepts `nonlocal __class__` and ends the search without a refusal.
      if (scopes_[i].kind == ScopeKind::Class && p.name == "__class__") return;
      if (scopes_[i].is_function()) {
        // The check is deferred to that function's `pop`, so a binding that comes later in its
        // body still counts: `def f(): def g(): nonlocal x` followed by `x = 1` in f is accepted.
        scopes_[i].nonlocals.push_back(p);
        return;
      }
    }
    refuse(p.offset, "no binding for nonlocal " + quoted(p.name) + " found");
  }

  void note(std::string_view name, uint16_t use) { top().names.emplace_back(name, use); }

  // Every binding path goes through here or repeats its `__debug__` test, so assigning to that
  // name is refused wherever it happens.
  void bind(std::string_view name, uint32_t at, uint16_t use = kStore) {
    if (name == "__debug__") refuse(at, "cannot assign to __debug__");
    note(name, use);
  }

  // ---- the head of the module ----

  static bool is_future_import(const Stmt* s) {
    // Level 0 only: `from .__future__ import x` is a relative import and is treated as an ordinary
    // one.
    auto* from = as<ImportFrom>(s, NodeKind::ImportFrom);
    return from != nullptr && from->level == 0 && from->has_module && from->module == "__future__";
  }

  // The `from __future__` imports must come first, behind a docstring at most; any other (in a
  // block, after other code) is refused where `stmt` meets it.
  void future_imports(Span<Stmt*> body) {
    for (uint32_t i = 0; i < body.size; ++i) {
      const Stmt* s = body[i];
      if (is_future_import(s)) {
        auto* from = static_cast<const ImportFrom*>(s);
        // Records pointers; `stmt` later refuses any future import whose pointer is not in this
        // list.
        leading_futures_.push_back(s);
        for (const Alias& a : from->names) {
          if (a.name == "braces") refuse(a.offset, "not a chance");
          bool known = false;
          for (std::string_view f : kFutureFeatures) known = known || f == a.name;
          if (!known) refuse(a.offset, "future feature " + std::string(a.name) + " is not defined");
          // Applies to the whole module, including annotations that come before this import in the
          // walk.
          if (a.name == "annotations") lazy_annotations_ = true;
        }
        continue;
      }
      auto* e = as<ExprStmt>(s, NodeKind::Expr);
      auto* doc = e != nullptr ? as<Constant>(e->value, NodeKind::Constant) : nullptr;
      // A docstring may be skipped only at index 0. For [docstring, future, x = 1] the future
      // import is leading; for [x = 1, future] the loop returns at x, and the future import is
      // refused later.
      if (i == 0 && doc != nullptr && doc->value_kind == ConstantKind::Str) continue;
      return;
    }
  }

  // ---- statements ----

  void body(Span<Stmt*> statements) {
    for (const Stmt* s : statements) stmt(s);
  }

  // Only the body gets the 'L' mark; a `break` in the loop's `else` clause belongs to the
  // enclosing block.
  void loop_body(Span<Stmt*> statements) {
    top().blocks.push_back('L');
    body(statements);
    top().blocks.pop_back();
  }

  // Requires an AsyncFunction scope exactly, so `async for` directly in a lambda, class or
  // comprehension scope is refused.
  void check_async_statement(const Stmt* s, const char* what) {
    if (top().kind != ScopeKind::AsyncFunction) refuse(s->offset, std::string("'") + what + "' outside async function");
  }

  // Scans from the innermost block outward, and only the nearest one decides. "LS" (an except*
  // inside a loop) refuses; "SL" (a loop inside an except*) allows. Blocks belong to each scope,
  // so a function defined inside a loop starts with none.
  void jump(const Stmt* s, bool is_break) {
    const std::string& blocks = top().blocks;
    for (size_t i = blocks.size(); i-- > 0;) {
      if (blocks[i] == 'L') return;
      refuse(s->offset, "'break', 'continue' and 'return' cannot appear in an except* block");
    }
    refuse(s->offset, is_break ? "'break' outside loop" : "'continue' not properly in loop");
  }

  void declare(const Global& g, bool nonlocal) {
    Scope& scope = top();
    if (nonlocal && scope.kind == ScopeKind::Module)
      refuse(g.offset, "nonlocal declaration not allowed at module level");
    const char* kind = nonlocal ? "nonlocal" : "global";
    for (std::string_view name : g.names) {
      // Only uses noted so far count, so order matters: `x = 1; global x` is refused, while
      // `global x; x = 1` passes.
      uint16_t u = scope.uses(name);
      std::string n = "name " + quoted(name);
      if (u & kParam) refuse(g.offset, n + " is parameter and " + kind);
      if (u & kLoad) refuse(g.offset, n + " is used prior to " + kind + " declaration");
      if (u & kAnnotated) refuse(g.offset, "annotated name " + quoted(name) + " can't be " + kind);
      if (u & kStore) refuse(g.offset, n + " is assigned to before " + kind + " declaration");
      if (u & (nonlocal ? kGlobal : kNonlocal)) refuse(g.offset, n + " is nonlocal and global");
      // The declaration itself is noted, which later makes the other kind of declaration for the
      // same name refuse as "nonlocal and global".
      note(name, nonlocal ? kNonlocal : kGlobal);
      // `depth_ - 1` is the current scope's index, so the search starts at its parent.
      if (nonlocal) bind_further_out(Pending{name, g.offset}, depth_ - 1);
    }
  }

  // Decorators, defaults and annotations are checked in the enclosing scope, and the name is bound
  // there, before the function's own scope is pushed for its parameters and body.
  void function(const FunctionDef& f) {
    for (const Expr* d : f.decorator_list) expr(d);
    defaults(f.args);
    annotations(f.args, f.returns);
    bind(f.name, f.offset);
    push(f.kind == NodeKind::AsyncFunctionDef ? ScopeKind::AsyncFunction : ScopeKind::Function);
    params(f.args, f.offset);
    body(f.body);
    pop();
  }

  void defaults(const Arguments* a) {
    if (a == nullptr) return;
    for (const Expr* d : a->defaults) expr(d);
    for (const Expr* d : a->kw_defaults)
      if (d != nullptr) expr(d);
  }

  void annotation(const Expr* e) {
    if (e == nullptr) return;
    // `*args: *Ts` unpacks a type variable tuple: the one place a bare star is an annotation.
    if (auto* s = as<Starred>(e, NodeKind::Starred)) e = s->value;
    // Without lazy annotations, the annotation is checked as an ordinary expression in the current
    // scope.
    if (!lazy_annotations_) return expr(e);
    // Under `from __future__ import annotations` an annotation is kept as text, in a scope of
    // its own.
    push(ScopeKind::Annotation);
    expr(e);
    // Left without `pop`, so pop's checks are skipped and the names noted in the annotation are
    // dropped with the scope.
    --depth_;
  }

  void annotations(const Arguments* a, const Expr* returns) {
    if (a != nullptr) {
      for (Span<Arg*> list : {a->posonlyargs, a->args, a->kwonlyargs})
        for (const Arg* arg : list) annotation(arg->annotation);
      for (const Arg* arg : {a->vararg, a->kwarg})
        if (arg != nullptr) annotation(arg->annotation);
    }
    annotation(returns);
  }

  void params(const Arguments* a, uint32_t at) {
    if (a == nullptr) return;
    auto add = [&](const Arg* arg) {
      if (arg == nullptr) return;
      // Parameters are the first entries of the new scope, so any kParam found comes from an
      // earlier parameter. The error points at the function, not at the repeated parameter.
      if (top().uses(arg->arg) & kParam)
        refuse(at, "duplicate argument " + quoted(arg->arg) + " in function definition");
      bind(arg->arg, arg->offset, kParam);
    };
    // Parameters are bound in order: positional-only, positional, *vararg, keyword-only, **kwarg.
    for (Span<Arg*> list : {a->posonlyargs, a->args}) {
      for (const Arg* arg : list) add(arg);
    }
    add(a->vararg);
    for (const Arg* arg : a->kwonlyargs) add(arg);
    add(a->kwarg);
  }

  void keywords(Span<Keyword*> kws) {
    for (uint32_t i = 0; i < kws.size; ++i) {
      const Keyword* k = kws[i];
      if (k->has_arg) {
        if (k->arg == "__debug__") refuse(k->offset, "cannot assign to __debug__");
        // A quadratic check against earlier keywords that skips `**` entries. For example, `f(a=1,
        // **d, a=2)` is refused at the second `a`.
        for (uint32_t j = 0; j < i; ++j)
          if (kws[j]->has_arg && kws[j]->arg == k->arg)
            refuse(k->offset, "keyword argument repeated: " + std::string(k->arg));
      }
      expr(k->value);
    }
  }

  void stmt(const Stmt* s) {
    switch (s->kind) {
      case NodeKind::FunctionDef:
      case NodeKind::AsyncFunctionDef: return function(*static_cast<const FunctionDef*>(s));
      // Decorators, bases and keywords belong to the enclosing scope; only the body runs in the
      // class scope.
      case NodeKind::ClassDef: {
        auto* c = static_cast<const ClassDef*>(s);
        for (const Expr* d : c->decorator_list) expr(d);
        elements(c->bases);
        keywords(c->keywords);
        bind(c->name, c->offset);
        push(ScopeKind::Class);
        body(c->body);
        pop();
        return;
      }
      case NodeKind::Return: {
        auto* r = static_cast<const Return*>(s);
        Scope& scope = top();
        if (!scope.is_function()) refuse(s->offset, "'return' outside function");
        // Looks for 'S' anywhere in the blocks, unlike `jump`, because a `return` leaves every
        // enclosing block and not just the nearest one.
        if (scope.blocks.find('S') != std::string::npos)
          refuse(s->offset, "'break', 'continue' and 'return' cannot appear in an except* block");
        if (r->value != nullptr) {
          // Recorded before the value is walked, while `scope` still refers to a live slot; `expr`
          // may push scopes and reallocate.
          scope.returned_value = s->offset;
          expr(r->value);
        }
        return;
      }
      case NodeKind::Delete:
        for (const Expr* t : static_cast<const Delete*>(s)->targets) target(t);
        return;
      case NodeKind::Assign: {
        auto* a = static_cast<const Assign*>(s);
        // Targets are noted before the value, in the order the checks in `declare` are read
        // against.
        for (const Expr* t : a->targets) target(t);
        expr(a->value);
        return;
      }
      case NodeKind::AugAssign: {
        auto* a = static_cast<const AugAssign*>(s);
        target(a->target);
        expr(a->value);
        return;
      }
      case NodeKind::AnnAssign: {
        auto* a = static_cast<const AnnAssign*>(s);
        auto* n = as<Name>(a->target, NodeKind::Name);
        if (n != nullptr && a->simple) {
          // At module level no declaration is looked up, so u stays 0.
          uint16_t u = top().kind == ScopeKind::Module ? 0 : top().uses(n->id);
          if (u & (kGlobal | kNonlocal))
            refuse(n->offset, "annotated name " + quoted(n->id) + " can't be " + (u & kGlobal ? "global" : "nonlocal"));
          // Noted as both annotated and stored. Since `declare` tests kAnnotated before kStore, a
          // later `global x` gets the "annotated name" message.
          bind(n->id, n->offset, kAnnotated | kStore);
        } else if (n != nullptr) {
          // A parenthesised name such as `(x): int` binds only when a value is given.
          if (a->value != nullptr) bind(n->id, n->offset);
        } else {
          target(a->target);
        }
        annotation(a->annotation);
        if (a->value != nullptr) expr(a->value);
        return;
      }
      case NodeKind::For:
      case NodeKind::AsyncFor: {
        auto* f = static_cast<const For*>(s);
        if (s->kind == NodeKind::AsyncFor) check_async_statement(s, "async for");
        // The iterable is checked before the target, and the `else` clause outside the loop mark.
        expr(f->iter);
        target(f->target);
        loop_body(f->body);
        body(f->orelse);
        return;
      }
      case NodeKind::While: {
        auto* w = static_cast<const While*>(s);
        expr(w->test);
        loop_body(w->body);
        body(w->orelse);
        return;
      }
      case NodeKind::If: {
        // An elif chain is an If in the else branch of the one before: walked in a loop, a chain
        // as long as the parser takes needs no stack per branch.
        for (auto* i = static_cast<const If*>(s);;) {
          expr(i->test);
          body(i->body);
          // The chain continues only while `orelse` is exactly one If, which also flattens an
          // `else:` whose sole statement is an `if`.
          if (i->orelse.size != 1 || i->orelse[0]->kind != NodeKind::If) {
            body(i->orelse);
            return;
          }
          i = static_cast<const If*>(i->orelse[0]);
        }
      }
      case NodeKind::With:
      case NodeKind::AsyncWith: {
        auto* w = static_cast<const With*>(s);
        if (s->kind == NodeKind::AsyncWith) check_async_statement(s, "async with");
        for (const WithItem& item : w->items) {
          expr(item.context_expr);
          if (item.optional_vars != nullptr) target(item.optional_vars);
        }
        body(w->body);
        return;
      }
      case NodeKind::Match: {
        auto* m = static_cast<const Match*>(s);
        expr(m->subject);
        for (uint32_t i = 0; i < m->cases.size; ++i) {
          const MatchCase& c = m->cases[i];
          std::vector<std::string_view> bound;
          // A case may match anything only when it has a guard or is the last case. For example,
          // `case x:` followed by `case 1:` is refused.
          pattern(c.pattern, c.guard != nullptr || i + 1 == m->cases.size, bound);
          // Names are bound only after the whole pattern passes, all at the pattern's offset.
          for (std::string_view name : bound) bind(name, c.pattern->offset);
          if (c.guard != nullptr) expr(c.guard);
          body(c.body);
        }
        return;
      }
      case NodeKind::Raise: {
        auto* r = static_cast<const Raise*>(s);
        if (r->exc != nullptr) expr(r->exc);
        if (r->cause != nullptr) expr(r->cause);
        return;
      }
      case NodeKind::Try:
      case NodeKind::TryStar: {
        auto* t = static_cast<const Try*>(s);
        body(t->body);
        for (const ExceptHandler* h : t->handlers) {
          // Compares against the last handler by pointer: a bare `except:` anywhere else is
          // refused.
          if (h->type == nullptr && h != t->handlers[t->handlers.size - 1])
            refuse(h->offset, "default 'except:' must be last");
          if (h->type != nullptr) expr(h->type);
          if (h->has_name) bind(h->name, h->offset);
          // Only the handlers of a `try*` get the 'S' mark; its body, `else` and `finally` do not.
          if (s->kind == NodeKind::TryStar) top().blocks.push_back('S');
          body(h->body);
          if (s->kind == NodeKind::TryStar) top().blocks.pop_back();
        }
        body(t->orelse);
        body(t->finalbody);
        return;
      }
      case NodeKind::Assert: {
        auto* a = static_cast<const Assert*>(s);
        expr(a->test);
        if (a->msg != nullptr) expr(a->msg);
        return;
      }
      case NodeKind::Import:
        for (const Alias& a : static_cast<const Import*>(s)->names) {
          // `import a.b.c` binds `a`. When there is no dot, `find` returns npos and `substr` keeps
          // the whole name.
          std::string_view name = a.has_asname ? a.asname : a.name.substr(0, a.name.find('.'));
          bind(name, a.offset, kImported);
        }
        return;
      case NodeKind::ImportFrom:
        // Any future import not recorded by `future_imports`, including one nested in a block, is
        // refused here.
        if (is_future_import(s) &&
            std::find(leading_futures_.begin(), leading_futures_.end(), s) == leading_futures_.end())
          refuse(s->offset, "from __future__ imports must occur at the beginning of the file");
        for (const Alias& a : static_cast<const ImportFrom*>(s)->names) {
          if (a.name == "*") {
            // A star import binds nothing that is noted; it is refused outside module level.
            if (top().kind != ScopeKind::Module) refuse(s->offset, "import * only allowed at module level");
            continue;
          }
          bind(a.has_asname ? a.asname : a.name, a.offset, kImported);
        }
        return;
      case NodeKind::Global: return declare(*static_cast<const Global*>(s), false);
      case NodeKind::Nonlocal: return declare(*static_cast<const Global*>(s), true);
      case NodeKind::Expr: return expr(static_cast<const ExprStmt*>(s)->value);
      case NodeKind::Break: return jump(s, true);
      case NodeKind::Continue: return jump(s, false);
      // Pass, Break and Continue reach their own cases above; any other kind ends up here
      // unchecked.
      default: return;
    }
  }

  // ---- patterns ----

  // A number a mapping pattern's key may be, as its real and imaginary parts. A whole number too
  // large for the reading's integer has no exact value here: such keys count as alike.
  struct KeyNumber {
    double real = 0.0;
    double imag = 0.0;
    // Set for an Int marked `int_overflow`; `real` then holds only an inexact conversion.
    bool huge = false;
  };

  // Folds unary minus and binary +/- recursively. For example, `-1 + 2j` gives real -1 and imag 2,
  // and `True` gives real 1. Anything else (strings, None, names) gives nullopt.
  static std::optional<KeyNumber> key_number(const Expr* e) {
    if (auto* u = as<UnaryOp>(e, NodeKind::UnaryOp); u != nullptr && u->op == UnaryOpKind::USub) {
      auto n = key_number(u->operand);
      if (n) {
        n->real = -n->real;
        n->imag = -n->imag;
      }
      return n;
    }
    if (auto* b = as<BinOp>(e, NodeKind::BinOp); b != nullptr && (b->op == Operator::Add || b->op == Operator::Sub)) {
      auto l = key_number(b->left);
      auto r = key_number(b->right);
      if (!l || !r) return std::nullopt;
      const double sign = b->op == Operator::Add ? 1.0 : -1.0;
      return KeyNumber{l->real + sign * r->real, l->imag + sign * r->imag, l->huge || r->huge};
    }
    auto* c = as<Constant>(e, NodeKind::Constant);
    if (c == nullptr) return std::nullopt;
    switch (c->value_kind) {
      case ConstantKind::True: return KeyNumber{1.0, 0.0, false};
      case ConstantKind::False: return KeyNumber{0.0, 0.0, false};
      // The value is converted even when it overflowed; `huge` records that it cannot be trusted.
      case ConstantKind::Int: return KeyNumber{static_cast<double>(c->int_value), 0.0, c->int_overflow};
      case ConstantKind::Float: return KeyNumber{c->float_value, 0.0, false};
      // A Complex constant is a pure imaginary literal, so its float value is the imaginary part.
      case ConstantKind::Complex: return KeyNumber{0.0, c->float_value, false};
      default: return std::nullopt;
    }
  }

  // Whether two keys of a mapping pattern may be one value (strings are compared above). Taking
  // two unlike keys for one only sends the file to the import, which tells.
  static bool same_key(const Expr* a, const Expr* b) {
    auto* ca = as<Constant>(a, NodeKind::Constant);
    auto* cb = as<Constant>(b, NodeKind::Constant);
    if (ca != nullptr && cb != nullptr) {
      // None equals only None.
      if (ca->value_kind == ConstantKind::None || cb->value_kind == ConstantKind::None)
        return ca->value_kind == cb->value_kind;
      // Bytes keys match only bytes with the same text, so b"1" and 1 are different keys.
      if (ca->value_kind == ConstantKind::Bytes || cb->value_kind == ConstantKind::Bytes)
        return ca->value_kind == cb->value_kind && ca->text == cb->text;
    }
    auto x = key_number(a);
    auto y = key_number(b);
    // Strings and non-constant keys give nullopt and are never matched here; string duplicates are
    // caught before this is called.
    if (!x || !y) return false;
    // Two huge integers count as alike even when their values differ, and a huge one never matches
    // a small one.
    if (x->huge || y->huge) return x->huge && y->huge;
    // For example, 1, 1.0 and True all give (1.0, 0.0) and are duplicates. -0.0 and 0 also compare
    // equal.
    return x->real == y->real && x->imag == y->imag;
  }

  // `irrefutable_ok`: the pattern may match anything (the last case, a guarded one, or a part
  // of a larger pattern). Appends the names it binds.
  void pattern(const Pattern* p, bool irrefutable_ok, std::vector<std::string_view>& bound) {
    // `bound` collects names across the whole case pattern, so a name repeated in two subpatterns
    // is refused here.
    auto add = [&](std::string_view name) {
      for (std::string_view b : bound)
        if (b == name) refuse(p->offset, "multiple assignments to name " + quoted(name) + " in pattern");
      if (name == "__debug__") refuse(p->offset, "cannot assign to __debug__");
      bound.push_back(name);
    };
    switch (p->kind) {
      case NodeKind::MatchValue: {
        const Expr* v = static_cast<const MatchValue*>(p)->value;
        // An f-string in a value pattern is refused before the value is checked as an expression.
        if (v->kind == NodeKind::JoinedStr) refuse(p->offset, "patterns may only match literals and attribute lookups");
        return expr(v);
      }
      case NodeKind::MatchSingleton: return;
      case NodeKind::MatchSequence: {
        int stars = 0;
        for (const Pattern* x : static_cast<const MatchSequence*>(p)->patterns) {
          if (x->kind == NodeKind::MatchStar && ++stars > 1)
            refuse(x->offset, "multiple starred names in sequence pattern");
          // Subpatterns may always match anything; only the top of a case, and the last
          // alternative of an or-pattern, carry the caller's flag.
          pattern(x, true, bound);
        }
        return;
      }
      case NodeKind::MatchMapping: {
        auto* m = static_cast<const MatchMapping*>(p);
        for (uint32_t i = 0; i < m->keys.size; ++i) {
          if (m->keys[i]->kind == NodeKind::JoinedStr)
            refuse(m->keys[i]->offset, "mapping pattern keys may only match literals and attribute lookups");
          auto* k = as<Constant>(m->keys[i], NodeKind::Constant);
          // Runs only when key i is a string constant, and compares it with the earlier string
          // keys to give the message that names the key.
          for (uint32_t j = 0; k != nullptr && k->value_kind == ConstantKind::Str && j < i; ++j) {
            auto* other = as<Constant>(m->keys[j], NodeKind::Constant);
            if (other != nullptr && other->value_kind == ConstantKind::Str && other->text == k->text)
              refuse(k->offset, "mapping pattern checks duplicate key ('" + std::string(k->text) + "')");
          }
          // The host folds `-1` and `1+2j` before it compares keys by value, where 1, 1.0 and
          // True are one key.
          for (uint32_t j = 0; j < i; ++j)
            if (same_key(m->keys[i], m->keys[j])) refuse(m->keys[i]->offset, "mapping pattern checks duplicate key");
          expr(m->keys[i]);
        }
        for (const Pattern* x : m->patterns) pattern(x, true, bound);
        // The `**rest` name is added after the subpatterns' names and is checked against them.
        if (m->has_rest) add(m->rest);
        return;
      }
      case NodeKind::MatchClass: {
        auto* c = static_cast<const MatchClass*>(p);
        expr(c->cls);
        for (const Pattern* x : c->patterns) pattern(x, true, bound);
        // Quadratic check of the keyword attribute names against each other, refused at the class
        // pattern's offset.
        for (uint32_t i = 0; i < c->kwd_attrs.size; ++i)
          for (uint32_t j = 0; j < i; ++j)
            if (c->kwd_attrs[i] == c->kwd_attrs[j])
              refuse(p->offset, "attribute name repeated in class pattern: " + std::string(c->kwd_attrs[i]));
        for (uint32_t i = 0; i < c->kwd_attrs.size; ++i)
          if (c->kwd_attrs[i] == "__debug__") refuse(p->offset, "cannot assign to __debug__");
        for (const Pattern* x : c->kwd_patterns) pattern(x, true, bound);
        return;
      }
      case NodeKind::MatchStar: {
        auto* m = static_cast<const MatchStar*>(p);
        if (m->has_name) add(m->name);
        return;
      }
      case NodeKind::MatchAs: {
        auto* m = static_cast<const MatchAs*>(p);
        // A bare capture or wildcard where the flag forbids it is refused. `_ as y` has a bare
        // wildcard inside, so it is refused through the recursive call with the wildcard message.
        if (m->pattern == nullptr && !irrefutable_ok)
          refuse(p->offset, m->has_name ? "name capture " + quoted(m->name) + " makes remaining patterns unreachable"
                                        : std::string("wildcard makes remaining patterns unreachable"));
        if (m->pattern != nullptr) pattern(m->pattern, irrefutable_ok, bound);
        if (m->has_name) add(m->name);
        return;
      }
      case NodeKind::MatchOr: {
        auto* o = static_cast<const MatchSequence*>(p);
        std::vector<std::string_view> first;
        for (uint32_t i = 0; i < o->patterns.size; ++i) {
          std::vector<std::string_view> alt;
          // Only the last alternative inherits `irrefutable_ok`, so `case x | 1:` is refused. Each
          // alternative collects its names into its own list.
          pattern(o->patterns[i], irrefutable_ok && i + 1 == o->patterns.size, alt);
          if (i == 0) {
            first = std::move(alt);
            continue;
          }
          // Compared as sets: same count, and every name of this alternative appears in the first.
          // Duplicates within one list were already refused by `add`.
          bool same = alt.size() == first.size();
          for (std::string_view name : alt) {
            bool found = false;
            for (std::string_view f : first) found = found || f == name;
            same = same && found;
          }
          if (!same) refuse(o->patterns[i]->offset, "alternative patterns bind different names");
        }
        // The shared names enter the caller's list once, where they are checked against names
        // bound elsewhere in the case.
        for (std::string_view name : first) add(name);
        return;
      }
      default: return;
    }
  }

  // ---- expressions ----

  // An assignment, `for`, `with`, `del` or comprehension target.
  void target(const Expr* e) {
    if (e->kind == NodeKind::Starred) refuse(e->offset, "starred assignment target must be in a list or tuple");
    if (e->kind == NodeKind::List || e->kind == NodeKind::Tuple) {
      auto* seq = static_cast<const Sequence*>(e);
      int stars = 0;
      for (uint32_t i = 0; i < seq->elts.size; ++i) {
        const Expr* x = seq->elts[i];
        if (x->kind != NodeKind::Starred) {
          target(x);
          continue;
        }
        if (++stars > 1) refuse(x->offset, "multiple starred expressions in assignment");
        // Refuses a star at index 256 or later, that is, with 256 or more elements before it.
        if (i >= 256) refuse(x->offset, "too many expressions in star-unpacking assignment");
        target(static_cast<const Starred*>(x)->value);
      }
      return;
    }
    // Names, attributes and subscripts are checked by `expr`, which reads their context.
    expr(e);
  }

  // The elements of a display, a call's arguments, a class's bases: where `*x` unpacks.
  void elements(Span<Expr*> list) {
    // Unwraps one star here, so `expr` sees only the starred value. A star reaching `expr`
    // directly is refused.
    for (const Expr* x : list) expr(x->kind == NodeKind::Starred ? static_cast<const Starred*>(x)->value : x);
  }

  void comprehension(const Comp& c) {
    // The first iterable is evaluated where the comprehension stands.
    ++top().in_iterable;
    // The first iterable runs in the enclosing scope, counted as an iterable so that a walrus
    // there is refused. Assumes at least one generator.
    expr(c.generators[0]->iter);
    --top().in_iterable;
    // Set before the push and again before the pop, because nested comprehensions in between
    // overwrite it, and pop's async check reads it.
    comp_offset_ = c.offset;
    push(c.kind == NodeKind::GeneratorExp ? ScopeKind::GenExp : ScopeKind::Comprehension);
    Scope& scope = top();
    scope.comp_name = c.kind == NodeKind::ListComp   ? "list comprehension"
                      : c.kind == NodeKind::SetComp  ? "set comprehension"
                      : c.kind == NodeKind::DictComp ? "dict comprehension"
                                                     : "generator expression";
    // Each target is bound in the comprehension scope before the next generator's iterable and
    // conditions are checked.
    for (uint32_t i = 0; i < c.generators.size; ++i) {
      const Comprehension* g = c.generators[i];
      if (g->is_async) top().coroutine = true;
      comp_target(g->target);
      if (i > 0) {
        ++top().in_iterable;
        expr(g->iter);
        --top().in_iterable;
      }
      for (const Expr* x : g->ifs) expr(x);
    }
    if (c.key != nullptr) expr(c.key);
    expr(c.elt);
    // Restores this comprehension's offset after any nested comprehension overwrote it.
    comp_offset_ = c.offset;
    pop();
  }

  void comp_target(const Expr* e) {
    if (auto* n = as<Name>(e, NodeKind::Name)) {
      if (top().uses(n->id) & kWalrus)
        refuse(n->offset, "comprehension inner loop cannot rebind assignment expression target " + quoted(n->id));
      // kIterated lets a walrus in this or a nested comprehension find the iteration variable and
      // refuse to rebind it.
      return bind(n->id, n->offset, kStore | kIterated);
    }
    if (e->kind == NodeKind::List || e->kind == NodeKind::Tuple) {
      int stars = 0;
      for (const Expr* x : static_cast<const Sequence*>(e)->elts) {
        if (x->kind == NodeKind::Starred) {
          if (++stars > 1) refuse(x->offset, "multiple starred expressions in assignment");
          comp_target(static_cast<const Starred*>(x)->value);
        } else {
          comp_target(x);
        }
      }
      return;
    }
    // Other targets, such as attributes and subscripts, go through the ordinary target check.
    target(e);
  }

  void walrus(const NamedExpr& n) {
    auto* name = as<Name>(n.target, NodeKind::Name);
    if (top().kind == ScopeKind::Annotation) refuse(n.offset, "named expression cannot be used within an annotation");
    if (top().in_iterable > 0)
      refuse(n.offset, "assignment expression cannot be used in a comprehension iterable expression");
    if (name != nullptr && top().is_comprehension()) {
      // Checks this comprehension and each enclosing one, stopping at the first scope that is not
      // a comprehension.
      for (size_t i = depth_; i-- > 0 && scopes_[i].is_comprehension();)
        if (scopes_[i].uses(name->id) & kIterated)
          refuse(n.offset, "assignment expression cannot rebind comprehension iteration variable " + quoted(name->id));
      size_t o = owner();
      if (scopes_[o].kind == ScopeKind::Class)
        refuse(n.offset, "assignment expression within a comprehension cannot be used in a class body");
      // The value is checked before the name is bound.
      expr(n.value);
      if (name->id == "__debug__") refuse(name->offset, "cannot assign to __debug__");
      // Indexed by `o` rather than through a reference, because `expr` may have pushed scopes and
      // reallocated `scopes_`.
      scopes_[o].names.emplace_back(name->id, kStore);
      top().names.emplace_back(name->id, kWalrus);
      return;
    }
    // Outside a comprehension the target is an ordinary Name store in the current scope.
    expr(n.value);
    target(n.target);
  }

  void expr(const Expr* e) {
    if (e == nullptr) return;
    switch (e->kind) {
      case NodeKind::Name: {
        auto* n = static_cast<const Name*>(e);
        // Both Store and Del count as a binding.
        if (n->ctx == ExprContext::Load) return note(n->id, kLoad);
        if (n->id == "__debug__")
          refuse(e->offset, n->ctx == ExprContext::Del ? "cannot delete __debug__" : "cannot assign to __debug__");
        return note(n->id, kStore);
      }
      // Reached only by a star that `elements` or `target` did not unwrap.
      case NodeKind::Starred:
        refuse(e->offset, static_cast<const Starred*>(e)->ctx == ExprContext::Load
                              ? "can't use starred expression here"
                              : "starred assignment target must be in a list or tuple");
      case NodeKind::List:
      case NodeKind::Tuple: {
        auto* seq = static_cast<const Sequence*>(e);
        // A list or tuple with Store or Del context is an unpacking target.
        if (seq->ctx != ExprContext::Load) return target(e);
        return elements(seq->elts);
      }
      case NodeKind::Set: return elements(static_cast<const Sequence*>(e)->elts);
      case NodeKind::Call: {
        auto* c = static_cast<const Call*>(e);
        expr(c->func);
        elements(c->args);
        return keywords(c->keywords);
      }
      case NodeKind::NamedExpr: return walrus(*static_cast<const NamedExpr*>(e));
      case NodeKind::Lambda: {
        auto* l = static_cast<const Lambda*>(e);
        defaults(l->args);
        // Saved before the push because `reset` zeroes it; restoring it keeps a walrus in the
        // lambda body refused inside an iterable.
        int in_iterable = top().in_iterable;
        push(ScopeKind::Lambda);
        top().in_iterable = in_iterable;
        params(l->args, l->offset);
        expr(l->body);
        pop();
        return;
      }
      case NodeKind::ListComp:
      case NodeKind::SetComp:
      case NodeKind::DictComp:
      case NodeKind::GeneratorExp: return comprehension(*static_cast<const Comp*>(e));
      // A comprehension scope passes these checks and is marked as awaiting; `pop` then checks it
      // against the scope around it.
      case NodeKind::Await: {
        Scope& scope = top();
        if (scope.kind == ScopeKind::Annotation)
          refuse(e->offset, "'await expression' can not be used within an annotation");
        if (scope.kind == ScopeKind::Module || scope.kind == ScopeKind::Class)
          refuse(e->offset, "'await' outside function");
        if (scope.kind == ScopeKind::Function || scope.kind == ScopeKind::Lambda)
          refuse(e->offset, "'await' outside async function");
        scope.coroutine = true;
        return expr(static_cast<const Await*>(e)->value);
      }
      case NodeKind::Yield:
      case NodeKind::YieldFrom: {
        Scope& scope = top();
        if (scope.kind == ScopeKind::Annotation)
          refuse(e->offset, "'yield expression' can not be used within an annotation");
        // The comprehension test runs before the function test, so a yield in a comprehension
        // inside a function gets the comprehension's message.
        if (scope.is_comprehension()) refuse(e->offset, std::string("'yield' inside ") + scope.comp_name);
        const char* what = e->kind == NodeKind::Yield ? "'yield'" : "'yield from'";
        if (!scope.is_function()) refuse(e->offset, std::string(what) + " outside function");
        if (e->kind == NodeKind::YieldFrom && scope.kind == ScopeKind::AsyncFunction)
          refuse(e->offset, "'yield from' inside async function");
        scope.generator = true;
        // Yield and YieldFrom share Await's layout; a missing yield value is null, and `expr`
        // returns at once on null.
        return expr(static_cast<const Await*>(e)->value);
      }
      case NodeKind::BoolOp:
        for (const Expr* x : static_cast<const BoolOp*>(e)->values) expr(x);
        return;
      case NodeKind::BinOp: {
        auto* b = static_cast<const BinOp*>(e);
        expr(b->left);
        return expr(b->right);
      }
      case NodeKind::UnaryOp: return expr(static_cast<const UnaryOp*>(e)->operand);
      case NodeKind::IfExp: {
        auto* i = static_cast<const IfExp*>(e);
        expr(i->test);
        expr(i->body);
        return expr(i->orelse);
      }
      case NodeKind::Dict: {
        auto* d = static_cast<const Dict*>(e);
        for (uint32_t i = 0; i < d->keys.size; ++i) {
          // A `**` entry has a null key, which `expr` skips.
          expr(d->keys[i]);
          expr(d->values[i]);
        }
        return;
      }
      case NodeKind::Compare: {
        auto* c = static_cast<const Compare*>(e);
        expr(c->left);
        for (const Expr* x : c->comparators) expr(x);
        return;
      }
      case NodeKind::FormattedValue: {
        auto* f = static_cast<const FormattedValue*>(e);
        expr(f->value);
        return expr(f->format_spec);
      }
      case NodeKind::JoinedStr:
        for (const Expr* x : static_cast<const JoinedStr*>(e)->values) expr(x);
        return;
      case NodeKind::Attribute: {
        auto* a = static_cast<const Attribute*>(e);
        // The host lets `del x.__debug__` through.
        if (a->ctx == ExprContext::Store && a->attr == "__debug__") refuse(e->offset, "cannot assign to __debug__");
        return expr(a->value);
      }
      case NodeKind::Subscript: {
        auto* s = static_cast<const Subscript*>(e);
        expr(s->value);
        // `x[*a]` and `x[1, *a]` are a tuple of the items.
        if (auto* t = as<Sequence>(s->slice, NodeKind::Tuple)) return elements(t->elts);
        return expr(s->slice);
      }
      case NodeKind::Slice: {
        auto* s = static_cast<const Slice*>(e);
        expr(s->lower);
        expr(s->upper);
        return expr(s->step);
      }
      default: return;
    }
  }

  // Grows to the deepest nesting met; only slots below `depth_` are live.
  std::vector<Scope> scopes_;
  size_t depth_ = 0;
  bool lazy_annotations_ = false;
  // The offset pop's async-comprehension refusal points at; kept current by `comprehension`.
  uint32_t comp_offset_ = 0;
  std::vector<const Stmt*> leading_futures_;
};

}  // namespace

// Gives nullopt when the body passes every check, otherwise the offset and message of the first
// refusal met in walk order.
std::optional<SyntaxError> compiler_refusal(Span<Stmt*> body) { return Checker().run(body); }

}  // namespace quorvel::python_ast::detail
