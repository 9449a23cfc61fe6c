// Expressions: precedence climbing for the binary operators, recursive descent for the rest,
// and the conversion of parsed expressions into assignment and deletion targets.

#include "python_ast/parser_impl.h"

namespace quorvel::python_ast::detail {

namespace {

// prec is the binding strength, higher binding tighter; op is the AST operator the token becomes.
struct BinInfo {
  int prec;
  Operator op;
};

// Binding strength of the binary operators: | ^ & shifts additive multiplicative.
inline bool binary_info(Tok k, BinInfo& out) {
  // Anything not listed ends the climbing loop in binary; ** is absent because power parses it
  // with right associativity, and comparisons and boolean operators belong to the layers above.
  switch (k) {
    case Tok::VBar: out = {1, Operator::BitOr}; return true;
    case Tok::Circumflex: out = {2, Operator::BitXor}; return true;
    case Tok::Amper: out = {3, Operator::BitAnd}; return true;
    case Tok::LeftShift: out = {4, Operator::LShift}; return true;
    case Tok::RightShift: out = {4, Operator::RShift}; return true;
    case Tok::Plus: out = {5, Operator::Add}; return true;
    case Tok::Minus: out = {5, Operator::Sub}; return true;
    case Tok::Star: out = {6, Operator::Mult}; return true;
    case Tok::Slash: out = {6, Operator::Div}; return true;
    case Tok::DoubleSlash: out = {6, Operator::FloorDiv}; return true;
    case Tok::Percent: out = {6, Operator::Mod}; return true;
    case Tok::At: out = {6, Operator::MatMult}; return true;
    default: return false;
  }
}

}  // namespace

// Pure ASCII names go straight through own. A byte of 128 or more sends the text through
// check_identifier; when that leaves norm empty the raw text is kept, otherwise the normalised
// form is copied into the arena.
std::string_view Parser::name_of(const Token& t) {
  std::string_view s = text(t);
  for (unsigned char c : s) {
    if (c >= 128) {
      std::string norm;
      check_identifier(s, norm);
      return norm.empty() ? own(s) : a_.copy_text(norm);
    }
  }
  return own(s);
}

std::string_view Parser::expect_name() {
  if (k() != Tok::Name) fail();
  std::string_view n = name_of(tok());
  ++p_;
  return n;
}

// Decides whether a comma is followed by another element, whether yield has a value and whether
// match may start a match statement.
bool Parser::can_start_expr(Tok kind) const {
  switch (kind) {
    case Tok::Name:
    case Tok::Number:
    case Tok::String:
    case Tok::LPar:
    case Tok::LSqb:
    case Tok::LBrace:
    case Tok::Minus:
    case Tok::Plus:
    case Tok::Tilde:
    case Tok::Ellipsis:
    case Tok::None:
    case Tok::True:
    case Tok::False:
    case Tok::Not:
    case Tok::Lambda:
    case Tok::Await:
    case Tok::Star: return true;
    default: return false;
  }
}

// A trailing comma is allowed, so "1," is a one-element Tuple; the Tuple's offset is that of its
// first element.
Expr* Parser::star_expressions() {
  uint32_t start = off();
  Expr* first = star_expression();
  if (!at(Tok::Comma)) return first;
  auto elts = collect<Expr*>();
  elts.push(first);
  while (eat(Tok::Comma)) {
    if (!can_start_expr(k())) break;
    elts.push(star_expression());
  }
  auto* t = make<Sequence>(NodeKind::Tuple, start);
  t->elts = elts.finish(a_);
  return t;
}

// The starred operand is parsed at the bitwise-or level, so a comparison, not, or conditional
// after the star is not taken into it.
Expr* Parser::star_expression() {
  if (at(Tok::Star)) {
    uint32_t start = off();
    ++p_;
    auto* s = make<Starred>(NodeKind::Starred, start);
    s->value = binary(1);
    return s;
  }
  return expression();
}

Expr* Parser::star_named_expression() {
  if (at(Tok::Star)) {
    uint32_t start = off();
    ++p_;
    auto* s = make<Starred>(NodeKind::Starred, start);
    s->value = binary(1);
    return s;
  }
  return named_expression();
}

Expr* Parser::named_expression() {
  // A walrus is recognised only when a bare name is directly followed by :=; the target is a Name
  // in Store context.
  if (k() == Tok::Name && k(1) == Tok::ColonEqual) {
    uint32_t start = off();
    auto* target = make<Name>(NodeKind::Name, start);
    target->id = name_of(tok());
    target->ctx = ExprContext::Store;
    p_ += 2;
    auto* n = make<NamedExpr>(NodeKind::NamedExpr, start);
    n->target = target;
    n->value = expression();
    return n;
  }
  Expr* e = expression();
  // A := after anything other than a bare name, such as a.b := 1, ends up here and is rejected.
  if (at(Tok::ColonEqual)) fail("cannot use assignment expressions here");
  return e;
}

Expr* Parser::expression() {
  DepthGuard guard(*this, kUnaryWeight);
  if (at(Tok::Lambda)) return lambdef();
  uint32_t start = off();
  Expr* body = disjunction();
  // The else branch recurses into expression, so "a if b else c if d else e" nests to the right,
  // while the test is a disjunction and cannot itself be an unparenthesised conditional.
  if (!at(Tok::If)) return body;
  ++p_;
  auto* e = make<IfExp>(NodeKind::IfExp, start);
  e->body = body;
  e->test = disjunction();
  expect(Tok::Else);
  e->orelse = expression();
  return e;
}

Expr* Parser::disjunction() {
  uint32_t start = off();
  Expr* first = conjunction();
  if (!at(Tok::Or)) return first;
  auto values = collect<Expr*>();
  values.push(first);
  while (eat(Tok::Or)) values.push(conjunction());
  auto* b = make<BoolOp>(NodeKind::BoolOp, start);
  b->op = BoolOpKind::Or;
  b->values = values.finish(a_);
  return b;
}

Expr* Parser::conjunction() {
  uint32_t start = off();
  Expr* first = inversion();
  if (!at(Tok::And)) return first;
  auto values = collect<Expr*>();
  values.push(first);
  while (eat(Tok::And)) values.push(inversion());
  auto* b = make<BoolOp>(NodeKind::BoolOp, start);
  b->op = BoolOpKind::And;
  b->values = values.finish(a_);
  return b;
}

Expr* Parser::inversion() {
  if (at(Tok::Not)) {
    DepthGuard guard(*this, kUnaryWeight);
    uint32_t start = off();
    ++p_;
    auto* u = make<UnaryOp>(NodeKind::UnaryOp, start);
    u->op = UnaryOpKind::Not;
    u->operand = inversion();
    return u;
  }
  return comparison();
}

// Chains become one node: "a < b < c" gives ops Lt, Lt and comparators b, c, with left a.
Expr* Parser::comparison() {
  uint32_t start = off();
  Expr* left = binary(1);
  auto ops = collect<CmpOp>();
  auto comparators = collect<Expr*>();
  for (;;) {
    CmpOp op;
    switch (k()) {
      case Tok::EqEqual: op = CmpOp::Eq; break;
      case Tok::NotEqual: op = CmpOp::NotEq; break;
      case Tok::Less: op = CmpOp::Lt; break;
      case Tok::LessEqual: op = CmpOp::LtE; break;
      case Tok::Greater: op = CmpOp::Gt; break;
      case Tok::GreaterEqual: op = CmpOp::GtE; break;
      case Tok::In: op = CmpOp::In; break;
      case Tok::Is:
        // "is not" and "not in" take two tokens: the first is skipped here and the second by the
        // shared advance below. A not without a following in ends the chain unconsumed.
        if (k(1) == Tok::Not) {
          ++p_;
          op = CmpOp::IsNot;
        } else {
          op = CmpOp::Is;
        }
        break;
      case Tok::Not:
        if (k(1) != Tok::In) goto done;
        ++p_;
        op = CmpOp::NotIn;
        break;
      default: goto done;
    }
    ++p_;
    ops.push(op);
    comparators.push(binary(1));
  }
done:
  if (ops.empty()) return left;
  auto* c = make<Compare>(NodeKind::Compare, start);
  c->left = left;
  c->ops = ops.finish(a_);
  c->comparators = comparators.finish(a_);
  return c;
}

// Precedence climbing: the right operand only takes operators binding tighter than the current
// one. For "a - b - c", binary(6) stops at the second minus, so the result is (a - b) - c; in "a +
// b * c" the right side b * c is taken whole. Every BinOp starts at the left operand's offset.
Expr* Parser::binary(int min_prec) {
  uint32_t start = off();
  Expr* left = factor();
  BinInfo info;
  int chain = 0;  // a longer chain is deeper for the host, whose operator rules recurse on the left
  // The destructor takes from depth_ the total passed to deepen in the loop, both on return and
  // while a failure unwinds the stack.
  struct Undo {
    Parser& p;
    int& n;
    ~Undo() { p.depth_ -= n; }
  } undo{*this, chain};
  while (binary_info(k(), info) && info.prec >= min_prec) {
    deepen(kUnaryWeight);
    chain += kUnaryWeight;
    ++p_;
    Expr* right = binary(info.prec + 1);
    auto* b = make<BinOp>(NodeKind::BinOp, start);
    b->left = left;
    b->op = info.op;
    b->right = right;
    left = b;
  }
  return left;
}

// Prefix operators recurse into factor, and their operand reaches power, so "-x ** 2" becomes USub
// applied to x ** 2.
Expr* Parser::factor() {
  UnaryOpKind op;
  switch (k()) {
    case Tok::Plus: op = UnaryOpKind::UAdd; break;
    case Tok::Minus: op = UnaryOpKind::USub; break;
    case Tok::Tilde: op = UnaryOpKind::Invert; break;
    default: return power();
  }
  DepthGuard guard(*this, kUnaryWeight);
  uint32_t start = off();
  ++p_;
  auto* u = make<UnaryOp>(NodeKind::UnaryOp, start);
  u->op = op;
  u->operand = factor();
  return u;
}

// The right side is parsed by factor, which again reaches power, so "a ** b ** c" groups to the
// right and "2 ** -1" is accepted.
Expr* Parser::power() {
  uint32_t start = off();
  Expr* base = primary(true);
  if (!at(Tok::DoubleStar)) return base;
  DepthGuard guard(*this, kUnaryWeight);
  ++p_;
  auto* b = make<BinOp>(NodeKind::BinOp, start);
  b->left = base;
  b->op = Operator::Pow;
  b->right = factor();
  return b;
}

Expr* Parser::primary(bool allow_await) {
  uint32_t start = off();
  // The operand of await is primary(false), so a second await directly after the first reaches
  // atom and fails.
  if (allow_await && at(Tok::Await)) {
    DepthGuard guard(*this, kUnaryWeight);
    ++p_;
    auto* w = make<Await>(NodeKind::Await, start);
    w->value = primary(false);
    return w;
  }
  Expr* e = atom();
  int chain = 0;  // each trailer deepens the host's left-recursive primary rule
  struct Undo {
    Parser& p;
    int& n;
    ~Undo() { p.depth_ -= n; }
  } undo{*this, chain};
  for (;;) {
    // Depth grows only for the three trailer tokens, before the switch. Every trailer node takes
    // the first atom's offset, so in a.b(c)[d] all three nodes start at a.
    if (k() == Tok::Dot || k() == Tok::LPar || k() == Tok::LSqb) {
      deepen(kUnaryWeight);
      chain += kUnaryWeight;
    }
    switch (k()) {
      case Tok::Dot: {
        ++p_;
        auto* at = make<Attribute>(NodeKind::Attribute, start);
        at->value = e;
        at->attr = expect_name();
        e = at;
        break;
      }
      case Tok::LPar: e = call(e, start); break;
      case Tok::LSqb: {
        ++p_;
        auto* s = make<Subscript>(NodeKind::Subscript, start);
        s->value = e;
        s->slice = slices();
        expect(Tok::RSqb);
        e = s;
        break;
      }
      default: return e;
    }
  }
}

Expr* Parser::call(Expr* func, uint32_t start) {
  DepthGuard guard(*this, kBracketWeight);
  lpar_ = off();  // a lone generator argument starts at the call's parenthesis
  ++p_;           // (
  auto* c = make<Call>(NodeKind::Call, start);
  c->func = func;
  auto args = collect<Expr*>();
  auto kws = collect<Keyword*>();
  Expr* genexp = nullptr;
  arguments(args, kws, true, &genexp);
  expect(Tok::RPar);
  c->args = args.finish(a_);
  c->keywords = kws.finish(a_);
  return c;
}

void Parser::arguments(Collect<Expr*>& args, Collect<Keyword*>& kws, bool allow_genexp, Expr** genexp) {
  bool seen_keyword = false, seen_double_star = false;
  // Copied on entry because a call nested inside these arguments sets lpar_ again.
  uint32_t lpar = lpar_;
  while (!at(Tok::RPar)) {
    uint32_t start = off();
    if (at(Tok::Star)) {
      // Ordering rules: *x after **y fails, a positional argument after a keyword or ** fails, yet
      // *x after a keyword such as f(a=1, *b) passes.
      if (seen_double_star) fail("iterable argument unpacking follows keyword argument unpacking");
      ++p_;
      auto* s = make<Starred>(NodeKind::Starred, start);
      s->value = expression();
      args.push(s);
    } else if (at(Tok::DoubleStar)) {
      ++p_;
      auto* kw = a_.make<Keyword>();
      // A ** entry is a Keyword with has_arg left unset; only name=value entries set it.
      kw->offset = start + shift_;
      kw->value = expression();
      kws.push(kw);
      seen_double_star = true;
    } else if (k() == Tok::Name && k(1) == Tok::Equal) {
      auto* kw = a_.make<Keyword>();
      kw->offset = start + shift_;
      kw->has_arg = true;
      kw->arg = name_of(tok());
      p_ += 2;
      kw->value = expression();
      kws.push(kw);
      seen_keyword = true;
    } else {
      Expr* e = named_expression();
      if (at(Tok::Equal)) fail("expression cannot contain assignment");
      if (at(Tok::For) || at(Tok::Async)) {
        bool first = args.empty() && kws.empty();
        auto* g = make<Comp>(NodeKind::GeneratorExp, lpar);
        g->elt = e;
        g->generators = comprehension_clauses();
        // A bare generator must be the only argument and close the call: f(x for x in y) passes,
        // f(1, x for x in y) fails. Its offset is that of the call's parenthesis.
        if (!allow_genexp || !first || !at(Tok::RPar)) fail_at(start, "Generator expression must be parenthesized");
        e = g;
        if (genexp) *genexp = g;
      }
      if (seen_keyword || seen_double_star) fail_at(start, "positional argument follows keyword argument");
      args.push(e);
    }
    if (!eat(Tok::Comma)) break;
  }
}

Expr* Parser::slices() {
  uint32_t start = off();
  Expr* first = slice_item();
  // A lone starred item still becomes a Tuple, so a[*b] gives a one-element Tuple, as does a[1,];
  // a[1:2, 3] gives a Tuple of a Slice and a Constant.
  if (!at(Tok::Comma) && first->kind != NodeKind::Starred) return first;
  auto elts = collect<Expr*>();
  elts.push(first);
  while (eat(Tok::Comma)) {
    if (at(Tok::RSqb)) break;
    elts.push(slice_item());
  }
  auto* t = make<Sequence>(NodeKind::Tuple, start);
  t->elts = elts.finish(a_);
  return t;
}

Expr* Parser::slice_item() {
  uint32_t start = off();
  if (at(Tok::Star)) {
    ++p_;
    auto* s = make<Starred>(NodeKind::Starred, start);
    s->value = expression();
    return s;
  }
  Expr* lower = nullptr;
  if (!at(Tok::Colon)) {
    lower = named_expression();
    if (!at(Tok::Colon)) return lower;
    // A walrus is accepted as a whole subscript, a[x := 1], but not as the lower bound of a slice.
    if (lower->kind == NodeKind::NamedExpr) fail();
  }
  ++p_;  // :
  auto* s = make<Slice>(NodeKind::Slice, start);
  s->lower = lower;
  // Each bound is optional: a[::2] has only a step, a[:] leaves all three null.
  if (!at(Tok::Colon) && !at(Tok::Comma) && !at(Tok::RSqb)) s->upper = expression();
  if (eat(Tok::Colon)) {
    if (!at(Tok::Comma) && !at(Tok::RSqb)) s->step = expression();
  }
  return s;
}

Expr* Parser::atom() {
  const Token& t = tok();
  switch (t.kind) {
    case Tok::Name: {
      auto* n = make<Name>(NodeKind::Name, t.start);
      n->id = name_of(t);
      ++p_;
      return n;
    }
    case Tok::True:
    case Tok::False:
    case Tok::None:
    case Tok::Ellipsis: {
      auto* c = make<Constant>(NodeKind::Constant, t.start);
      c->value_kind = t.kind == Tok::True    ? ConstantKind::True
                      : t.kind == Tok::False ? ConstantKind::False
                      : t.kind == Tok::None  ? ConstantKind::None
                                             : ConstantKind::Ellipsis;
      ++p_;
      return c;
    }
    case Tok::Number: {
      // The token is advanced past before number builds the constant from the token still held in
      // t.
      ++p_;
      return number(t);
    }
    case Tok::String: return strings();
    case Tok::LPar: return paren_atom();
    case Tok::LSqb: return list_atom();
    case Tok::LBrace: return brace_atom();
    default: fail();
  }
}

Expr* Parser::paren_atom() {
  DepthGuard guard(*this, kBracketWeight);
  uint32_t start = off();
  ++p_;
  // () is the empty Tuple, offset at the parenthesis.
  if (eat(Tok::RPar)) {
    auto* t = make<Sequence>(NodeKind::Tuple, start);
    return t;
  }
  if (at(Tok::Yield)) {
    Expr* y = yield_expr();
    expect(Tok::RPar);
    return y;
  }
  Expr* first = star_named_expression();
  if (at(Tok::For) || at(Tok::Async)) {
    if (first->kind == NodeKind::Starred) fail("iterable unpacking cannot be used in comprehension");
    auto* g = make<Comp>(NodeKind::GeneratorExp, start);
    g->elt = first;
    g->generators = comprehension_clauses();
    expect(Tok::RPar);
    return g;
  }
  // A group returns the inner node itself, with no node for the parentheses, so (a) is the Name a;
  // (*a) fails while (*a,) is a Tuple.
  if (eat(Tok::RPar)) {
    if (first->kind == NodeKind::Starred) fail("cannot use starred expression here");
    return first;
  }
  if (!at(Tok::Comma)) fail();
  auto elts = collect<Expr*>();
  elts.push(first);
  while (eat(Tok::Comma)) {
    if (at(Tok::RPar)) break;
    elts.push(star_named_expression());
  }
  expect(Tok::RPar);
  auto* t = make<Sequence>(NodeKind::Tuple, start);
  t->elts = elts.finish(a_);
  return t;
}

Expr* Parser::list_atom() {
  DepthGuard guard(*this, kBracketWeight);
  uint32_t start = off();
  ++p_;
  auto* l = make<Sequence>(NodeKind::List, start);
  if (eat(Tok::RSqb)) return l;
  Expr* first = star_named_expression();
  if (at(Tok::For) || at(Tok::Async)) {
    if (first->kind == NodeKind::Starred) fail("iterable unpacking cannot be used in comprehension");
    auto* c = make<Comp>(NodeKind::ListComp, start);
    c->elt = first;
    c->generators = comprehension_clauses();
    expect(Tok::RSqb);
    return c;
  }
  auto elts = collect<Expr*>();
  elts.push(first);
  while (eat(Tok::Comma)) {
    if (at(Tok::RSqb)) break;
    elts.push(star_named_expression());
  }
  expect(Tok::RSqb);
  l->elts = elts.finish(a_);
  return l;
}

Expr* Parser::brace_atom() {
  DepthGuard guard(*this, kBracketWeight);
  uint32_t start = off();
  ++p_;
  // {} is an empty Dict; the first entry decides between dict and set.
  if (eat(Tok::RBrace)) return make<Dict>(NodeKind::Dict, start);
  auto keys = collect<Expr*>();
  auto values = collect<Expr*>();
  if (at(Tok::DoubleStar)) {
    ++p_;
    // Unpacked entries are stored with a null key beside their value.
    keys.push(nullptr);
    values.push(binary(1));
    if (at(Tok::For) || at(Tok::Async)) fail("dict unpacking cannot be used in dict comprehension");
  } else {
    uint32_t first_tok = p_;
    Expr* first = star_named_expression();
    if (at(Tok::Colon)) {
      // A dictionary: keys are plain expressions, so an unparenthesised walrus or a star
      // cannot stand there.
      if (first->kind == NodeKind::Starred || (first->kind == NodeKind::NamedExpr && t_[first_tok].kind != Tok::LPar))
        fail();
      ++p_;
      Expr* value = expression();
      if (at(Tok::For) || at(Tok::Async)) {
        auto* c = make<Comp>(NodeKind::DictComp, start);
        c->key = first;
        c->elt = value;
        c->generators = comprehension_clauses();
        expect(Tok::RBrace);
        return c;
      }
      keys.push(first);
      values.push(value);
    } else {
      // A set.
      if (at(Tok::For) || at(Tok::Async)) {
        if (first->kind == NodeKind::Starred) fail("iterable unpacking cannot be used in comprehension");
        auto* c = make<Comp>(NodeKind::SetComp, start);
        c->elt = first;
        c->generators = comprehension_clauses();
        expect(Tok::RBrace);
        return c;
      }
      auto elts = collect<Expr*>();
      elts.push(first);
      while (eat(Tok::Comma)) {
        if (at(Tok::RBrace)) break;
        elts.push(star_named_expression());
      }
      expect(Tok::RBrace);
      auto* s = make<Sequence>(NodeKind::Set, start);
      s->elts = elts.finish(a_);
      return s;
    }
  }
  // Entries after the first are taken by expression with a required colon, or by ** with a null
  // key.
  while (eat(Tok::Comma)) {
    if (at(Tok::RBrace)) break;
    if (eat(Tok::DoubleStar)) {
      keys.push(nullptr);
      values.push(binary(1));
    } else {
      keys.push(expression());
      expect(Tok::Colon);
      values.push(expression());
    }
  }
  expect(Tok::RBrace);
  auto* d = make<Dict>(NodeKind::Dict, start);
  d->keys = keys.finish(a_);
  d->values = values.finish(a_);
  return d;
}

Span<Comprehension*> Parser::comprehension_clauses() {
  auto gens = collect<Comprehension*>();
  // async counts only when followed by for; with no clause at all the parse fails. The iterable
  // and each if are disjunctions, so a conditional or lambda there needs parentheses.
  while (at(Tok::For) || (at(Tok::Async) && k(1) == Tok::For)) {
    auto* c = a_.make<Comprehension>();
    if (eat(Tok::Async)) c->is_async = true;
    expect(Tok::For);
    c->target = star_targets();
    expect(Tok::In);
    c->iter = disjunction();
    auto ifs = collect<Expr*>();
    while (eat(Tok::If)) ifs.push(disjunction());
    c->ifs = ifs.finish(a_);
    gens.push(c);
  }
  if (gens.empty()) fail();
  return gens.finish(a_);
}

Expr* Parser::lambdef() {
  uint32_t start = off();
  ++p_;
  auto* l = make<Lambda>(NodeKind::Lambda, start);
  l->args = parameters(true);
  expect(Tok::Colon);
  l->body = expression();
  return l;
}

Expr* Parser::yield_expr() {
  uint32_t start = off();
  ++p_;  // yield
  if (eat(Tok::From)) {
    // YieldFrom and Yield share the Await node, which holds a single value.
    auto* y = make<Await>(NodeKind::YieldFrom, start);
    y->value = expression();
    return y;
  }
  auto* y = make<Await>(NodeKind::Yield, start);
  // A bare yield leaves value unset when the next token cannot start an expression, as in (yield).
  if (can_start_expr(k())) y->value = star_expressions();
  return y;
}

// Targets of for-loops, comprehensions and with-items: primaries and starred primaries,
// optionally separated by commas.
Expr* Parser::star_targets() {
  uint32_t start = off();
  // Targets come from primary(false), so (a, b) reaches paren_atom as a Tuple and is then marked
  // Store; a literal such as 1 is caught by set_context.
  Expr* first = star_target();
  if (!at(Tok::Comma)) {
    set_context(first, ExprContext::Store, true);
    return first;
  }
  auto elts = collect<Expr*>();
  elts.push(first);
  while (eat(Tok::Comma)) {
    if (!can_start_expr(k())) break;
    elts.push(star_target());
  }
  auto* t = make<Sequence>(NodeKind::Tuple, start);
  t->elts = elts.finish(a_);
  set_context(t, ExprContext::Store, true);
  return t;
}

Expr* Parser::star_target() {
  if (at(Tok::Star)) {
    DepthGuard guard(*this, kUnaryWeight);
    uint32_t start = off();
    ++p_;
    // ** as a target fails; after one star the operand is a primary, so a star nested directly
    // inside a star cannot occur.
    if (at(Tok::Star)) fail();
    auto* s = make<Starred>(NodeKind::Starred, start);
    s->value = star_target();
    return s;
  }
  return primary(false);
}

// Walks tuples, lists and starred elements recursively. allow_starred false makes any starred
// element fail; every kind not listed, such as a Call or Constant, fails at its own offset.
void Parser::set_context(Expr* e, ExprContext ctx, bool allow_starred) {
  switch (e->kind) {
    case NodeKind::Name: static_cast<Name*>(e)->ctx = ctx; return;
    case NodeKind::Attribute: static_cast<Attribute*>(e)->ctx = ctx; return;
    case NodeKind::Subscript: static_cast<Subscript*>(e)->ctx = ctx; return;
    case NodeKind::Starred:
      if (!allow_starred) fail_at(e->offset, "cannot delete starred");
      static_cast<Starred*>(e)->ctx = ctx;
      set_context(static_cast<Starred*>(e)->value, ctx, allow_starred);
      return;
    case NodeKind::Tuple:
    case NodeKind::List: {
      auto* s = static_cast<Sequence*>(e);
      s->ctx = ctx;
      for (Expr* x : s->elts) set_context(x, ctx, allow_starred);
      return;
    }
    default: fail_at(e->offset, "cannot assign to expression");
  }
}

}  // namespace quorvel::python_ast::detail
