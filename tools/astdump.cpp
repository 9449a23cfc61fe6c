// Developer tool: prints a canonical dump of our syntax tree for Python files, in the same form
// as tests/oracle/ast_oracle.py derives from the host interpreter's `ast` module, so the two
// can be compared line by line.
//
//   astdump FILE...      one dump per file
//   astdump --batch      reads file paths from standard input, one per line

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "python_ast/ast.h"
#include "python_ast/parser.h"

using namespace quorvel::python_ast;

namespace {

// Dumper turns a parsed module into one parenthesised text form and appends it to a caller-owned
// string. Each node prints as its kind name, usually its position as " @offset", then its fields
// in a fixed order, separated by single spaces. An absent optional child prints as "~" and a list
// prints as "[...]", with "[]" when it is empty.
class Dumper {
 public:
  // Only a reference to the output string is kept, so the string must outlive the Dumper; every
  // write appends and nothing is ever cleared.
  explicit Dumper(std::string& out) : o_(out) {}

  // This is the only public entry point. Each statement inside begins with a newline from stmt(),
  // so a whole file comes out as "(Module [" followed by one top-level statement per line.
  void module(const Span<Stmt*>& body) {
    o_ += "(Module ";
    stmts(body);
    o_ += ")";
  }

 private:
  // Printable ASCII bytes are copied as they are. Every other byte, including backslash, the quote
  // and each byte of a multibyte UTF-8 character, becomes a \xNN escape, so the output never
  // contains a raw quote or newline inside a string. For example, a"b followed by a newline prints
  // as "a\x22b\x0a".
  void text(std::string_view s) {
    o_ += '"';
    for (unsigned char c : s) {
      if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
        o_ += static_cast<char>(c);
      } else {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        o_ += buf;
      }
    }
    o_ += '"';
  }
  // When the flag is false the string is ignored entirely and "~" is printed, matching how a null
  // child prints.
  void opt_text(bool has, std::string_view s) {
    if (has) text(s);
    else o_ += "~";
  }
  // Values are printed as unsigned decimals.
  void num(uint64_t v) { o_ += std::to_string(v); }
  // Positions inside f-strings are the host's own business in this version; left out.
  void at(uint32_t offset) {
    // This is a counter rather than a flag, so leaving an inner f-string nested inside another
    // does not turn positions back on while the outer one is still open.
    if (in_fstring_ > 0) return;
    // The leading space is part of the marker, so callers put no separator between a kind name and
    // its position.
    o_ += " @";
    num(offset);
  }
  void sp() { o_ += ' '; }
  // Operators and contexts print as fieldless nodes, for example "(Add)" or "(Load)".
  void tag(std::string_view name) {
    o_ += '(';
    o_ += name;
    o_ += ')';
  }
  // Any context that is neither Load nor Store prints as Del.
  void ctx(ExprContext c) { tag(c == ExprContext::Load ? "Load" : c == ExprContext::Store ? "Store" : "Del"); }

  // Items are separated by one space and never followed by one. Each statement adds its own
  // leading newline, so a body prints as "[" followed by one line per statement.
  void stmts(const Span<Stmt*>& list) {
    o_ += '[';
    for (uint32_t i = 0; i < list.size; ++i) {
      if (i) sp();
      stmt(list[i]);
    }
    o_ += ']';
  }
  void exprs(const Span<Expr*>& list) {
    o_ += '[';
    for (uint32_t i = 0; i < list.size; ++i) {
      if (i) sp();
      expr(list[i]);
    }
    o_ += ']';
  }
  void patterns(const Span<Pattern*>& list) {
    o_ += '[';
    for (uint32_t i = 0; i < list.size; ++i) {
      if (i) sp();
      pattern(list[i]);
    }
    o_ += ']';
  }
  void names(const Span<std::string_view>& list) {
    o_ += '[';
    for (uint32_t i = 0; i < list.size; ++i) {
      if (i) sp();
      text(list[i]);
    }
    o_ += ']';
  }
  // A null argument prints "~", which is how a missing *args or **kwargs shows up. A null
  // annotation also prints "~", because the annotation goes through expr().
  void arg(const Arg* a) {
    if (!a) {
      o_ += "~";
      return;
    }
    o_ += "(arg";
    at(a->offset);
    sp();
    text(a->arg);
    sp();
    expr(a->annotation);
    o_ += ')';
  }
  void args_list(const Span<Arg*>& list) {
    o_ += '[';
    for (uint32_t i = 0; i < list.size; ++i) {
      if (i) sp();
      arg(list[i]);
    }
    o_ += ']';
  }
  // The seven fields always appear in this order: posonlyargs, args, vararg, kwonlyargs,
  // kw_defaults, kwarg, defaults. The pointer is dereferenced without a check, so callers must
  // pass a non-null Arguments.
  void arguments(const Arguments* a) {
    o_ += "(arguments ";
    args_list(a->posonlyargs);
    sp();
    args_list(a->args);
    sp();
    arg(a->vararg);
    sp();
    args_list(a->kwonlyargs);
    sp();
    // A null entry in kw_defaults prints "~" through expr(), so this list stays the same length as
    // kwonlyargs.
    exprs(a->kw_defaults);
    sp();
    arg(a->kwarg);
    sp();
    exprs(a->defaults);
    o_ += ')';
  }
  // Keywords are printed inline rather than through a separate per-item method. An entry whose
  // has_arg is false prints "~" in place of its name.
  void keywords(const Span<Keyword*>& list) {
    o_ += '[';
    for (uint32_t i = 0; i < list.size; ++i) {
      if (i) sp();
      o_ += "(keyword";
      at(list[i]->offset);
      sp();
      opt_text(list[i]->has_arg, list[i]->arg);
      sp();
      expr(list[i]->value);
      o_ += ')';
    }
    o_ += ']';
  }
  // Aliases are held by value, so members are read with '.' rather than '->'. A missing "as" name
  // prints "~".
  void aliases(const Span<Alias>& list) {
    o_ += '[';
    for (uint32_t i = 0; i < list.size; ++i) {
      if (i) sp();
      o_ += "(alias";
      at(list[i].offset);
      sp();
      text(list[i].name);
      sp();
      opt_text(list[i].has_asname, list[i].asname);
      o_ += ')';
    }
    o_ += ']';
  }
  // Comprehensions carry no position. The async flag prints as the digit 1 or 0.
  void comprehensions(const Span<Comprehension*>& list) {
    o_ += '[';
    for (uint32_t i = 0; i < list.size; ++i) {
      if (i) sp();
      const Comprehension* c = list[i];
      o_ += "(comprehension ";
      expr(c->target);
      sp();
      expr(c->iter);
      sp();
      exprs(c->ifs);
      sp();
      o_ += c->is_async ? "1" : "0";
      o_ += ')';
    }
    o_ += ']';
  }

  // The statement must be non-null; unlike expr(), this method has no "~" case.
  void stmt(const Stmt* s) {
    o_ += "\n(";
    o_ += kind_name(s->kind);
    // Statement positions are written directly rather than through at(), so they are printed even
    // while in_fstring_ is non-zero.
    o_ += " @";
    num(s->offset);
    switch (s->kind) {
      case NodeKind::FunctionDef:
      case NodeKind::AsyncFunctionDef: {
        auto* f = static_cast<const FunctionDef*>(s);
        sp();
        text(f->name);
        sp();
        arguments(f->args);
        sp();
        stmts(f->body);
        sp();
        exprs(f->decorator_list);
        sp();
        expr(f->returns);
        break;
      }
      case NodeKind::ClassDef: {
        auto* c = static_cast<const ClassDef*>(s);
        sp();
        text(c->name);
        sp();
        exprs(c->bases);
        sp();
        keywords(c->keywords);
        sp();
        stmts(c->body);
        sp();
        exprs(c->decorator_list);
        break;
      }
      case NodeKind::Return:
        sp();
        expr(static_cast<const Return*>(s)->value);
        break;
      case NodeKind::Delete:
        sp();
        exprs(static_cast<const Delete*>(s)->targets);
        break;
      case NodeKind::Assign: {
        auto* a = static_cast<const Assign*>(s);
        sp();
        exprs(a->targets);
        sp();
        expr(a->value);
        break;
      }
      case NodeKind::AugAssign: {
        auto* a = static_cast<const AugAssign*>(s);
        sp();
        expr(a->target);
        sp();
        tag(operator_name(a->op));
        sp();
        expr(a->value);
        break;
      }
      case NodeKind::AnnAssign: {
        auto* a = static_cast<const AnnAssign*>(s);
        sp();
        expr(a->target);
        sp();
        expr(a->annotation);
        sp();
        expr(a->value);
        sp();
        o_ += a->simple ? "1" : "0";
        break;
      }
      case NodeKind::For:
      case NodeKind::AsyncFor: {
        auto* f = static_cast<const For*>(s);
        sp();
        expr(f->target);
        sp();
        expr(f->iter);
        sp();
        stmts(f->body);
        sp();
        stmts(f->orelse);
        break;
      }
      case NodeKind::While:
      case NodeKind::If: {
        auto* w = static_cast<const If*>(static_cast<const void*>(s));
        sp();
        expr(w->test);
        sp();
        stmts(w->body);
        sp();
        stmts(w->orelse);
        break;
      }
      case NodeKind::With:
      case NodeKind::AsyncWith: {
        auto* w = static_cast<const With*>(s);
        sp();
        o_ += '[';
        // Each with-item prints its context expression and then its optional target, which shows
        // as "~" when absent.
        for (uint32_t i = 0; i < w->items.size; ++i) {
          if (i) sp();
          o_ += "(withitem ";
          expr(w->items[i].context_expr);
          sp();
          expr(w->items[i].optional_vars);
          o_ += ')';
        }
        o_ += ']';
        sp();
        stmts(w->body);
        break;
      }
      case NodeKind::Match: {
        auto* m = static_cast<const Match*>(s);
        sp();
        expr(m->subject);
        sp();
        o_ += '[';
        // Each match case prints its pattern, then its guard ("~" when absent), then its body.
        for (uint32_t i = 0; i < m->cases.size; ++i) {
          if (i) sp();
          o_ += "(match_case ";
          pattern(m->cases[i].pattern);
          sp();
          expr(m->cases[i].guard);
          sp();
          stmts(m->cases[i].body);
          o_ += ')';
        }
        o_ += ']';
        break;
      }
      case NodeKind::Raise: {
        auto* r = static_cast<const Raise*>(s);
        sp();
        expr(r->exc);
        sp();
        expr(r->cause);
        break;
      }
      case NodeKind::Try:
      case NodeKind::TryStar: {
        auto* t = static_cast<const Try*>(s);
        sp();
        stmts(t->body);
        sp();
        o_ += '[';
        // Handlers do get a position through at(). A bare except prints "~" for its type, and "~"
        // for its name when has_name is false.
        for (uint32_t i = 0; i < t->handlers.size; ++i) {
          if (i) sp();
          const ExceptHandler* h = t->handlers[i];
          o_ += "(ExceptHandler";
          at(h->offset);
          sp();
          expr(h->type);
          sp();
          opt_text(h->has_name, h->name);
          sp();
          stmts(h->body);
          o_ += ')';
        }
        o_ += ']';
        sp();
        stmts(t->orelse);
        sp();
        stmts(t->finalbody);
        break;
      }
      case NodeKind::Assert: {
        auto* a = static_cast<const Assert*>(s);
        sp();
        expr(a->test);
        sp();
        expr(a->msg);
        break;
      }
      case NodeKind::Import:
        sp();
        aliases(static_cast<const Import*>(s)->names);
        break;
      case NodeKind::ImportFrom: {
        auto* i = static_cast<const ImportFrom*>(s);
        sp();
        opt_text(i->has_module, i->module);
        sp();
        aliases(i->names);
        sp();
        // level is printed as a plain number after the module and the names.
        num(i->level);
        break;
      }
      case NodeKind::Global:
      case NodeKind::Nonlocal:
        sp();
        names(static_cast<const Global*>(s)->names);
        break;
      case NodeKind::Expr:
        sp();
        expr(static_cast<const ExprStmt*>(s)->value);
        break;
      // Any other kind prints only its name and offset, for example "(Pass @12)".
      default: break;
    }
    o_ += ')';
  }

  // Every constant prints as one token with no position of its own; the enclosing Constant node
  // carries the position.
  void constant(const Constant* c) {
    switch (c->value_kind) {
      case ConstantKind::None: o_ += "None"; break;
      case ConstantKind::True: o_ += "True"; break;
      case ConstantKind::False: o_ += "False"; break;
      case ConstantKind::Ellipsis: o_ += "..."; break;
      case ConstantKind::Int:
        // An int marked int_overflow prints as "ibig" and its stored value is not used; otherwise
        // it prints as "i" plus the decimal, so 42 becomes "i42".
        if (c->int_overflow) o_ += "ibig";
        else o_ += "i" + std::to_string(c->int_value);
        break;
      case ConstantKind::Float:
      case ConstantKind::Complex: {
        // The raw IEEE-754 bits are printed as 16 hex digits, so the comparison is exact and does
        // not depend on decimal rounding; for example 1.0 prints as f3ff0000000000000. Complex
        // values print the same float_value with a 'j' prefix.
        uint64_t bits;
        std::memcpy(&bits, &c->float_value, sizeof bits);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%c%016llx", c->value_kind == ConstantKind::Float ? 'f' : 'j',
                      static_cast<unsigned long long>(bits));
        o_ += buf;
        break;
      }
      case ConstantKind::Str:
        o_ += 's';
        text(c->text);
        break;
      case ConstantKind::Bytes:
        o_ += 'b';
        text(c->text);
        break;
    }
  }

  // A null child prints "~", so callers can pass optional fields such as returns, value or
  // format_spec straight in.
  void expr(const Expr* e) {
    if (!e) {
      o_ += "~";
      return;
    }
    o_ += '(';
    o_ += kind_name(e->kind);
    // The position is written before the counter goes up, so a JoinedStr keeps its own offset
    // while everything beneath it, including its Constant and FormattedValue parts, prints without
    // one.
    at(e->offset);
    if (e->kind == NodeKind::JoinedStr) ++in_fstring_;
    switch (e->kind) {
      case NodeKind::BoolOp: {
        auto* b = static_cast<const BoolOp*>(e);
        sp();
        tag(b->op == BoolOpKind::And ? "And" : "Or");
        sp();
        exprs(b->values);
        break;
      }
      case NodeKind::NamedExpr: {
        auto* n = static_cast<const NamedExpr*>(e);
        sp();
        expr(n->target);
        sp();
        expr(n->value);
        break;
      }
      case NodeKind::BinOp: {
        auto* b = static_cast<const BinOp*>(e);
        sp();
        expr(b->left);
        sp();
        tag(operator_name(b->op));
        sp();
        expr(b->right);
        break;
      }
      case NodeKind::UnaryOp: {
        auto* u = static_cast<const UnaryOp*>(e);
        sp();
        tag(unary_name(u->op));
        sp();
        expr(u->operand);
        break;
      }
      case NodeKind::Lambda: {
        auto* l = static_cast<const Lambda*>(e);
        sp();
        arguments(l->args);
        sp();
        expr(l->body);
        break;
      }
      case NodeKind::IfExp: {
        auto* i = static_cast<const IfExp*>(e);
        sp();
        expr(i->test);
        sp();
        expr(i->body);
        sp();
        expr(i->orelse);
        break;
      }
      case NodeKind::Dict: {
        auto* d = static_cast<const Dict*>(e);
        sp();
        exprs(d->keys);
        sp();
        exprs(d->values);
        break;
      }
      // Set shares the Sequence layout with List and Tuple but has no context, so only its
      // elements are printed.
      case NodeKind::Set:
        sp();
        // A null element in the keys list prints "~" through exprs().
        exprs(static_cast<const Sequence*>(e)->elts);
        break;
      case NodeKind::ListComp:
      case NodeKind::SetComp:
      case NodeKind::GeneratorExp: {
        auto* c = static_cast<const Comp*>(e);
        sp();
        expr(c->elt);
        sp();
        comprehensions(c->generators);
        break;
      }
      case NodeKind::DictComp: {
        auto* c = static_cast<const Comp*>(e);
        sp();
        expr(c->key);
        sp();
        expr(c->elt);
        sp();
        comprehensions(c->generators);
        break;
      }
      case NodeKind::Await:
      case NodeKind::Yield:
      case NodeKind::YieldFrom:
        sp();
        expr(static_cast<const Await*>(e)->value);
        break;
      case NodeKind::Compare: {
        auto* c = static_cast<const Compare*>(e);
        sp();
        expr(c->left);
        sp();
        o_ += '[';
        // Operators and comparators print as two parallel lists; the left operand prints on its
        // own before them.
        for (uint32_t i = 0; i < c->ops.size; ++i) {
          if (i) sp();
          tag(cmpop_name(c->ops[i]));
        }
        o_ += ']';
        sp();
        exprs(c->comparators);
        break;
      }
      case NodeKind::Call: {
        auto* c = static_cast<const Call*>(e);
        sp();
        expr(c->func);
        sp();
        exprs(c->args);
        sp();
        keywords(c->keywords);
        break;
      }
      case NodeKind::FormattedValue: {
        auto* f = static_cast<const FormattedValue*>(e);
        sp();
        expr(f->value);
        sp();
        // conversion is printed as a plain integer rather than as a character.
        o_ += std::to_string(f->conversion);
        sp();
        expr(f->format_spec);
        break;
      }
      case NodeKind::JoinedStr:
        sp();
        exprs(static_cast<const JoinedStr*>(e)->values);
        break;
      case NodeKind::Constant:
        sp();
        constant(static_cast<const Constant*>(e));
        break;
      case NodeKind::Attribute: {
        auto* a = static_cast<const Attribute*>(e);
        sp();
        expr(a->value);
        sp();
        text(a->attr);
        sp();
        ctx(a->ctx);
        break;
      }
      case NodeKind::Subscript: {
        auto* s = static_cast<const Subscript*>(e);
        sp();
        expr(s->value);
        sp();
        expr(s->slice);
        sp();
        ctx(s->ctx);
        break;
      }
      case NodeKind::Starred: {
        auto* s = static_cast<const Starred*>(e);
        sp();
        expr(s->value);
        sp();
        ctx(s->ctx);
        break;
      }
      case NodeKind::Name: {
        auto* n = static_cast<const Name*>(e);
        sp();
        text(n->id);
        sp();
        ctx(n->ctx);
        break;
      }
      case NodeKind::List:
      case NodeKind::Tuple: {
        auto* s = static_cast<const Sequence*>(e);
        sp();
        exprs(s->elts);
        sp();
        ctx(s->ctx);
        break;
      }
      case NodeKind::Slice: {
        auto* s = static_cast<const Slice*>(e);
        sp();
        expr(s->lower);
        sp();
        expr(s->upper);
        sp();
        expr(s->step);
        break;
      }
      default: break;
    }
    // This matches the increment above. Every case breaks out of the switch rather than returning,
    // so the count always returns to its previous value.
    if (e->kind == NodeKind::JoinedStr) --in_fstring_;
    o_ += ')';
  }

  // The pattern must be non-null. Optional subpatterns are checked by callers, as MatchAs does
  // below.
  void pattern(const Pattern* p) {
    o_ += '(';
    o_ += kind_name(p->kind);
    at(p->offset);
    switch (p->kind) {
      case NodeKind::MatchValue:
        sp();
        expr(static_cast<const MatchValue*>(p)->value);
        break;
      case NodeKind::MatchSingleton: {
        // For None, True and False, constant() reads only value_kind, so a local Constant with
        // just that field set prints the same token as a Constant expression.
        Constant c;
        c.value_kind = static_cast<const MatchSingleton*>(p)->value;
        sp();
        constant(&c);
        break;
      }
      case NodeKind::MatchSequence:
      // MatchOr is read through the MatchSequence layout, so both print as the kind name followed
      // by one list of subpatterns.
      case NodeKind::MatchOr:
        sp();
        patterns(static_cast<const MatchSequence*>(p)->patterns);
        break;
      case NodeKind::MatchMapping: {
        auto* m = static_cast<const MatchMapping*>(p);
        sp();
        exprs(m->keys);
        sp();
        patterns(m->patterns);
        sp();
        opt_text(m->has_rest, m->rest);
        break;
      }
      case NodeKind::MatchClass: {
        auto* c = static_cast<const MatchClass*>(p);
        sp();
        expr(c->cls);
        sp();
        patterns(c->patterns);
        sp();
        names(c->kwd_attrs);
        sp();
        patterns(c->kwd_patterns);
        break;
      }
      case NodeKind::MatchStar: {
        auto* s = static_cast<const MatchStar*>(p);
        sp();
        opt_text(s->has_name, s->name);
        break;
      }
      case NodeKind::MatchAs: {
        auto* a = static_cast<const MatchAs*>(p);
        sp();
        // A MatchAs without a subpattern prints "~" here, because pattern() itself does not accept
        // null.
        if (a->pattern) pattern(a->pattern);
        else o_ += "~";
        sp();
        opt_text(a->has_name, a->name);
        break;
      }
      default: break;
    }
    o_ += ')';
  }

  std::string& o_;
  // This counts how many JoinedStr nodes enclose the node currently being printed. While it is
  // above zero, at() prints nothing.
  int in_fstring_ = 0;
};

// The function returns the dump as a single string, or one of two status lines: "UNREADABLE" when
// the file cannot be opened, and "ERROR <offset> <message>" when parsing fails.
std::string dump_file(const std::string& path) {
  // Binary mode hands the parser the exact bytes, so offsets count raw bytes and line endings are
  // not translated.
  std::ifstream in(path, std::ios::binary);
  if (!in) return "UNREADABLE";
  std::string src((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto r = parse_module(src);
  if (!r) return "ERROR " + std::to_string(r.error().offset) + " " + r.error().message;
  std::string out;
  // The temporary Dumper writes into out and is gone before out is returned.
  Dumper(out).module(r->body);
  return out;
}

}  // namespace

// The exit status is 0 even when files are unreadable or fail to parse. Those outcomes appear only
// in the printed text.
int main(int argc, char** argv) {
  // Unsyncing iostreams speeds up large batches. All output here goes through std::cout, so the
  // relative order of lines is unaffected.
  std::ios::sync_with_stdio(false);
  // --batch is recognised only as the first argument, and any further arguments are ignored in
  // that mode.
  if (argc >= 2 && std::strcmp(argv[1], "--batch") == 0) {
    std::string path;
    while (std::getline(std::cin, path)) {
      // Each input line is used whole as a path, with no trimming. Each dump is preceded by "===
      // path" so the output can be split per file.
      std::cout << "=== " << path << "\n" << dump_file(path) << "\n";
    }
    return 0;
  }
  // One dump per argument, each ending with a newline and printed in argument order. With no
  // arguments the program prints nothing.
  for (int i = 1; i < argc; ++i) std::cout << dump_file(argv[i]) << "\n";
  return 0;
}
