// Statements: simple statements, compound statements and their blocks, parameters.

#include "python_ast/parser_impl.h"

namespace quorvel::python_ast::detail {

// Parses Python statements by recursive descent over the token array t_. The cursor p_ is shared,
// and every method moves it with ++p_, eat or expect. Nodes are built in the arena a_ and carry
// the source offset of their first token. parse_file reads statements until EndMarker. statement
// asks compound_stmt first, which returns nullptr when the current token opens no compound
// statement, and otherwise reads a line of simple statements. Suites come from block, which
// recurses into statement, so nesting is charged to DepthGuard there; errors leave as ParseFail,
// which with_stmt also catches to backtrack.
Span<Stmt*> Parser::parse_file() {
  auto body = collect<Stmt*>();
  while (!at(Tok::EndMarker)) statement(body);
  return body.finish(a_);
}

// Compound forms go first because compound_stmt consumes nothing and returns nullptr for any other
// token, including a name other than "match"; everything else is read as one line of simple
// statements.
void Parser::statement(Collect<Stmt*>& out) {
  if (Stmt* s = compound_stmt()) {
    out.push(s);
    return;
  }
  simple_stmts(out);
}

// Reads one logical line: statements separated by ';', an optional ';' just before the line end,
// then the required Newline, so "a; b;" gives two statements.
void Parser::simple_stmts(Collect<Stmt*>& out) {
  out.push(simple_stmt());
  while (eat(Tok::Semi)) {
    if (at(Tok::Newline)) break;
    out.push(simple_stmt());
  }
  expect(Tok::Newline);
}

// Consumes the ':' and reads either an indented suite (Newline, Indent, statements up to Dedent)
// or, as in "if x: pass", the rest of the same line as simple statements. The guard charges each
// level of nesting to the depth limit.
Span<Stmt*> Parser::block() {
  DepthGuard guard(*this, kBlockWeight);
  expect(Tok::Colon);
  auto body = collect<Stmt*>();
  if (eat(Tok::Newline)) {
    if (!eat(Tok::Indent)) fail("expected an indented block");
    while (!eat(Tok::Dedent)) {
      // A Dedent must close the block before the token stream ends.
      if (at(Tok::EndMarker)) fail();
      statement(body);
    }
  } else {
    simple_stmts(body);
  }
  return body.finish(a_);
}

// Returns nullptr, consuming nothing, when the current token starts no compound statement.
Stmt* Parser::compound_stmt() {
  switch (k()) {
    case Tok::Def: return function_def({}, false, off());
    case Tok::If: return if_stmt();
    case Tok::Class: return class_def({});
    case Tok::With: return with_stmt(false, off());
    case Tok::For: return for_stmt(false, off());
    case Tok::Try: return try_stmt();
    case Tok::While: return while_stmt();
    case Tok::At: {
      // Each decorator is a named expression on its own line. After the last one only def, async
      // def or class may follow, and the node's offset is that keyword's, not the first '@'.
      auto decorators = collect<Expr*>();
      while (eat(Tok::At)) {
        decorators.push(named_expression());
        expect(Tok::Newline);
      }
      Span<Expr*> decs = decorators.finish(a_);
      if (at(Tok::Def)) return function_def(decs, false, off());
      if (at(Tok::Async) && k(1) == Tok::Def) {
        // The offset is taken at 'async' and ++p_ steps over it, so function_def's own ++p_ skips
        // the 'def'.
        uint32_t start = off();
        ++p_;
        return function_def(decs, true, start);
      }
      if (at(Tok::Class)) return class_def(decs);
      fail();
    }
    case Tok::Async: {
      // Looks one token ahead. The offset is taken at 'async' so the node covers it, and ++p_
      // leaves on the keyword that the callee expects to skip.
      uint32_t start = off();
      switch (k(1)) {
        case Tok::Def: ++p_; return function_def({}, true, start);
        case Tok::With: ++p_; return with_stmt(true, start);
        case Tok::For: ++p_; return for_stmt(true, start);
        default: fail();
      }
    }
    case Tok::Name:
      // 'match' is recognised only by its text; any other name falls through to the
      // simple-statement path.
      if (text(tok()) == "match") return match_stmt();
      return nullptr;
    default: return nullptr;
  }
}

// Expects the cursor on 'def'. start comes from the caller so it can point at a preceding 'async'.
// Parameters are read with function rules, and a '->' annotation is read before the body.
Stmt* Parser::function_def(Span<Expr*> decorators, bool is_async, uint32_t start) {
  ++p_;  // def
  auto* f = make<FunctionDef>(is_async ? NodeKind::AsyncFunctionDef : NodeKind::FunctionDef, start);
  f->decorator_list = decorators;
  f->name = expect_name();
  expect(Tok::LPar);
  f->args = parameters(false);
  expect(Tok::RPar);
  if (eat(Tok::RArrow)) f->returns = expression();
  f->body = block();
  return f;
}

Stmt* Parser::class_def(Span<Expr*> decorators) {
  auto* c = make<ClassDef>(NodeKind::ClassDef, off());
  ++p_;
  c->decorator_list = decorators;
  c->name = expect_name();
  // Without parentheses, bases and keywords keep their defaults; with them, the header is read by
  // the call-argument parser.
  if (eat(Tok::LPar)) {
    auto args = collect<Expr*>();
    auto kws = collect<Keyword*>();
    arguments(args, kws, false, nullptr);
    expect(Tok::RPar);
    c->bases = args.finish(a_);
    c->keywords = kws.finish(a_);
  }
  c->body = block();
  return c;
}

Stmt* Parser::if_stmt() {
  // The ++p_ consumes either 'if' or 'elif'. An elif chain therefore becomes If nodes nested
  // through orelse: "if a: ... elif b: ... else: ..." gives If(a, orelse=[If(b, orelse=[...])]).
  auto* s = make<If>(NodeKind::If, off());
  ++p_;  // if / elif
  s->test = named_expression();
  s->body = block();
  if (at(Tok::Elif)) {
    DepthGuard guard(*this, kUnaryWeight);  // each elif nests one If deeper
    Stmt* inner = if_stmt();
    // orelse is a span, so the single nested If is copied into the arena as a one-element array.
    s->orelse = Span<Stmt*>{a_.copy(&inner, 1), 1};
  } else if (eat(Tok::Else)) {
    s->orelse = block();
  }
  return s;
}

Stmt* Parser::for_stmt(bool is_async, uint32_t start) {
  ++p_;  // for
  auto* s = make<For>(is_async ? NodeKind::AsyncFor : NodeKind::For, start);
  // The target is read as assignment targets before 'in'; an else clause may follow the body.
  s->target = star_targets();
  expect(Tok::In);
  s->iter = star_expressions();
  s->body = block();
  if (eat(Tok::Else)) s->orelse = block();
  return s;
}

Stmt* Parser::while_stmt() {
  auto* s = make<While>(NodeKind::While, off());
  ++p_;
  s->test = named_expression();
  s->body = block();
  if (eat(Tok::Else)) s->orelse = block();
  return s;
}

Stmt* Parser::with_stmt(bool is_async, uint32_t start) {
  ++p_;  // with
  auto* s = make<With>(is_async ? NodeKind::AsyncWith : NodeKind::With, start);
  auto items = collect<WithItem>();
  // Reads one expression with an optional 'as' target, set to Store context. After a target only
  // ',', ':' or, inside parentheses, ')' may follow.
  auto item = [&](bool in_parens) {
    WithItem w;
    w.context_expr = expression();
    if (eat(Tok::As)) {
      w.optional_vars = star_target();
      set_context(w.optional_vars, ExprContext::Store, true);
      if (!at(Tok::Comma) && !(in_parens && at(Tok::RPar)) && !at(Tok::Colon)) fail();
    }
    items.push(w);
  };
  bool done = false;
  if (at(Tok::LPar)) {
    // Parenthesised items are tried first; when the parentheses turn out to belong to the
    // first expression, the statement is read again in the plain form.
    size_t save = p_;
    // For "with (a) + b:" the attempt reads item a and the ')' but then finds '+' instead of ':',
    // so the cursor rewinds and "(a) + b" is read as one plain expression. "with (a, b):" keeps
    // two items.
    try {
      ++p_;
      item(true);
      while (eat(Tok::Comma)) {
        // A trailing comma before ')' is allowed in the parenthesised form.
        if (at(Tok::RPar)) break;
        item(true);
      }
      expect(Tok::RPar);
      // Only a ':' right after the ')' confirms the parenthesised form, and done is set only then.
      if (!at(Tok::Colon)) fail();
      done = true;
    } catch (ParseFail&) {
      // Any failure inside the attempt is discarded, even a genuine one; the plain reading raises
      // its own error. Partial items are cleared so none are kept twice.
      p_ = save;
      items.clear();
    }
  }
  if (!done) {
    item(false);
    while (eat(Tok::Comma)) item(false);
  }
  s->items = items.finish(a_);
  s->body = block();
  return s;
}

Stmt* Parser::try_stmt() {
  // The node kind depends on whether any handler is 'except*', so the Try node is made after the
  // handlers, using the offset saved at 'try'.
  uint32_t start = off();
  ++p_;
  Span<Stmt*> body = block();
  auto handlers = collect<ExceptHandler*>();
  bool star = false, plain = false;
  while (at(Tok::Except)) {
    auto* h = a_.make<ExceptHandler>();
    h->offset = off();
    ++p_;
    // 'except*' needs a type. Mixing starred and plain handlers fails at the first handler of the
    // other sort.
    if (eat(Tok::Star)) {
      star = true;
      if (at(Tok::Colon)) fail("expected one or more exception types");
    } else {
      plain = true;
    }
    if (star && plain) fail("cannot have both 'except' and 'except*' on the same 'try'");
    // A bare 'except:' leaves type unset; otherwise one expression and an optional 'as' name
    // follow, and "except A, B:" fails on the comma.
    if (!at(Tok::Colon)) {
      h->type = expression();
      if (at(Tok::Comma)) fail("multiple exception types must be parenthesized");
      if (eat(Tok::As)) {
        h->has_name = true;
        h->name = expect_name();
      }
    }
    h->body = block();
    handlers.push(h);
  }
  auto* s = make<Try>(star ? NodeKind::TryStar : NodeKind::Try, start);
  s->body = body;
  s->handlers = handlers.finish(a_);
  // 'else' is accepted only after at least one handler; with no handlers, a 'finally' is required.
  if (!handlers.empty() && eat(Tok::Else)) s->orelse = block();
  if (eat(Tok::Finally)) {
    s->finalbody = block();
  } else if (handlers.empty()) {
    fail("expected 'except' or 'finally' block");
  }
  return s;
}

std::string_view Parser::dotted_name() {
  // A single name comes straight from expect_name. For "os.path" with no space around the dots and
  // every part inside src_, the result is the source slice of 7 bytes at the first token's start.
  // Otherwise the joined text is copied into the arena, so "os . path" also yields "os.path".
  uint32_t first = p_;
  std::string_view n = expect_name();
  if (!at(Tok::Dot)) return n;
  std::string joined(n);
  auto in_source = [&](std::string_view part) {
    return part.data() >= src_.data() && part.data() < src_.data() + src_.size();
  };
  bool plain = in_source(n);  // the source spells the name without spaces or normalisation
  while (eat(Tok::Dot)) {
    // After eat, t_[p_ - 1] is the dot and t_[p_ - 2] the name before it; the dot must touch that
    // name, and the next name must touch the dot.
    if (t_[p_ - 1].start != t_[p_ - 2].end || (k() == Tok::Name && tok().start != t_[p_ - 1].end)) plain = false;
    std::string_view part = expect_name();
    // A part not lying in src_ was not taken from the source text, so a source slice could not
    // stand for it.
    if (!in_source(part)) plain = false;
    joined += '.';
    joined += part;
  }
  // When plain holds, the source bytes from the first name on spell exactly joined, so
  // joined.size() is the slice length.
  if (plain && !own_text_) {
    uint32_t s = t_[first].start;
    return src_.substr(s, joined.size());
  }
  return a_.copy_text(joined);
}

Stmt* Parser::import_stmt() {
  // Reads comma-separated dotted names, each with an optional 'as' alias.
  auto* s = make<Import>(NodeKind::Import, off());
  ++p_;
  auto names = collect<Alias>();
  do {
    Alias al;
    al.offset = off();
    al.name = dotted_name();
    if (eat(Tok::As)) {
      al.has_asname = true;
      al.asname = expect_name();
    }
    names.push(al);
  } while (eat(Tok::Comma));
  s->names = names.finish(a_);
  return s;
}

Stmt* Parser::from_stmt() {
  auto* s = make<ImportFrom>(NodeKind::ImportFrom, off());
  ++p_;
  // Counts relative-import dots: each '.' adds 1 and an ellipsis token adds 3, so "from ...a
  // import b" has level 3 however the dots were lexed.
  for (;;) {
    if (eat(Tok::Dot)) s->level += 1;
    else if (eat(Tok::Ellipsis)) s->level += 3;
    else break;
  }
  // The module name may be omitted only when level is above zero: "from . import x" is accepted
  // and "from import x" fails.
  if (!at(Tok::Import)) {
    s->has_module = true;
    s->module = dotted_name();
  } else if (s->level == 0) {
    fail();
  }
  expect(Tok::Import);
  auto names = collect<Alias>();
  // '*' becomes one alias named "*"; it takes no parentheses.
  if (at(Tok::Star)) {
    Alias al;
    al.offset = off();
    al.name = "*";
    ++p_;
    names.push(al);
  } else {
    bool paren = eat(Tok::LPar);
    for (;;) {
      Alias al;
      al.offset = off();
      al.name = expect_name();
      if (eat(Tok::As)) {
        al.has_asname = true;
        al.asname = expect_name();
      }
      names.push(al);
      if (!eat(Tok::Comma)) break;
      // Inside parentheses a comma may precede ')'; without them a comma must be followed by
      // another name.
      if (paren && at(Tok::RPar)) break;
      if (!paren && !at(Tok::Name)) fail("trailing comma not allowed without surrounding parentheses");
    }
    if (paren) expect(Tok::RPar);
  }
  s->names = names.finish(a_);
  return s;
}

Stmt* Parser::simple_stmt() {
  // Dispatches on the leading keyword, and each node's offset is that keyword's; any other token
  // goes to expr_or_assign.
  uint32_t start = off();
  switch (k()) {
    case Tok::Return: {
      ++p_;
      auto* s = make<Return>(NodeKind::Return, start);
      // A bare 'return' is recognised by the next token being unable to start an expression.
      if (can_start_expr(k())) s->value = star_expressions();
      return s;
    }
    case Tok::Import: return import_stmt();
    case Tok::From: return from_stmt();
    case Tok::Raise: {
      ++p_;
      auto* s = make<Raise>(NodeKind::Raise, start);
      // 'raise' alone has neither exception nor cause; otherwise an exception and an optional
      // 'from' cause are read.
      if (!at(Tok::Newline) && !at(Tok::Semi)) {
        s->exc = expression();
        if (eat(Tok::From)) s->cause = expression();
      }
      return s;
    }
    case Tok::Pass: ++p_; return make<Stmt>(NodeKind::Pass, start);
    case Tok::Break: ++p_; return make<Stmt>(NodeKind::Break, start);
    case Tok::Continue: ++p_; return make<Stmt>(NodeKind::Continue, start);
    case Tok::Del: {
      ++p_;
      auto* s = make<Delete>(NodeKind::Delete, start);
      auto targets = collect<Expr*>();
      // Targets are primaries set to Del context. A trailing comma is allowed ("del x,"), but
      // 'del' with no target, or with anything after the list, fails.
      do {
        if (at(Tok::Newline) || at(Tok::Semi)) break;
        Expr* t = primary(false);
        set_context(t, ExprContext::Del, false);
        targets.push(t);
      } while (eat(Tok::Comma));
      if (targets.empty()) fail();
      if (!at(Tok::Newline) && !at(Tok::Semi)) fail();
      s->targets = targets.finish(a_);
      return s;
    }
    case Tok::Assert: {
      ++p_;
      auto* s = make<Assert>(NodeKind::Assert, start);
      s->test = expression();
      if (eat(Tok::Comma)) s->msg = expression();
      return s;
    }
    case Tok::Global:
    case Tok::Nonlocal: {
      // The kind is read from the keyword before ++p_ moves past it; both keywords build the same
      // node type with one or more names.
      auto* s = make<Global>(at(Tok::Global) ? NodeKind::Global : NodeKind::Nonlocal, start);
      ++p_;
      auto names = collect<std::string_view>();
      do {
        names.push(expect_name());
      } while (eat(Tok::Comma));
      s->names = names.finish(a_);
      return s;
    }
    default: return expr_or_assign();
  }
}

Stmt* Parser::expr_or_assign() {
  // Reads the first expression (a yield expression when 'yield' leads), then the next token picks
  // the statement: ':' annotated assignment, '=' assignment, an augmented operator, or else an
  // expression statement.
  uint32_t start = off();
  bool first_paren = at(Tok::LPar);
  Expr* first = at(Tok::Yield) ? yield_expr() : star_expressions();
  switch (k()) {
    case Tok::Colon: {
      // Annotated assignment: one plain, attribute or subscript target.
      NodeKind tk = first->kind;
      if (tk != NodeKind::Name && tk != NodeKind::Attribute && tk != NodeKind::Subscript)
        fail("illegal target for annotation");
      set_context(first, ExprContext::Store, false);
      ++p_;
      auto* s = make<AnnAssign>(NodeKind::AnnAssign, start);
      s->target = first;
      // Only an unparenthesised bare name is simple: "x: int" is simple and "(x): int" is not.
      s->simple = tk == NodeKind::Name && !first_paren;
      s->annotation = expression();
      if (eat(Tok::Equal)) s->value = at(Tok::Yield) ? yield_expr() : star_expressions();
      return s;
    }
    case Tok::Equal: {
      auto targets = collect<Expr*>();
      Expr* value = first;
      // Each expression followed by '=' becomes a target in Store context, so "a = b = c" gives
      // targets [a, b] and value c.
      while (eat(Tok::Equal)) {
        set_context(value, ExprContext::Store, true);
        targets.push(value);
        value = at(Tok::Yield) ? yield_expr() : star_expressions();
      }
      auto* s = make<Assign>(NodeKind::Assign, start);
      s->targets = targets.finish(a_);
      s->value = value;
      return s;
    }
    case Tok::PlusEqual:
    case Tok::MinEqual:
    case Tok::StarEqual:
    case Tok::SlashEqual:
    case Tok::PercentEqual:
    case Tok::AmperEqual:
    case Tok::VBarEqual:
    case Tok::CircumflexEqual:
    case Tok::LeftShiftEqual:
    case Tok::RightShiftEqual:
    case Tok::DoubleStarEqual:
    case Tok::DoubleSlashEqual:
    case Tok::AtEqual: {
      NodeKind tk = first->kind;
      if (tk != NodeKind::Name && tk != NodeKind::Attribute && tk != NodeKind::Subscript)
        fail("illegal expression for augmented assignment");
      set_context(first, ExprContext::Store, false);
      Operator op;
      switch (k()) {
        case Tok::PlusEqual: op = Operator::Add; break;
        case Tok::MinEqual: op = Operator::Sub; break;
        case Tok::StarEqual: op = Operator::Mult; break;
        case Tok::SlashEqual: op = Operator::Div; break;
        case Tok::PercentEqual: op = Operator::Mod; break;
        case Tok::AmperEqual: op = Operator::BitAnd; break;
        case Tok::VBarEqual: op = Operator::BitOr; break;
        case Tok::CircumflexEqual: op = Operator::BitXor; break;
        case Tok::LeftShiftEqual: op = Operator::LShift; break;
        case Tok::RightShiftEqual: op = Operator::RShift; break;
        case Tok::DoubleStarEqual: op = Operator::Pow; break;
        case Tok::DoubleSlashEqual: op = Operator::FloorDiv; break;
        // Only AtEqual reaches the default, as the outer case list admits no other token.
        default: op = Operator::MatMult; break;
      }
      ++p_;
      auto* s = make<AugAssign>(NodeKind::AugAssign, start);
      s->target = first;
      s->op = op;
      s->value = at(Tok::Yield) ? yield_expr() : star_expressions();
      return s;
    }
    default: {
      // The expression stands alone, and simple_stmts checks whatever follows it.
      auto* s = make<ExprStmt>(NodeKind::Expr, start);
      s->value = first;
      return s;
    }
  }
}

Arguments* Parser::parameters(bool is_lambda) {
  // Lambda parameters end at ':' and take no annotations; function parameters end at ')'. The
  // closer is left for the caller to consume.
  Tok closer = is_lambda ? Tok::Colon : Tok::RPar;
  auto* a = a_.make<Arguments>();
  size_t posonly_count = 0;
  auto args = collect<Arg*>();
  auto kwonly = collect<Arg*>();
  auto defaults = collect<Expr*>();
  auto kw_defaults = collect<Expr*>();
  bool seen_slash = false, seen_star = false, bare_star = false, seen_default = false;
  // The vararg annotation may be a starred expression; other annotations are plain expressions.
  auto param = [&](bool star_annotation) {
    auto* arg = a_.make<Arg>();
    arg->offset = off() + shift_;
    arg->arg = expect_name();
    if (!is_lambda && eat(Tok::Colon)) arg->annotation = star_annotation ? star_expression() : expression();
    return arg;
  };
  while (!at(closer)) {
    if (at(Tok::Slash)) {
      if (seen_slash) fail("/ may appear only once");
      if (seen_star) fail("/ must be ahead of *");
      if (args.empty()) fail("at least one argument must precede /");
      ++p_;
      seen_slash = true;
      // Positional-only parameters are counted, not stored apart, and the count splits args at the
      // end.
      posonly_count = args.size();
    } else if (at(Tok::Star)) {
      if (seen_star) fail("* argument may appear only once");
      seen_star = true;
      ++p_;
      // A '*' followed directly by ',' or the closer is a bare separator before keyword-only
      // parameters.
      if (at(Tok::Comma) || at(closer)) {
        bare_star = true;
      } else {
        a->vararg = param(true);
      }
    } else if (at(Tok::DoubleStar)) {
      ++p_;
      a->kwarg = param(false);
      // '**' must be last, with at most a trailing comma before the closer.
      eat(Tok::Comma);
      if (!at(closer)) fail("arguments cannot follow var-keyword argument");
      break;
    } else {
      Arg* arg = param(false);
      Expr* dflt = nullptr;
      if (eat(Tok::Equal)) {
        DepthGuard guard(*this, kDefaultWeight);  // the host's parameter rules nest deeply
        dflt = expression();
      }
      // After '*', every parameter is keyword-only and gets one kw_defaults entry, nullptr when it
      // has no default. Before it, defaults holds only the given defaults, and once one is given
      // every later positional parameter needs one.
      if (seen_star) {
        kwonly.push(arg);
        kw_defaults.push(dflt);
      } else {
        args.push(arg);
        if (dflt) {
          seen_default = true;
          defaults.push(dflt);
        } else if (seen_default) {
          fail("non-default argument follows default argument");
        }
      }
    }
    if (!eat(Tok::Comma)) break;
  }
  if (!at(closer)) fail();
  // A bare '*' needs at least one keyword-only parameter after it.
  if (bare_star && kwonly.empty()) fail("named arguments must follow bare *");
  // For "a, b, /, c=1, *, d, **k", args collects [a, b, c] with posonly_count 2. This gives
  // posonlyargs [a, b], args [c], defaults [1], kwonlyargs [d], kw_defaults [nullptr] and kwarg k;
  // both spans share the one array.
  Span<Arg*> all = args.finish(a_);
  a->posonlyargs = Span<Arg*>{all.data, static_cast<uint32_t>(posonly_count)};
  a->args = Span<Arg*>{all.data + posonly_count, static_cast<uint32_t>(all.size - posonly_count)};
  a->kwonlyargs = kwonly.finish(a_);
  a->kw_defaults = kw_defaults.finish(a_);
  a->defaults = defaults.finish(a_);
  return a;
}

}  // namespace quorvel::python_ast::detail
