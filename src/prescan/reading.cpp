#include "prescan/reading.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "prescan/expr_walk.h"
#include "prescan/stdlib_names.h"
#include "python_ast/module.h"
#include "python_ast/parser.h"
#include "util/exact_roads.h"

namespace quorvel::prescan {

using namespace python_ast;

namespace {

std::string_view first_part(std::string_view dotted) { return dotted.substr(0, dotted.find('.')); }

bool is_test_function(const Stmt* s) {
  return is_function_def(s) && is_test_function_name(static_cast<const FunctionDef*>(s)->name);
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

Trust initial_trust() { return util::exact_roads() ? Trust::SetAside : Trust::Proving; }

namespace {

// quorvel's module or one inside it.
bool from_quorvel(std::string_view module) {
  constexpr std::string_view kTop = "quorvel";
  return module.starts_with(kTop) && (module.size() == kTop.size() || module[kTop.size()] == '.');
}

bool is_dunder_write(std::string_view attr) {
  return attr == "__dict__" || attr == "__setattr__" || attr == "__delattr__";
}

// The names a helper may hold quorvel's module or its `mark` in, wherever they are bound (a
// function, an `if`, a `try`) and however often: an import of quorvel, `from quorvel import
// mark`, and each name assigned one of those. The reading's bindings prove a name's value, and
// drop a name bound twice; here a name that holds quorvel's namespaces on one road is enough.
class QuorvelNamespaces {
 public:
  explicit QuorvelNamespaces(Span<Stmt*> statements) {
    for (const Stmt* s : statements)
      walk::any_stmt(s, [this](const Stmt* inner) {
        if (auto* imp = as<Import>(inner, NodeKind::Import))
          for (const Alias& a : imp->names)
            if (from_quorvel(a.name)) names_.insert(a.has_asname ? a.asname : first_part(a.name));
        if (auto* from = as<ImportFrom>(inner, NodeKind::ImportFrom);
            from != nullptr && from->level == 0 && from->has_module && from_quorvel(from->module))
          for (const Alias& a : from->names) {
            if (a.name == "*") star_ = true;
            else if (a.name == "mark") names_.insert(a.has_asname ? a.asname : a.name);
          }
        return false;
      });
    // Until none is added: an alias may be taken from one bound further down the file.
    for (bool added = true; added;) {
      added = false;
      auto name = [&](std::string_view id, const Expr* value) {
        if (value != nullptr && holds_one(value)) added = names_.insert(id).second || added;
      };
      auto alias = [&](const Expr* target, const Expr* value) {
        if (auto* n = as<Name>(target, NodeKind::Name)) return name(n->id, value);
        // `m, p = quorvel.mark, quorvel.mark.parametrize`
        auto* names = as<Sequence>(target, NodeKind::Tuple);
        auto* values = as<Sequence>(value, NodeKind::Tuple);
        if (names != nullptr && values != nullptr && names->elts.size == values->elts.size)
          for (std::uint32_t i = 0; i < names->elts.size; ++i)
            if (auto* n = as<Name>(names->elts[i], NodeKind::Name)) name(n->id, values->elts[i]);
      };
      // `def install(mark=quorvel.mark)`: the parameter holds it unless a caller says otherwise.
      auto parameters = [&](const Arguments* args) {
        if (args == nullptr) return;
        std::vector<const Arg*> positional(args->posonlyargs.begin(), args->posonlyargs.end());
        positional.insert(positional.end(), args->args.begin(), args->args.end());
        const std::size_t first = positional.size() - std::min<std::size_t>(positional.size(), args->defaults.size);
        for (std::size_t i = first; i < positional.size(); ++i) name(positional[i]->arg, args->defaults[i - first]);
        for (std::uint32_t i = 0; i < args->kwonlyargs.size && i < args->kw_defaults.size; ++i)
          name(args->kwonlyargs[i]->arg, args->kw_defaults[i]);
      };
      for (const Stmt* s : statements)
        walk::any_stmt(s, [&](const Stmt* inner) {
          if (auto* a = as<Assign>(inner, NodeKind::Assign))
            for (const Expr* t : a->targets) alias(t, a->value);
          if (auto* a = as<AnnAssign>(inner, NodeKind::AnnAssign)) alias(a->target, a->value);
          if (inner->kind == NodeKind::FunctionDef || inner->kind == NodeKind::AsyncFunctionDef)
            parameters(static_cast<const FunctionDef*>(inner)->args);
          walk::any_expr_in(inner, false, [&](const Expr* e) {
            if (auto* n = as<NamedExpr>(e, NodeKind::NamedExpr)) alias(n->target, n->value);
            if (auto* l = as<Lambda>(e, NodeKind::Lambda)) parameters(l->args);
            return false;
          });
          return false;
        });
    }
  }

  /// `from quorvel import *`: any name may be one of them.
  bool star() const { return star_; }

  /// `e` is a name holding one of them, or an attribute reached through one (`quorvel.mark.slow`,
  /// `m.__dict__`).
  bool rooted(const Expr* e) const {
    while (auto* a = as<Attribute>(e, NodeKind::Attribute)) e = a->value;
    auto* n = as<Name>(e, NodeKind::Name);
    return n != nullptr && names_.contains(n->id);
  }

  /// `e` is one of them itself (or its `__dict__`), which code it is handed to may change; a mark
  /// (`quorvel.mark.slow`, handed to `param(marks=...)`) is not.
  bool holds_one(const Expr* e) const {
    if (e->kind == NodeKind::Starred) e = static_cast<const Starred*>(e)->value;
    if (auto* n = as<Name>(e, NodeKind::Name)) return names_.contains(n->id);
    auto* a = as<Attribute>(e, NodeKind::Attribute);
    return a != nullptr && (a->attr == "mark" || is_dunder_write(a->attr)) && rooted(a->value);
  }

 private:
  std::unordered_set<std::string_view> names_;
  bool star_ = false;
};

}  // namespace

bool text_writes_into_quorvel_names(const std::string& path) {
  std::string text;
  if (!read_whole_file(path, text) || text.find("quorvel") == std::string::npos) return false;
  auto module = parse_source(std::move(text));
  if (!module) return true;
  if (QuorvelNames(module->statements).tampered()) return true;
  const QuorvelNamespaces quorvel(module->statements);
  if (quorvel.star()) return true;
  auto writes = [&quorvel](const Expr* e) {
    if (auto* a = as<Attribute>(e, NodeKind::Attribute))
      return quorvel.rooted(a->value) && (a->ctx != ExprContext::Load || is_dunder_write(a->attr));
    if (auto* s = as<Subscript>(e, NodeKind::Subscript)) return s->ctx != ExprContext::Load && quorvel.rooted(s->value);
    if (auto* c = as<Call>(e, NodeKind::Call)) {
      for (const Expr* arg : c->args)
        if (quorvel.holds_one(arg)) return true;
      for (const Keyword* k : c->keywords)
        if (quorvel.holds_one(k->value)) return true;
      return false;
    }
    // The module named in a string: `sys.modules["quorvel"]`, `patch("quorvel.mark.slow")`.
    auto* c = as<Constant>(e, NodeKind::Constant);
    return c != nullptr && c->value_kind == ConstantKind::Str && from_quorvel(c->text);
  };
  for (const Stmt* s : module->statements)
    if (walk::any_expr_in(s, true, writes)) return true;
  return false;
}

bool text_writes_into_environment(const std::string& path) {
  std::string text;
  if (!read_whole_file(path, text) ||
      (text.find("environ") == std::string::npos && text.find("putenv") == std::string::npos &&
       text.find("setenv") == std::string::npos && text.find("clearenv") == std::string::npos))
    return false;
  auto module = parse_source(std::move(text));
  if (!module) return true;
  // A closed list of reads: the mapping (`os.environ`, `environ` bound from os, their bytes twins)
  // may appear only where it is read. Anywhere else (bound to another name, handed to a function,
  // a target, a method off the list) it may be written through, and so may a name or a string
  // that names it or a writer of the process's variables (`getattr(os, "environ")`, `putenv`).
  auto mapping = [](const Expr* e) {
    if (auto* a = as<Attribute>(e, NodeKind::Attribute)) return a->attr == "environ" || a->attr == "environb";
    auto* n = as<Name>(e, NodeKind::Name);
    return n != nullptr && (n->id == "environ" || n->id == "environb");
  };
  static constexpr std::string_view kNamed[] = {"environ", "environb", "putenv", "unsetenv", "setenv", "clearenv"};
  auto named = [](std::string_view name) {
    return std::find(std::begin(kNamed), std::end(kNamed), name) != std::end(kNamed);
  };
  // A string naming one by its dotted path names it too: `patch.dict("os.environ", ...)`.
  auto names_one = [&named](std::string_view dotted) {
    for (std::size_t dot; (dot = dotted.find('.')) != std::string_view::npos; dotted.remove_prefix(dot + 1))
      if (named(dotted.substr(0, dot))) return true;
    return named(dotted);
  };
  static constexpr std::string_view kReaders[] = {"get",         "copy",         "items",    "keys",    "values",
                                                  "__getitem__", "__contains__", "__iter__", "__len__", "__repr__"};
  // Builtins that read what they are given.
  static constexpr std::string_view kViews[] = {"dict",  "len",  "list", "sorted", "set",
                                                "tuple", "iter", "repr", "str",    "frozenset"};
  auto in = [](const auto& list, std::string_view name) {
    return std::find(std::begin(list), std::end(list), name) != std::end(list);
  };
  std::size_t seen = 0;
  std::size_t reads = 0;
  auto look = [&](const Expr* e) {
    if (mapping(e)) {
      ++seen;
      return false;
    }
    if (auto* n = as<Name>(e, NodeKind::Name)) return n->id != "environ" && n->id != "environb" && named(n->id);
    if (auto* a = as<Attribute>(e, NodeKind::Attribute)) return named(a->attr);
    if (auto* c = as<Constant>(e, NodeKind::Constant))
      return (c->value_kind == ConstantKind::Str || c->value_kind == ConstantKind::Bytes) && names_one(c->text);
    if (auto* s = as<Subscript>(e, NodeKind::Subscript)) {
      if (s->ctx == ExprContext::Load && mapping(s->value)) ++reads;
    } else if (auto* c = as<Call>(e, NodeKind::Call)) {
      if (auto* f = as<Attribute>(c->func, NodeKind::Attribute);
          f != nullptr && mapping(f->value) && in(kReaders, f->attr))
        ++reads;
      auto* view = as<Name>(c->func, NodeKind::Name);
      for (const Expr* arg : c->args) {
        if (auto* star = as<Starred>(arg, NodeKind::Starred); star != nullptr && mapping(star->value)) ++reads;
        else if (view != nullptr && in(kViews, view->id) && mapping(arg)) ++reads;
      }
      // `f(**os.environ)` hands over a copy.
      for (const Keyword* k : c->keywords)
        if (!k->has_arg && mapping(k->value)) ++reads;
    } else if (auto* cmp = as<Compare>(e, NodeKind::Compare)) {
      for (std::size_t i = 0; i < cmp->ops.size; ++i)
        if ((cmp->ops[i] == CmpOp::In || cmp->ops[i] == CmpOp::NotIn) && mapping(cmp->comparators[i])) ++reads;
    } else if (auto* d = as<Dict>(e, NodeKind::Dict)) {
      for (std::size_t i = 0; i < d->keys.size; ++i)
        if (d->keys[i] == nullptr && mapping(d->values[i])) ++reads;
    } else if (e->kind == NodeKind::ListComp || e->kind == NodeKind::SetComp || e->kind == NodeKind::DictComp ||
               e->kind == NodeKind::GeneratorExp) {
      for (const Comprehension* g : static_cast<const Comp*>(e)->generators)
        if (mapping(g->iter)) ++reads;
    }
    return false;
  };
  auto statement = [&](const Stmt* inner) {
    if (auto* f = as<For>(inner, NodeKind::For); f != nullptr && mapping(f->iter)) ++reads;
    if (auto* f = as<For>(inner, NodeKind::AsyncFor); f != nullptr && mapping(f->iter)) ++reads;
    // `from os import environ as env`, `from os import putenv`.
    if (auto* from = as<ImportFrom>(inner, NodeKind::ImportFrom))
      for (const Alias& a : from->names)
        if (named(a.name) && ((a.name != "environ" && a.name != "environb") || (a.has_asname && a.asname != a.name)))
          return true;
    return false;
  };
  for (const Stmt* s : module->statements)
    if (walk::any_expr_in(s, true, look) || walk::any_stmt(s, statement)) return true;
  return seen > reads;
}

bool is_main_guard(const TopBindings& bindings, const Expr* test) {
  if (bindings.count("__name__") != 0) return false;
  auto* c = as<Compare>(test, NodeKind::Compare);
  if (c == nullptr || c->ops.size != 1 || c->ops[0] != CmpOp::Eq) return false;
  auto is_name = [](const Expr* e) {
    auto* n = as<Name>(e, NodeKind::Name);
    return n != nullptr && n->id == "__name__";
  };
  auto is_main = [](const Expr* e) {
    auto* k = as<Constant>(e, NodeKind::Constant);
    return k != nullptr && k->value_kind == ConstantKind::Str && k->text == "__main__";
  };
  return (is_name(c->left) && is_main(c->comparators[0])) || (is_main(c->left) && is_name(c->comparators[0]));
}

bool may_replace_quorvel_names(const std::string& path) {
  auto module = parse_file(path);
  if (!module) return true;
  QuorvelNames names(module->statements);
  if (names.tampered() || open_shape(module->statements, names)) return true;
  // A module it imports runs code of its own when loaded: only quorvel and the standard
  // library's are known to leave quorvel's names as they are.
  const StdlibNames* stdlib = stdlib_names();
  auto known = [stdlib](std::string_view module_name) {
    std::string_view top = first_part(module_name);
    return top == "quorvel" || top == "__future__" || (stdlib != nullptr && stdlib->contains(top));
  };
  for (const Stmt* s : module->statements) {
    bool unknown = false;
    walk::any_stmt(s, [&](const Stmt* inner) {
      if (auto* imp = as<Import>(inner, NodeKind::Import))
        for (const Alias& a : imp->names) unknown = unknown || !known(a.name);
      if (auto* from = as<ImportFrom>(inner, NodeKind::ImportFrom))
        unknown = unknown || from->level != 0 || !from->has_module || !known(from->module);
      return unknown;
    });
    if (unknown) return true;
  }
  return false;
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
        else if (a.name == "fixture") take(bound, Bound{Role::Fixture, {}});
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
    if (a->attr == "fixture") return Bound{Role::Fixture, {}};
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

bool QuorvelNames::rooted_in_quorvel(const Expr* e) const {
  while (auto* a = as<Attribute>(e, NodeKind::Attribute)) {
    if (a->ctx != ExprContext::Load) return false;
    e = a->value;
  }
  auto* n = as<Name>(e, NodeKind::Name);
  return n != nullptr && n->ctx == ExprContext::Load && role_of(n) != nullptr;
}

bool QuorvelNames::is_fixture(const Expr* e) const {
  if (const Bound* b = role_of(e)) return b->role == Role::Fixture;
  auto* a = as<Attribute>(e, NodeKind::Attribute);
  if (a == nullptr || a->attr != "fixture") return false;
  const Bound* b = role_of(a->value);
  return b != nullptr && b->role == Role::Module;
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

// ---- the decider ----

bool ClassScope::shadows_decorators(const ClassDef& c, const FunctionDef& f) {
  if (&c != cls_) cls_ = &c, bound_.emplace(c.body);
  if (bound_->unknown_names()) return true;
  for (const Expr* d : f.decorator_list) {
    bool shadowed = walk::any_expr(d, [this](const Expr* e) {
      auto* n = as<Name>(e, NodeKind::Name);
      return n != nullptr && bound_->count(n->id) > 0;
    });
    if (shadowed) return true;
  }
  return false;
}

bool proves_tests(const std::vector<PrescanItem>& items, bool all_seen) {
  if (!all_seen) return false;
  return std::all_of(items.begin(), items.end(),
                     [](const PrescanItem& item) { return item.marks && item.is_async && item.id_is_name == true; });
}

bool is_parametrize_call(const QuorvelNames& names, const Expr* e) {
  return e->kind == NodeKind::Call && names.read(e).kind == MarkReading::Kind::Parametrize;
}

bool declares_fixture(const QuorvelNames& names, const FunctionDef& f) {
  // A `staticmethod` or `classmethod` over the fixture holds it and declares nothing itself:
  // the collector looks through it, and so does the reading.
  std::size_t first = 0;
  while (first < f.decorator_list.size && names.read(f.decorator_list[first]).kind == MarkReading::Kind::MethodHolder &&
         f.decorator_list[first]->kind != NodeKind::Call)
    ++first;
  if (first == f.decorator_list.size) return false;
  const Expr* outer = f.decorator_list[first];
  if (auto* call = as<Call>(outer, NodeKind::Call)) return call->args.size == 0 && names.is_fixture(call->func);
  return names.is_fixture(outer);
}

bool held_outside_a_class(const QuorvelNames& names, const FunctionDef& f) {
  // quorvel's marks return what they mark, so a holder stays what the name is bound to below
  // them; any other decorator above it may give back a function.
  for (const Expr* d : f.decorator_list) {
    MarkReading r = names.read(d);
    if (r.kind == MarkReading::Kind::MethodHolder && d->kind != NodeKind::Call) return true;
    if (!r.is_mark_or_parametrize()) return false;
  }
  return false;
}

namespace {

bool is_name(const Expr* e, std::string_view id) {
  auto* n = as<Name>(e, NodeKind::Name);
  return n != nullptr && n->id == id;
}

// Adds the mark a decorator or value reads as to `marks` (each name once, parametrisations left
// out as the import leaves them out); false when what it is only the import tells.
bool add_mark(const QuorvelNames& names, const Expr* e, std::vector<std::string>& marks, bool method) {
  MarkReading r = names.read(e);
  if (r.kind == MarkReading::Kind::Parametrize || (method && r.kind == MarkReading::Kind::MethodHolder)) return true;
  if (r.kind != MarkReading::Kind::Mark) return false;
  if (std::find(marks.begin(), marks.end(), r.name) == marks.end()) marks.emplace_back(r.name);
  return true;
}

bool any_parametrize(const QuorvelNames& names, Span<Expr*> decorators) {
  for (const Expr* d : decorators)
    if (is_parametrize_call(names, d)) return true;
  return false;
}

// Whether `qor_mark` parametrises every test of the module (read where its marks are proven).
bool module_parametrizes(const QuorvelNames& names, Span<Stmt*> statements) {
  for (const Stmt* s : statements) {
    auto* a = as<Assign>(s, NodeKind::Assign);
    if (a == nullptr || a->targets.size != 1 || !is_name(a->targets[0], "qor_mark")) continue;
    if (a->value->kind != NodeKind::List && a->value->kind != NodeKind::Tuple)
      return is_parametrize_call(names, a->value);
    for (const Expr* e : static_cast<const Sequence*>(a->value)->elts)
      if (is_parametrize_call(names, e)) return true;
  }
  return false;
}

// The marks `qor_mark` gives every test of the module; unknown when only the import tells them.
Fact<std::vector<std::string>> proven_module_marks(const QuorvelNames& names, Span<Stmt*> statements) {
  std::vector<std::string> marks;
  int bound = names.bindings().count("qor_mark");
  if (bound == 0) return marks;
  if (bound != 1) return std::nullopt;
  // A list of marks read anywhere may be changed in place (`qor_mark.append(...)`, a slice).
  for (const Stmt* s : statements) {
    bool read = walk::any_expr_in(s, true, [](const Expr* e) {
      auto* n = as<Name>(e, NodeKind::Name);
      return n != nullptr && n->ctx == ExprContext::Load && n->id == "qor_mark";
    });
    if (read) return std::nullopt;
  }
  for (const Stmt* s : statements) {
    auto* a = as<Assign>(s, NodeKind::Assign);
    if (a == nullptr || a->targets.size != 1 || !is_name(a->targets[0], "qor_mark")) continue;
    if (a->value->kind != NodeKind::List && a->value->kind != NodeKind::Tuple)
      return add_mark(names, a->value, marks, false) ? Fact<std::vector<std::string>>(marks) : std::nullopt;
    for (const Expr* e : static_cast<const Sequence*>(a->value)->elts)
      if (e->kind == NodeKind::Starred || !add_mark(names, e, marks, false)) return std::nullopt;
    return marks;
  }
  return std::nullopt;  // bound in a block or by another form
}

// The marks a test class gives its tests: its own decorators' marks. A base class may give
// others (its marks apply to the tests of its subclasses), so a class with any base but
// `object` has marks only the import tells.
Fact<std::vector<std::string>> proven_class_marks(const QuorvelNames& names, const ClassDef& c,
                                                  std::vector<std::string> marks) {
  for (const Expr* base : c.bases)
    if (!is_name(base, "object")) return std::nullopt;
  for (const Expr* d : c.decorator_list)
    if (!add_mark(names, d, marks, false)) return std::nullopt;
  return marks;
}

// Whether the class body binds the name once (a method defined twice keeps only the second).
bool bound_once_in(const ClassDef& c, std::string_view name) {
  int count = 0;
  for (const Stmt* s : c.body) {
    if (is_function_def(s) && static_cast<const FunctionDef*>(s)->name == name) ++count;
    if (s->kind != NodeKind::Assign && s->kind != NodeKind::AnnAssign && s->kind != NodeKind::Delete) continue;
    walk::any_expr_in(s, false, [&](const Expr* e) {
      auto* n = as<Name>(e, NodeKind::Name);
      if (n != nullptr && n->ctx != ExprContext::Load && n->id == name) ++count;
      return false;
    });
  }
  return count == 1;
}

// Whether the function's own body yields (not that of a function inside it).
bool yields(const FunctionDef& f) {
  auto is_yield = [](const Expr* e) { return e->kind == NodeKind::Yield || e->kind == NodeKind::YieldFrom; };
  for (const Stmt* s : f.body)
    if (walk::any_expr_in(s, false, is_yield)) return true;
  return false;
}

// Whether Python reads the file's text as the bytes say: the reading takes them as UTF-8, and
// another declared encoding (`# coding: utf-7` turns `+AEA-` into `@`) may give other code.
bool read_as_written(std::string_view source) {
  std::optional<std::string> declared = declared_encoding(source);
  return !declared || *declared == "utf-8" || *declared == "utf8";
}

}  // namespace

ModuleReading::ModuleReading(Span<Stmt*> statements, std::string_view source, Trust trust)
    : names_(statements), statements_(statements) {
  // With the trust set aside, or where the file writes into quorvel's names, the reading proves
  // nothing: every file is imported and its items decide.
  if (trust == Trust::SetAside || names_.tampered() || !read_as_written(source)) return;
  open_ = open_shape(statements, names_);
  if (open_) return;
  trusted_ = true;
  module_marks_ = proven_module_marks(names_, statements);
  module_cases_ = module_marks_ && module_parametrizes(names_, statements);
  class_marks_ = module_marks_;
}

ModuleReading::TestFacts ModuleReading::test(const FunctionDef& f, const ClassDef* cls, bool is_async) {
  if (!trusted_) return {};
  // The marks in the order the import gives them: the module's, the class's, the test's own.
  if (cls != marked_class_) {
    marked_class_ = cls;
    class_marks_ = module_marks_ && cls != nullptr ? proven_class_marks(names_, *cls, *module_marks_) : module_marks_;
  }
  bool decorators_known = cls == nullptr || !class_scope_.shadows_decorators(*cls, f);
  std::vector<std::string> marks = class_marks_.value_or(std::vector<std::string>{});
  for (const Expr* d : f.decorator_list)
    if (!add_mark(names_, d, marks, cls != nullptr)) decorators_known = false;
  // A name bound again (a second `def`, a `del`, an assignment) leaves what the module holds
  // under it to the import.
  const bool bound_once = names_.bindings().count(cls != nullptr ? cls->name : f.name) == 1 &&
                          (cls == nullptr || bound_once_in(*cls, f.name));
  TestFacts facts;
  if (decorators_known && bound_once && class_marks_) facts.marks = std::move(marks);
  if (facts.marks && !module_cases_)
    facts.id_is_name =
        !any_parametrize(names_, f.decorator_list) && (cls == nullptr || !any_parametrize(names_, cls->decorator_list));
  else if (facts.marks) facts.id_is_name = false;
  // A decorator other than quorvel's may return a coroutine function for a `def`; an `async
  // def` that yields is an async generator, which is no coroutine function.
  if (decorators_known && bound_once && !(is_async && yields(f))) facts.is_async = is_async;
  return facts;
}

// ---- the closed world ----
//
// The shapes from which the reading may prove a fact. Each runs, on import, nothing but
// quorvel's own code and the standard library's, and binds no test, no mark and no case that
// the text does not show; every other shape the import runs makes the file's facts unknown.
//
// Statements at the module's top level (and in the blocks of a `try` there):
//   - `import m`, `from m import n` (not `*`), binding no `test_*` or `Test*` name. What the
//     module imported runs is its own: the import of the file, not this list, answers for it.
//   - a docstring or other constant as a statement; `pass`.
//   - an assignment or annotated assignment to plain names that are not a test's, of a plain
//     value (below) or of quorvel's names, marks and parametrisations with literal arguments.
//   - a call of a quiet function of the standard library with quiet arguments
//     (`sys.path.insert(0, str(HERE))`, `warnings.filterwarnings("ignore")`).
//   - `def` and `class` of the shapes below.
//   - `if __name__ == "__main__":` (its body does not run on import), `if TYPE_CHECKING:` (nor
//     does its body); the `else` of either runs, and must be on the list.
// A name is loaded only where it is bound: by an earlier statement of the module (or, in a class
// body, of that body), as a module attribute Python sets, or as a builtin (BindingOrder).
//   - `try` whose blocks hold only these statements and whose handlers name exceptions.
//   - in an `except` block, `raise` of a builtin exception with plain arguments: the import
//     ends there when a statement above raised (an import of a module that fails, a quiet call
//     whose file is gone), which is what only the import can show. A `raise` reached on every
//     import (at the top level, in a `try`, `else` or `finally` block) is open: the file never
//     imports, and must be imported to be reported.
// Statements of a class body: a docstring, `pass`, assignments of quiet values or quorvel's
// marks to names that are not a test's, `def` and `class` of the shapes below.
// A `def` (a test or not): decorators of the list, defaults that are plain values, annotations
// that run no code of the project (names, strings, quorvel's `Fixture[...]`, the builtin and
// `typing` generics); its body runs only when called, and nothing on the list calls it.
// A `class`: decorators of the list; no keywords; a test class no base but `object`; any other
// class no base but `object`, the builtin exceptions and the quiet bases of `enum` and `typing`.
// Decorators: quorvel's marks, bare or called with plain arguments (a mark called with one
// argument that may be a function or a class marks that argument and returns it); its
// parametrisations with quiet arguments (they are iterated and called while the file is
// collected); `fixture`, bare or with quiet keywords; `staticmethod`,
// `classmethod`, `property`; and `functools.cache`/`lru_cache`, `contextlib.contextmanager`,
// `dataclasses.dataclass`, `abc.abstractmethod`, `typing.overload` on what is no test (on a
// test, any of these may leave no function or class for the collector to find).
// Values: constants and displays; names bound before they are loaded (a load runs nothing);
// `__file__` and `__name__`; and the quiet values: what quiet functions of the standard library
// (`pathlib.Path`, `os.path.*`, `os.environ.get`, `logging.getLogger`, `re.compile`, a few
// builtins that make data) and the reading methods of their results (`.parent`, `.resolve()`,
// `.get()`, ...) make of quiet values, and operators over them. Such a call reaches no test,
// mark or namespace: its arguments hold none, and its code is the standard library's.
// (`HERE = Path(__file__).parent`, `log = logging.getLogger(__name__)` stay provable for that
// reason.)
//
// Everything else is open: `for`, `while`, `with`, `match`, `del`, `global`, an `if` on anything
// else, an augmented assignment, any other call (a project helper, `setattr`, a mark applied by
// hand, `map`, a comprehension), a walrus, a subscript of a project class in an annotation, a
// project decorator, a base class of the project, a class keyword, a star import.

namespace {

constexpr std::string_view kQuietModules[] = {
    "os",         "sys",         "pathlib", "logging", "warnings",    "typing", "re",   "functools",
    "contextlib", "dataclasses", "abc",     "enum",    "collections", "string", "math", "__future__"};
constexpr std::string_view kQuietCalls[] = {
    "pathlib.Path", "pathlib.PurePath", "pathlib.PurePosixPath", "os.getenv", "os.getcwd", "os.fspath",
    "os.environ.get", "logging.getLogger", "warnings.filterwarnings", "warnings.simplefilter", "re.compile",
    "sys.path.insert", "sys.path.append", "typing.TypeVar", "typing.cast", "enum.auto", "collections.namedtuple",
    "dataclasses.field",
    // Builtins that make data of data (each only while the module never binds the name).
    "str", "int", "float", "bool", "bytes", "len", "repr", "list", "tuple", "set", "frozenset", "dict", "range",
    "sorted", "min", "max", "abs", "round", "object"};
constexpr std::string_view kQuietMethods[] = {
    "resolve", "absolute", "with_name", "with_suffix", "joinpath", "read_text",  "read_bytes", "exists",
    "is_file", "is_dir",   "as_posix",  "relative_to", "get",      "startswith", "endswith",   "lower",
    "upper",   "split",    "rsplit",    "strip",       "lstrip",   "rstrip",     "join",       "replace",
    "format",  "encode",   "decode",    "splitlines",  "keys",     "values",     "items",      "copy"};
constexpr std::string_view kQuietDecorators[] = {"staticmethod",
                                                 "classmethod",
                                                 "property",
                                                 "functools.cache",
                                                 "functools.lru_cache",
                                                 "functools.cached_property",
                                                 "contextlib.contextmanager",
                                                 "contextlib.asynccontextmanager",
                                                 "dataclasses.dataclass",
                                                 "abc.abstractmethod",
                                                 "typing.overload"};
constexpr std::string_view kQuietBases[] = {"object",          "Exception",       "ValueError",  "TypeError",
                                            "RuntimeError",    "KeyError",        "LookupError", "AssertionError",
                                            "enum.Enum",       "enum.IntEnum",    "enum.Flag",   "typing.NamedTuple",
                                            "typing.Protocol", "typing.TypedDict"};
constexpr std::string_view kGenerics[] = {"list", "dict", "tuple", "set", "frozenset", "type"};

template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view name) {
  for (std::string_view x : list)
    if (x == name) return true;
  return false;
}

class ClosedWorld {
 public:
  ClosedWorld(Span<Stmt*> statements, const QuorvelNames& names) : names_(names) {
    const TopBindings& bindings = names_.bindings();
    for_top(statements, [this, &bindings](const Stmt* s) {
      if (s->kind == NodeKind::ImportFrom) {
        auto* f = static_cast<const ImportFrom*>(s);
        if (f->has_module && f->module == "__future__")
          for (const Alias& a : f->names)
            if (a.name == "annotations") lazy_annotations_ = true;
        if (f->level != 0 || !f->has_module) return;
        for (const Alias& a : f->names) {
          std::string_view bound = a.has_asname ? a.asname : a.name;
          if (bindings.count(bound) == 1)
            imports_.insert_or_assign(bound, std::string(f->module) + "." + std::string(a.name));
        }
      } else if (auto* imp = as<Import>(s, NodeKind::Import)) {
        for (const Alias& a : imp->names) {
          std::string_view bound = a.has_asname ? a.asname : first_part(a.name);
          if (bindings.count(bound) == 1) imports_.insert_or_assign(bound, std::string(a.has_asname ? a.name : bound));
        }
      }
    });
    for (const Stmt* s : statements)
      if (auto* c = as<ClassDef>(s, NodeKind::ClassDef); c != nullptr && bindings.count(c->name) == 1)
        local_classes_.insert(c->name);
    // The names every binding of which gives a quiet value; a value may name an earlier one.
    for (bool changed = true; changed;) {
      std::unordered_map<std::string_view, int> quiet;
      for_top(statements, [&](const Stmt* s) {
        const Expr* value = nullptr;
        Span<Expr*> targets;
        const Expr* one = nullptr;
        if (auto* a = as<Assign>(s, NodeKind::Assign)) value = a->value, targets = a->targets;
        else if (auto* an = as<AnnAssign>(s, NodeKind::AnnAssign)) value = an->value, one = an->target;
        if (value == nullptr || !quiet_value(value)) return;
        auto count = [&quiet](const Expr* t) {
          if (auto* n = as<Name>(t, NodeKind::Name)) ++quiet[n->id];
        };
        for (const Expr* t : targets) count(t);
        if (one != nullptr) count(one);
      });
      std::unordered_set<std::string_view> data;
      for (const auto& [name, n] : quiet)
        if (bindings.count(name) == n) data.insert(name);
      changed = data != data_;
      data_ = std::move(data);
      if (!bindings.unknown_names()) continue;
      data_.clear();
      changed = false;
    }
  }

  std::optional<OpenShape> first_open(Span<Stmt*> statements) {
    for (const Stmt* s : statements)
      if (!top_statement(s)) return open_;
    return std::nullopt;
  }

 private:
  // Every statement the module's top level runs on import that the list follows: those of its
  // `try` blocks, and the `else` of `if TYPE_CHECKING` and of `if __name__ == "__main__"`.
  template <typename F>
  void for_top(Span<Stmt*> statements, F&& f) {
    for (const Stmt* s : statements) {
      f(s);
      if (auto* t = as<Try>(s, NodeKind::Try) ? static_cast<const Try*>(s) : as<Try>(s, NodeKind::TryStar)) {
        for_top(t->body, f);
        for (const ExceptHandler* h : t->handlers) for_top(h->body, f);
        for_top(t->orelse, f);
        for_top(t->finalbody, f);
      } else if (auto* i = as<If>(s, NodeKind::If)) {
        for_top(i->orelse, f);
      }
    }
  }

  bool open(const Node* at, std::string_view what) {
    open_ = OpenShape{at->offset, what};
    return false;
  }

  // The dotted name an expression reads through the file's imports (`Path` -> pathlib.Path) or
  // as a builtin the file never binds; empty for anything else.
  std::string dotted(const Expr* e) const {
    if (auto* n = as<Name>(e, NodeKind::Name)) {
      if (auto it = imports_.find(n->id); it != imports_.end()) return it->second;
      return names_.bindings().builtin(n->id) ? std::string(n->id) : std::string();
    }
    if (auto* a = as<Attribute>(e, NodeKind::Attribute)) {
      std::string base = dotted(a->value);
      return base.empty() ? base : base + "." + std::string(a->attr);
    }
    return {};
  }

  bool from_quiet_module(const std::string& path) const {
    if (path.empty()) return false;
    std::string_view top = first_part(path);
    if (listed(kQuietModules, top)) return true;
    // Of the builtins, those that make data or name an exception: not `exec`, `setattr`,
    // `globals` and the like, which a quiet call would otherwise be handed as a key or default.
    return path.find('.') == std::string::npos && names_.bindings().builtin(path) &&
           (listed(kQuietCalls, path) || listed(kQuietBases, path));
  }

  bool is_main_guard(const Expr* test) const { return prescan::is_main_guard(names_.bindings(), test); }

  bool type_checking(const Expr* test) const {
    std::string path = dotted(test);
    return path == "typing.TYPE_CHECKING";
  }

  // A value made by the standard library or written as data: reading it, and calling the quiet
  // functions and methods on it, runs no code of the project.
  bool quiet_value(const Expr* e) const {
    if (e == nullptr) return true;
    switch (e->kind) {
      case NodeKind::Constant: return true;
      case NodeKind::JoinedStr:
        for (const Expr* v : static_cast<const JoinedStr*>(e)->values)
          if (!quiet_value(v)) return false;
        return true;
      case NodeKind::FormattedValue: {
        auto* f = static_cast<const FormattedValue*>(e);
        return quiet_value(f->value) && quiet_value(f->format_spec);
      }
      case NodeKind::Name: {
        auto* n = static_cast<const Name*>(e);
        if (n->ctx != ExprContext::Load) return false;
        return n->id == "__file__" || n->id == "__name__" || data_.contains(n->id) || from_quiet_module(dotted(n));
      }
      case NodeKind::Attribute: {
        auto* a = static_cast<const Attribute*>(e);
        // `sys.modules` (also as `os.sys.modules`) holds objects of the project, whose `__repr__`
        // or `__eq__` a quiet function would run.
        return a->ctx == ExprContext::Load && !a->attr.starts_with("_") && a->attr != "modules" && a->attr != "sys" &&
               quiet_value(a->value);
      }
      case NodeKind::Subscript: {
        auto* s = static_cast<const Subscript*>(e);
        return s->ctx == ExprContext::Load && quiet_value(s->value) && quiet_value(s->slice);
      }
      case NodeKind::Slice: {
        auto* s = static_cast<const Slice*>(e);
        return quiet_value(s->lower) && quiet_value(s->upper) && quiet_value(s->step);
      }
      case NodeKind::Starred: return quiet_value(static_cast<const Starred*>(e)->value);
      case NodeKind::List:
      case NodeKind::Tuple:
      case NodeKind::Set:
        for (const Expr* x : static_cast<const Sequence*>(e)->elts)
          if (!quiet_value(x)) return false;
        return true;
      case NodeKind::Dict: {
        auto* d = static_cast<const Dict*>(e);
        for (uint32_t i = 0; i < d->keys.size; ++i)
          if (!quiet_value(d->keys[i]) || !quiet_value(d->values[i])) return false;
        return true;
      }
      case NodeKind::BinOp: {
        auto* b = static_cast<const BinOp*>(e);
        return quiet_value(b->left) && quiet_value(b->right);
      }
      case NodeKind::UnaryOp: return quiet_value(static_cast<const UnaryOp*>(e)->operand);
      case NodeKind::BoolOp:
        for (const Expr* x : static_cast<const BoolOp*>(e)->values)
          if (!quiet_value(x)) return false;
        return true;
      case NodeKind::Compare: {
        auto* c = static_cast<const Compare*>(e);
        if (!quiet_value(c->left)) return false;
        for (const Expr* x : c->comparators)
          if (!quiet_value(x)) return false;
        return true;
      }
      case NodeKind::IfExp: {
        auto* i = static_cast<const IfExp*>(e);
        return quiet_value(i->test) && quiet_value(i->body) && quiet_value(i->orelse);
      }
      case NodeKind::Call: return quiet_call(*static_cast<const Call*>(e));
      default: return false;
    }
  }

  bool quiet_arguments(const Call& c) const {
    for (const Expr* a : c.args)
      if (!quiet_value(a)) return false;
    for (const Keyword* k : c.keywords) {
      if (!quiet_value(k->value)) return false;
      // `sorted`, `min` and `max` call their key in the caller's namespace: a quiet value may be
      // any function a module of the standard library holds (`enum.bltns.exec`).
      if (!k->has_arg || (k->arg == "key" && !listed(kQuietCalls, dotted(k->value)))) return false;
    }
    return true;
  }

  // A function of `os.path` itself (`os.path.join`): not one reached through the modules and
  // objects it holds (`os.path.sys.modules`, `os.path.os.__class__.__setattr__`), which write.
  static bool os_path_function(std::string_view path) {
    constexpr std::string_view prefix = "os.path.";
    if (!path.starts_with(prefix)) return false;
    std::string_view name = path.substr(prefix.size());
    return !name.empty() && name.find('.') == std::string_view::npos && !name.starts_with("_") && name != "os" &&
           name != "sys" && name != "genericpath" && name != "stat";
  }

  bool quiet_call(const Call& c) const {
    if (!quiet_arguments(c)) return false;
    std::string path = dotted(c.func);
    if (listed(kQuietCalls, path) || os_path_function(path)) return true;
    auto* method = as<Attribute>(c.func, NodeKind::Attribute);
    return method != nullptr && listed(kQuietMethods, method->attr) && quiet_value(method->value) &&
           !from_quiet_module(dotted(method->value));
  }

  // A value that runs nothing when evaluated, or only the standard library's quiet code: names
  // may be anything (a load runs nothing), displays of such, quiet values.
  bool plain_value(const Expr* e) const {
    if (e == nullptr) return true;
    if (auto* n = as<Name>(e, NodeKind::Name)) return n->ctx == ExprContext::Load;
    switch (e->kind) {
      case NodeKind::List:
      case NodeKind::Tuple:
      case NodeKind::Set:
        for (const Expr* x : static_cast<const Sequence*>(e)->elts)
          if (x->kind == NodeKind::Starred ? !quiet_value(x) : !plain_value(x)) return false;
        return true;
      case NodeKind::Dict: {
        auto* d = static_cast<const Dict*>(e);
        for (uint32_t i = 0; i < d->keys.size; ++i)
          if (d->keys[i] == nullptr ? !quiet_value(d->values[i])
                                    : !quiet_value(d->keys[i]) || !plain_value(d->values[i]))
            return false;
        return true;
      }
      default: return quiet_value(e);
    }
  }

  // One argument that may be a function or a class: a mark called with it marks it instead.
  static bool may_be_a_target(const Expr* e) {
    switch (e->kind) {
      case NodeKind::Name:
      case NodeKind::Attribute:
      case NodeKind::Subscript:
      case NodeKind::Call:
      case NodeKind::IfExp:
      case NodeKind::BoolOp: return true;
      default: return false;
    }
  }

  // quorvel's names read, its marks and parametrisations called with plain arguments.
  bool quorvel_value(const Expr* e) const {
    if (names_.rooted_in_quorvel(e)) return true;
    auto* c = as<Call>(e, NodeKind::Call);
    if (c == nullptr) return false;
    MarkReading r = names_.read(c);
    if (!r.is_mark_or_parametrize() || !names_.rooted_in_quorvel(c->func)) return false;
    // A mark keeps its arguments as they are; a parametrisation iterates its values and calls
    // its `ids` while the file is collected, so a value of the project there runs its code.
    auto argument = [this, &r](const Expr* a) {
      return r.kind == MarkReading::Kind::Parametrize ? quiet_value(a) : plain_value(a);
    };
    for (const Expr* a : c->args)
      if (a->kind == NodeKind::Starred || !argument(a)) return false;
    for (const Keyword* k : c->keywords)
      if (!k->has_arg || !argument(k->value)) return false;
    return !(r.kind == MarkReading::Kind::Mark && c->args.size == 1 && c->keywords.size == 0 &&
             may_be_a_target(c->args[0]));
  }

  bool assigned_value(const Expr* e, bool in_class) const {
    if (quorvel_value(e)) return true;
    if (e->kind == NodeKind::List || e->kind == NodeKind::Tuple) {
      bool all = true;
      for (const Expr* x : static_cast<const Sequence*>(e)->elts) all = all && quorvel_value(x);
      if (all) return true;
    }
    // A class body hands each value's `__set_name__` the class: only quiet values there.
    return in_class ? quiet_value(e) : plain_value(e);
  }

  // `on_test`: a test function or method, or a test class, which only quorvel's marks (and, on a
  // method, `staticmethod` and `classmethod`) may decorate: any other decorator may leave no
  // function or class for the collector to find.
  bool decorator(const Expr* d, bool is_class, bool on_test) const {
    MarkReading r = names_.read(d);
    if (r.is_mark_or_parametrize()) return d->kind != NodeKind::Call || quorvel_value(d);
    if (r.kind == MarkReading::Kind::MethodHolder) return !is_class;
    if (on_test) return false;
    if (names_.is_fixture(d)) return !is_class;
    if (auto* c = as<Call>(d, NodeKind::Call)) {
      if (names_.is_fixture(c->func)) {
        if (c->args.size != 0 || is_class) return false;
        // Its `params` make the cases of the tests that ask for it.
        for (const Keyword* k : c->keywords)
          if (!k->has_arg || !quiet_value(k->value)) return false;
        return true;
      }
      return listed(kQuietDecorators, dotted(c->func)) && quiet_arguments(*c);
    }
    return listed(kQuietDecorators, dotted(d));
  }

  // An annotation evaluated at `def` or class-body time: names and strings run nothing; a
  // subscript or `|` runs its base's code, so only quorvel's `Fixture` and the builtin and
  // `typing` generics may take one.
  bool annotation(const Expr* e, bool typing_argument = false) const {
    if (e == nullptr || lazy_annotations_) return true;
    switch (e->kind) {
      case NodeKind::Constant: return true;
      // A `typing` form hashes and compares its arguments (its cache, a union's members): a class
      // of the project may run its metaclass's code there. The file's own classes, the builtins
      // and the standard library's names run none.
      case NodeKind::Name:
        return !typing_argument || local_classes_.contains(static_cast<const Name*>(e)->id) ||
               from_quiet_module(dotted(e)) || names_.rooted_in_quorvel(e);
      case NodeKind::Attribute: return names_.rooted_in_quorvel(e) || from_quiet_module(dotted(e));
      case NodeKind::Subscript: {
        auto* s = static_cast<const Subscript*>(e);
        if (!generic(s->value)) return false;
        std::string base = dotted(s->value);
        bool typing_form = base.starts_with("typing.") || base.starts_with("collections.abc.");
        if (auto* t = as<Sequence>(s->slice, NodeKind::Tuple)) {
          for (const Expr* x : t->elts)
            if (!annotation(x, typing_form)) return false;
          return true;
        }
        return annotation(s->slice, typing_form);
      }
      case NodeKind::List:
        for (const Expr* x : static_cast<const Sequence*>(e)->elts)
          if (!annotation(x, typing_argument)) return false;
        return true;
      case NodeKind::BinOp: {
        auto* b = static_cast<const BinOp*>(e);
        return b->op == Operator::BitOr && typed(b->left) && typed(b->right);
      }
      default: return false;
    }
  }

  bool generic(const Expr* base) const {
    std::string path = dotted(base);
    if (path.starts_with("typing.") || path.starts_with("collections.abc.")) return true;
    // `from quorvel import Fixture`: its `__class_getitem__` is quorvel's.
    if (first_part(path) == "quorvel" && path.substr(path.find('.') + 1) == "Fixture") return true;
    if (listed(kGenerics, path)) return true;
    auto* a = as<Attribute>(base, NodeKind::Attribute);
    return a != nullptr && a->attr == "Fixture" && names_.rooted_in_quorvel(a->value);
  }

  // An operand of `|` in an annotation: a type whose `__or__` is the builtin one.
  bool typed(const Expr* e) const {
    if (auto* k = as<Constant>(e, NodeKind::Constant)) return k->value_kind == ConstantKind::None;
    if (e->kind == NodeKind::BinOp || e->kind == NodeKind::Subscript) return annotation(e);
    std::string path = dotted(e);
    return from_quiet_module(path);
  }

  bool arguments(const Arguments* a) {
    if (a == nullptr) return true;
    for (const Expr* d : a->defaults)
      if (!plain_value(d)) return open(d, "a default that runs code");
    for (const Expr* d : a->kw_defaults)
      if (d != nullptr && !plain_value(d)) return open(d, "a default that runs code");
    for (Span<Arg*> list : {a->posonlyargs, a->args, a->kwonlyargs})
      for (const Arg* arg : list)
        if (!annotation(arg->annotation)) return open(arg->annotation, "an annotation that runs code");
    for (const Arg* arg : {a->vararg, a->kwarg})
      if (arg != nullptr && !annotation(arg->annotation)) return open(arg->annotation, "an annotation that runs code");
    return true;
  }

  // `in_test_class`: the def stands in a test class's body (or, false, anywhere else).
  bool function(const FunctionDef& f, bool at_top, bool in_test_class) {
    const bool test = f.name.starts_with("test_") && (at_top || in_test_class) && !declares_fixture(names_, f);
    for (const Expr* d : f.decorator_list)
      if (!decorator(d, false, test)) return open(d, "a decorator off the list");
    if (!annotation(f.returns)) return open(f.returns, "an annotation that runs code");
    return arguments(f.args);
  }

  bool class_def(const ClassDef& c) {
    if (c.keywords.size != 0) return open(&c, "a class keyword");
    for (const Expr* b : c.bases) {
      std::string path = dotted(b);
      bool quiet = is_test_name(c.name) ? path == "object" : listed(kQuietBases, path);
      if (!quiet) return open(b, "a base class off the list");
    }
    for (const Expr* d : c.decorator_list)
      if (!decorator(d, true, is_test_name(c.name))) return open(d, "a decorator off the list");
    // The enum machinery calls the class's own hooks (`__new__`, `__init__`,
    // `_generate_next_value_`, ...) as it makes the members, while the file is imported.
    bool enum_class = false;
    for (const Expr* b : c.bases) enum_class = enum_class || first_part(dotted(b)) == "enum";
    for (const Stmt* s : c.body) {
      if (enum_class && is_function_def(s) && static_cast<const FunctionDef*>(s)->name.starts_with("_"))
        return open(s, "a hook of an enum's members");
      if (!class_statement(s, c.name.starts_with("Test"))) return false;
    }
    return true;
  }

  bool plain_targets(Span<Expr*> targets) {
    for (const Expr* t : targets) {
      if (auto* n = as<Name>(t, NodeKind::Name)) {
        if (is_test_name(n->id)) return open(t, "a test bound by an assignment");
        continue;
      }
      auto* seq = as<Sequence>(t, NodeKind::Tuple) ? static_cast<const Sequence*>(t) : as<Sequence>(t, NodeKind::List);
      if (seq == nullptr) return open(t, "an assignment to something but a name");
      if (!plain_targets(seq->elts)) return false;
    }
    return true;
  }

  bool assignment(const Stmt* s, bool in_class) {
    if (auto* a = as<Assign>(s, NodeKind::Assign)) {
      if (!plain_targets(a->targets)) return false;
      return assigned_value(a->value, in_class) || open(a->value, "a value that runs code");
    }
    auto* a = static_cast<const AnnAssign*>(s);
    Expr* target[] = {a->target};
    if (!plain_targets(Span<Expr*>{target, 1})) return false;
    if (!annotation(a->annotation)) return open(a->annotation, "an annotation that runs code");
    return a->value == nullptr || assigned_value(a->value, in_class) || open(a->value, "a value that runs code");
  }

  bool class_statement(const Stmt* s, bool in_test_class) {
    switch (s->kind) {
      case NodeKind::Pass: return true;
      case NodeKind::Expr:
        return static_cast<const ExprStmt*>(s)->value->kind == NodeKind::Constant || open(s, "a call in a class body");
      case NodeKind::Assign:
      case NodeKind::AnnAssign: return assignment(s, true);
      case NodeKind::FunctionDef:
      case NodeKind::AsyncFunctionDef: return function(*static_cast<const FunctionDef*>(s), false, in_test_class);
      case NodeKind::ClassDef: return class_def(*static_cast<const ClassDef*>(s));
      default: return open(s, "a statement off the list in a class body");
    }
  }

  // `in_handler`: the statement stands in an `except` block, which runs only when the block
  // it handles raised.
  bool top_statement(const Stmt* s, bool in_handler = false) {
    switch (s->kind) {
      case NodeKind::Pass: return true;
      case NodeKind::Import:
        for (const Alias& a : static_cast<const Import*>(s)->names)
          if (is_test_name(a.has_asname ? a.asname : first_part(a.name))) return open(s, "a test bound by an import");
        return true;
      case NodeKind::ImportFrom:
        for (const Alias& a : static_cast<const ImportFrom*>(s)->names) {
          if (a.name == "*") return open(s, "a star import");
          if (is_test_name(a.has_asname ? a.asname : a.name)) return open(s, "a test bound by an import");
        }
        return true;
      case NodeKind::Expr: {
        const Expr* v = static_cast<const ExprStmt*>(s)->value;
        if (v->kind == NodeKind::Constant) return true;
        auto* c = as<Call>(v, NodeKind::Call);
        return (c != nullptr && quiet_call(*c)) || open(s, "a call off the list");
      }
      case NodeKind::Assign:
      case NodeKind::AnnAssign: return assignment(s, false);
      case NodeKind::FunctionDef:
      case NodeKind::AsyncFunctionDef: return function(*static_cast<const FunctionDef*>(s), true, false);
      case NodeKind::ClassDef: return class_def(*static_cast<const ClassDef*>(s));
      case NodeKind::If: {
        auto* i = static_cast<const If*>(s);
        if (!is_main_guard(i->test) && !type_checking(i->test)) return open(s, "an if off the list");
        for (const Stmt* x : i->orelse)
          if (!top_statement(x, in_handler)) return false;
        return true;
      }
      case NodeKind::Try:
      case NodeKind::TryStar: {
        auto* t = static_cast<const Try*>(s);
        for (Span<Stmt*> block : {t->body, t->orelse, t->finalbody})
          for (const Stmt* x : block)
            if (!top_statement(x, in_handler)) return false;
        for (const ExceptHandler* h : t->handlers) {
          if (h->type != nullptr && !plain_value(h->type)) return open(h->type, "an exception that runs code");
          for (const Stmt* x : h->body)
            if (!top_statement(x, true)) return false;
        }
        return true;
      }
      // A raise that every import reaches means the file never imports: its text proves nothing,
      // and the import reports the error. One in an `except` block ends the import only where
      // an earlier statement of the list raised, which only the import can show.
      case NodeKind::Raise:
        if (!in_handler) return open(s, "a raise every import reaches");
        return builtin_raise(*static_cast<const Raise*>(s)) || open(s, "a raise off the list");
      default: return open(s, "a statement off the list");
    }
  }

  // `raise` of a builtin exception, with plain arguments: the import ends there (a `try` around
  // it hands over to handlers, which are on the list or not themselves), so it binds nothing.
  bool builtin_raise(const Raise& r) const {
    if (r.cause != nullptr && !plain_value(r.cause)) return false;
    const Expr* e = r.exc;
    if (e == nullptr) return true;
    const Call* c = as<Call>(e, NodeKind::Call);
    if (c != nullptr) e = c->func;
    std::string path = dotted(e);
    bool builtin = !path.empty() && path.find('.') == std::string::npos &&
                   (path.ends_with("Error") || path.ends_with("Exception") || path == "SystemExit");
    if (!builtin || c == nullptr) return builtin;
    for (const Expr* a : c->args)
      if (a->kind == NodeKind::Starred || !plain_value(a)) return false;
    for (const Keyword* k : c->keywords)
      if (!k->has_arg || !plain_value(k->value)) return false;
    return true;
  }

  const QuorvelNames& names_;
  std::unordered_map<std::string_view, std::string> imports_;
  std::unordered_set<std::string_view> data_;
  std::unordered_set<std::string_view> local_classes_;
  bool lazy_annotations_ = false;
  std::optional<OpenShape> open_;
};

// The names Python binds in every module before its first statement runs (`__cached__`,
// `__path__` and `__annotations__` only in some, so they are left out), and the builtins of
// 3.11 that are there without the `site` module (not `exit`, `quit`, `help`, `copyright`, ...).
constexpr std::string_view kModuleAttributes[] = {"__name__", "__doc__",  "__package__", "__loader__",
                                                  "__spec__", "__file__", "__builtins__"};
constexpr std::string_view kBuiltinNames =
    "ArithmeticError AssertionError AttributeError BaseException BaseExceptionGroup "
    "BlockingIOError BrokenPipeError BufferError BytesWarning ChildProcessError "
    "ConnectionAbortedError ConnectionError ConnectionRefusedError ConnectionResetError "
    "DeprecationWarning EOFError Ellipsis EncodingWarning EnvironmentError Exception "
    "ExceptionGroup FileExistsError FileNotFoundError FloatingPointError FutureWarning "
    "GeneratorExit IOError ImportError ImportWarning IndentationError IndexError InterruptedError "
    "IsADirectoryError KeyError KeyboardInterrupt LookupError MemoryError ModuleNotFoundError "
    "NameError NotADirectoryError NotImplemented NotImplementedError OSError OverflowError "
    "PendingDeprecationWarning PermissionError ProcessLookupError RecursionError ReferenceError "
    "ResourceWarning RuntimeError RuntimeWarning StopAsyncIteration StopIteration SyntaxError "
    "SyntaxWarning SystemError SystemExit TabError TimeoutError TypeError UnboundLocalError "
    "UnicodeDecodeError UnicodeEncodeError UnicodeError UnicodeTranslateError UnicodeWarning "
    "UserWarning ValueError Warning ZeroDivisionError __build_class__ __debug__ __import__ abs "
    "aiter all anext any ascii bin bool breakpoint bytearray bytes callable chr classmethod "
    "compile complex delattr dict dir divmod enumerate eval exec filter float format frozenset "
    "getattr globals hasattr hash hex id input int isinstance issubclass iter len list locals map "
    "max memoryview min next object oct open ord pow print property range repr reversed round set "
    "setattr slice sorted staticmethod str sum super tuple type vars zip";

bool builtin_name(std::string_view name) {
  static const std::unordered_set<std::string_view> names = [] {
    std::unordered_set<std::string_view> out;
    for (std::string_view rest = kBuiltinNames; !rest.empty();) {
      const std::size_t end = std::min(rest.find(' '), rest.size());
      out.insert(rest.substr(0, end));
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return out;
  }();
  return names.contains(name);
}

// Whether every name the import loads is bound when it is loaded: by an earlier statement of the
// module's top level (in a class body, also an earlier one of that body), as an attribute Python
// gives every module, or as a builtin. The load of any other name raises NameError: the file
// never imports, which its text shows but only its import may report, so the file is imported.
// Run over a module whose every shape is on the closed list: no `del`, `global`, star import,
// loop or walrus unbinds or binds a name behind the walk's back. A binding that may not have run
// (in a `try` block that raised, in a handler that did not) does not count after it.
class BindingOrder {
 public:
  explicit BindingOrder(Span<Stmt*> statements) {
    for (const Stmt* s : statements)
      if (auto* f = as<ImportFrom>(s, NodeKind::ImportFrom); f != nullptr && f->has_module && f->module == "__future__")
        for (const Alias& a : f->names) lazy_annotations_ = lazy_annotations_ || a.name == "annotations";
  }

  std::optional<OpenShape> first_unbound(Span<Stmt*> statements) {
    Names bound(std::begin(kModuleAttributes), std::end(kModuleAttributes));
    bool ends = false;
    if (!block(statements, bound, nullptr, ends)) return open_;
    return std::nullopt;
  }

 private:
  using Names = std::unordered_set<std::string_view>;

  static void bind_targets(const Expr* target, Names& bound) {
    walk::any_expr(target, [&bound](const Expr* e) {
      if (auto* n = as<Name>(e, NodeKind::Name); n != nullptr && n->ctx == ExprContext::Store) bound.insert(n->id);
      return false;
    });
  }

  // `bound` holds the names of the scope the code runs in; `module`, in a class body, those the
  // module had bound when the class statement began (a class body reads the module's names, not
  // an enclosing class body's).
  bool loads(const Expr* e, const Names& bound, const Names* module) {
    const Name* unbound = nullptr;
    walk::any_expr(e, [&](const Expr* x) {
      auto* n = as<Name>(x, NodeKind::Name);
      if (n == nullptr || n->ctx != ExprContext::Load || bound.contains(n->id) ||
          (module != nullptr && module->contains(n->id)) || builtin_name(n->id))
        return false;
      unbound = n;
      return true;
    });
    if (unbound == nullptr) return true;
    open_ = OpenShape{unbound->offset, "a name loaded before anything binds it"};
    return false;
  }

  bool annotation(const Expr* e, const Names& bound, const Names* module) {
    return lazy_annotations_ || loads(e, bound, module);
  }

  bool function(const FunctionDef& f, const Names& bound, const Names* module) {
    for (const Expr* d : f.decorator_list)
      if (!loads(d, bound, module)) return false;
    const Arguments* a = f.args;
    if (a != nullptr) {
      for (Span<Expr*> defaults : {a->defaults, a->kw_defaults})
        for (const Expr* d : defaults)
          if (!loads(d, bound, module)) return false;
      for (Span<Arg*> list : {a->posonlyargs, a->args, a->kwonlyargs})
        for (const Arg* arg : list)
          if (!annotation(arg->annotation, bound, module)) return false;
      for (const Arg* arg : {a->vararg, a->kwarg})
        if (arg != nullptr && !annotation(arg->annotation, bound, module)) return false;
    }
    return annotation(f.returns, bound, module);
  }

  // Runs the statements in order from `bound`, adding what each binds; `ends` is set where one
  // raises, after which nothing of the block runs.
  bool block(Span<Stmt*> body, Names& bound, const Names* module, bool& ends) {
    for (const Stmt* s : body) {
      if (!statement(s, bound, module, ends)) return false;
      if (ends) return true;
    }
    return true;
  }

  bool statement(const Stmt* s, Names& bound, const Names* module, bool& ends) {
    switch (s->kind) {
      case NodeKind::Import:
        for (const Alias& a : static_cast<const Import*>(s)->names)
          bound.insert(a.has_asname ? a.asname : first_part(a.name));
        return true;
      case NodeKind::ImportFrom:
        for (const Alias& a : static_cast<const ImportFrom*>(s)->names) bound.insert(a.has_asname ? a.asname : a.name);
        return true;
      case NodeKind::Expr: return loads(static_cast<const ExprStmt*>(s)->value, bound, module);
      case NodeKind::Assign: {
        auto* a = static_cast<const Assign*>(s);
        if (!loads(a->value, bound, module)) return false;
        for (const Expr* t : a->targets) bind_targets(t, bound);
        return true;
      }
      case NodeKind::AnnAssign: {
        auto* a = static_cast<const AnnAssign*>(s);
        if (!annotation(a->annotation, bound, module)) return false;
        if (a->value == nullptr) return true;  // binds nothing
        if (!loads(a->value, bound, module)) return false;
        bind_targets(a->target, bound);
        return true;
      }
      case NodeKind::FunctionDef:
      case NodeKind::AsyncFunctionDef: {
        auto* f = static_cast<const FunctionDef*>(s);
        if (!function(*f, bound, module)) return false;
        bound.insert(f->name);
        return true;
      }
      case NodeKind::ClassDef: {
        auto* c = static_cast<const ClassDef*>(s);
        for (Span<Expr*> list : {c->decorator_list, c->bases})
          for (const Expr* e : list)
            if (!loads(e, bound, module)) return false;
        for (const Keyword* k : c->keywords)
          if (!loads(k->value, bound, module)) return false;
        Names own;
        bool body_ends = false;
        if (!block(c->body, own, module != nullptr ? module : &bound, body_ends)) return false;
        bound.insert(c->name);
        return true;
      }
      // On the list only as `if __name__ == "__main__":` and `if TYPE_CHECKING:`, whose bodies
      // do not run on import; the `else` does.
      case NodeKind::If: {
        auto* i = static_cast<const If*>(s);
        return loads(i->test, bound, module) && block(i->orelse, bound, module, ends);
      }
      case NodeKind::Try:
      case NodeKind::TryStar: return try_block(*static_cast<const Try*>(s), bound, module, ends);
      case NodeKind::Raise: {
        auto* r = static_cast<const Raise*>(s);
        ends = true;
        return loads(r->exc, bound, module) && loads(r->cause, bound, module);
      }
      default: return true;
    }
  }

  // After a `try`, a name is bound where every way through it that goes on binds it: the body
  // and its `else` (run whole), and each handler that does not raise (run after any part of the
  // body); a `finally` block runs after any part of them.
  bool try_block(const Try& t, Names& bound, const Names* module, bool& ends) {
    const Names before = bound;
    Names after = bound;
    bool body_ends = false;
    if (!block(t.body, after, module, body_ends)) return false;
    if (!body_ends && !block(t.orelse, after, module, body_ends)) return false;
    bool goes_on = !body_ends;
    std::vector<Names> handled;
    for (const ExceptHandler* h : t.handlers) {
      if (!loads(h->type, before, module)) return false;
      Names in_handler = before;
      if (h->has_name) in_handler.insert(h->name);
      bool handler_ends = false;
      if (!block(h->body, in_handler, module, handler_ends)) return false;
      if (handler_ends) continue;
      // The name an `except ... as e` binds is deleted when the handler ends.
      if (h->has_name) in_handler.erase(h->name);
      handled.push_back(std::move(in_handler));
    }
    if (goes_on) {
      std::erase_if(after, [&handled](std::string_view name) {
        return std::any_of(handled.begin(), handled.end(), [name](const Names& h) { return !h.contains(name); });
      });
    } else if (!handled.empty()) {
      after = handled.front();
      for (const Names& h : handled) std::erase_if(after, [&h](std::string_view name) { return !h.contains(name); });
    }
    goes_on = goes_on || !handled.empty();
    Names in_finally = before;
    bool finally_ends = false;
    if (!block(t.finalbody, in_finally, module, finally_ends)) return false;
    if (!goes_on || finally_ends) {
      ends = true;
      return true;
    }
    after.insert(in_finally.begin(), in_finally.end());
    bound = std::move(after);
    return true;
  }

  bool lazy_annotations_ = false;
  std::optional<OpenShape> open_;
};

}  // namespace

std::optional<OpenShape> open_shape(Span<Stmt*> statements, const QuorvelNames& names) {
  if (auto open = ClosedWorld(statements, names).first_open(statements)) return open;
  return BindingOrder(statements).first_unbound(statements);
}

}  // namespace quorvel::prescan
