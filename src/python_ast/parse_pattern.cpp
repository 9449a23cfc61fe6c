// The match statement and its patterns.

#include "python_ast/parser_impl.h"

namespace quorvel::python_ast::detail {

Stmt* Parser::match_stmt() {
  // `match` is a keyword only where a whole match header follows; anywhere else it is a name.
  if (!can_start_expr(k(1))) return nullptr;  // `match = ...`, `match.group()`: a name, cheaply
  size_t save = p_;
  uint32_t start = off();
  Expr* subject = nullptr;
  // The header is tried speculatively: any failure restores p_ and returns nullptr, so a statement
  // such as match(x) followed by a line end, with no colon, is parsed as an ordinary call.
  try {
    ++p_;
    uint32_t sub_start = off();
    Expr* first = star_named_expression();
    if (at(Tok::Comma)) {
      auto elts = collect<Expr*>();
      elts.push(first);
      while (eat(Tok::Comma)) {
        if (at(Tok::Colon)) break;
        elts.push(star_named_expression());
      }
      auto* t = make<Sequence>(NodeKind::Tuple, sub_start);
      t->elts = elts.finish(a_);
      subject = t;
    } else {
      if (first->kind == NodeKind::Starred) fail();
      subject = first;
    }
    expect(Tok::Colon);
    expect(Tok::Newline);
  } catch (ParseFail&) {
    p_ = save;
    return nullptr;
  }
  // Once the header parses, failures are no longer caught: a missing indent or a non-case line
  // fails the whole parse.
  DepthGuard guard(*this, kBlockWeight);
  auto* m = make<Match>(NodeKind::Match, start);
  m->subject = subject;
  if (!eat(Tok::Indent)) fail("expected an indented block");
  auto cases = collect<MatchCase>();
  while (!eat(Tok::Dedent)) {
    if (!at_soft("case")) fail();
    ++p_;
    MatchCase c;
    c.pattern = patterns();
    if (eat(Tok::If)) c.guard = named_expression();
    c.body = block();
    cases.push(c);
  }
  // A match with no case fails.
  if (cases.empty()) fail();
  m->cases = cases.finish(a_);
  return m;
}

// The top level of a case: an open sequence without brackets, or one pattern.
Pattern* Parser::patterns() {
  // An unbracketed sequence: "case a, *rest:" gives a MatchSequence, "case a,:" a one-item one,
  // and a lone "case *a:" fails.
  uint32_t start = off();
  Pattern* first = star_or_pattern();
  if (!at(Tok::Comma)) {
    if (first->kind == NodeKind::MatchStar) fail();
    return first;
  }
  auto items = collect<Pattern*>();
  items.push(first);
  while (eat(Tok::Comma)) {
    if (at(Tok::Colon) || at(Tok::If)) break;
    items.push(star_or_pattern());
  }
  auto* s = make<MatchSequence>(NodeKind::MatchSequence, start);
  s->patterns = items.finish(a_);
  return s;
}

Pattern* Parser::star_or_pattern() {
  if (at(Tok::Star)) {
    uint32_t start = off();
    ++p_;
    auto* s = make<MatchStar>(NodeKind::MatchStar, start);
    if (k() != Tok::Name) fail();
    // *_ leaves has_name false; any other name is captured.
    if (text(tok()) != "_") {
      s->has_name = true;
      s->name = name_of(tok());
    }
    ++p_;
    return s;
  }
  return pattern();
}

Pattern* Parser::pattern() {
  DepthGuard guard(*this, kUnaryWeight);
  uint32_t start = off();
  Pattern* p = or_pattern();
  if (!at(Tok::As)) return p;
  ++p_;
  if (k() != Tok::Name) fail();
  // After as only a plain name other than _ may follow; a dot, parenthesis or equals sign after it
  // fails, so "x as y.z" is rejected.
  if (text(tok()) == "_") fail("cannot use '_' as a target");
  auto* as = make<MatchAs>(NodeKind::MatchAs, start);
  as->pattern = p;
  as->has_name = true;
  as->name = name_of(tok());
  ++p_;
  if (at(Tok::Dot) || at(Tok::LPar) || at(Tok::Equal)) fail();
  return as;
}

Pattern* Parser::or_pattern() {
  uint32_t start = off();
  Pattern* first = closed_pattern();
  if (!at(Tok::VBar)) return first;
  auto alts = collect<Pattern*>();
  alts.push(first);
  while (eat(Tok::VBar)) alts.push(closed_pattern());
  // MatchOr reuses the MatchSequence node; "1 | 2 | 3" gives one node with three alternatives.
  auto* o = make<MatchSequence>(NodeKind::MatchOr, start);
  o->patterns = alts.finish(a_);
  return o;
}

Expr* Parser::signed_number() {
  uint32_t start = off();
  // Only a minus sign is accepted; a pattern such as +1 fails.
  if (eat(Tok::Minus)) {
    if (!at(Tok::Number)) fail();
    auto* u = make<UnaryOp>(NodeKind::UnaryOp, start);
    u->op = UnaryOpKind::USub;
    u->operand = number(tok());
    ++p_;
    return u;
  }
  if (!at(Tok::Number)) fail();
  Expr* n = number(tok());
  ++p_;
  return n;
}

// Literal patterns and mapping keys: numbers (with an optional sign and an imaginary part),
// strings, None, True and False.
Expr* Parser::literal_pattern_expr(bool& is_singleton, ConstantKind& singleton) {
  // nullptr means the token starts no literal, leaving callers to try names and brackets.
  is_singleton = false;
  uint32_t start = off();
  switch (k()) {
    case Tok::None:
    case Tok::True:
    case Tok::False: {
      is_singleton = true;
      singleton = k() == Tok::None ? ConstantKind::None : k() == Tok::True ? ConstantKind::True : ConstantKind::False;
      auto* c = make<Constant>(NodeKind::Constant, start);
      c->value_kind = singleton;
      ++p_;
      return c;
    }
    case Tok::String: return strings();
    case Tok::Number:
    case Tok::Minus: {
      Expr* real = signed_number();
      // A complex literal such as "1 + 2j" gives BinOp(1, Add, 2j); "-1 - 2j" has a UnaryOp on the
      // left. The real part must not be imaginary and the part after the sign must be.
      if (at(Tok::Plus) || at(Tok::Minus)) {
        // When signed_number returned a UnaryOp, its operand is the Constant it built.
        const Constant* rc = real->kind == NodeKind::Constant
                                 ? static_cast<const Constant*>(real)
                                 : static_cast<const Constant*>(static_cast<UnaryOp*>(real)->operand);
        if (rc->value_kind == ConstantKind::Complex) fail("real number required in complex literal");
        Operator op = at(Tok::Plus) ? Operator::Add : Operator::Sub;
        ++p_;
        if (!at(Tok::Number)) fail();
        Constant* ic = static_cast<Constant*>(number(tok()));
        ++p_;
        if (ic->value_kind != ConstantKind::Complex) fail("imaginary number required in complex literal");
        auto* b = make<BinOp>(NodeKind::BinOp, start);
        b->left = real;
        b->op = op;
        b->right = ic;
        return b;
      }
      return real;
    }
    default: return nullptr;
  }
}

// Only dotted names: a.b.c becomes Attribute(Attribute(Name a)), every node at the offset of a.
Expr* Parser::name_or_attr() {
  uint32_t start = off();
  auto* n = make<Name>(NodeKind::Name, start);
  n->id = expect_name();
  Expr* e = n;
  while (eat(Tok::Dot)) {
    auto* at = make<Attribute>(NodeKind::Attribute, start);
    at->value = e;
    at->attr = expect_name();
    e = at;
  }
  return e;
}

Pattern* Parser::closed_pattern() {
  uint32_t start = off();
  bool singleton = false;
  ConstantKind sk = ConstantKind::None;
  if (Expr* lit = literal_pattern_expr(singleton, sk)) {
    if (singleton) {
      auto* s = make<MatchSingleton>(NodeKind::MatchSingleton, start);
      s->value = sk;
      return s;
    }
    auto* v = make<MatchValue>(NodeKind::MatchValue, start);
    v->value = lit;
    return v;
  }
  switch (k()) {
    case Tok::Name: {
      // The raw token is kept so _ is compared against the source text, not the normalised id.
      size_t name_tok = p_;
      Expr* e = name_or_attr();
      if (at(Tok::LPar)) {
        // class pattern
        ++p_;
        auto* c = make<MatchClass>(NodeKind::MatchClass, start);
        c->cls = e;
        auto pos = collect<Pattern*>();
        auto kw_names = collect<std::string_view>();
        auto kw_pats = collect<Pattern*>();
        while (!at(Tok::RPar)) {
          // Keyword patterns are name=pattern pairs; once one appears, a positional pattern fails,
          // as in Point(x=0, y).
          if (k() == Tok::Name && k(1) == Tok::Equal) {
            kw_names.push(name_of(tok()));
            p_ += 2;
            kw_pats.push(pattern());
          } else {
            if (!kw_names.empty()) fail("positional patterns follow keyword patterns");
            pos.push(pattern());
          }
          if (!eat(Tok::Comma)) break;
        }
        expect(Tok::RPar);
        c->patterns = pos.finish(a_);
        c->kwd_attrs = kw_names.finish(a_);
        c->kwd_patterns = kw_pats.finish(a_);
        return c;
      }
      // A dotted name without parentheses is a value pattern, matched by comparison rather than
      // capture.
      if (e->kind == NodeKind::Attribute) {
        if (at(Tok::Equal)) fail();
        auto* v = make<MatchValue>(NodeKind::MatchValue, start);
        v->value = e;
        return v;
      }
      if (at(Tok::Equal)) fail();
      auto* as = make<MatchAs>(NodeKind::MatchAs, start);
      std::string_view id = static_cast<Name*>(e)->id;
      // A bare name captures into a MatchAs; _ is the wildcard, a MatchAs without a name.
      if (text(t_[name_tok]) != "_") {
        as->has_name = true;
        as->name = id;
      }
      return as;
    }
    case Tok::LPar: {
      ++p_;
      // () is an empty sequence pattern, (p) a group that returns p itself, and (p,) a one-item
      // sequence.
      if (eat(Tok::RPar)) return make<MatchSequence>(NodeKind::MatchSequence, start);
      Pattern* first = star_or_pattern();
      if (eat(Tok::RPar)) {
        if (first->kind == NodeKind::MatchStar) fail();
        return first;  // a group
      }
      auto items = collect<Pattern*>();
      items.push(first);
      if (!at(Tok::Comma)) fail();
      while (eat(Tok::Comma)) {
        if (at(Tok::RPar)) break;
        items.push(star_or_pattern());
      }
      expect(Tok::RPar);
      auto* s = make<MatchSequence>(NodeKind::MatchSequence, start);
      s->patterns = items.finish(a_);
      return s;
    }
    case Tok::LSqb: {
      ++p_;
      auto items = collect<Pattern*>();
      // Brackets accept any number of items, stars included, and an empty [] or a trailing comma.
      while (!at(Tok::RSqb)) {
        items.push(star_or_pattern());
        if (!eat(Tok::Comma)) break;
      }
      expect(Tok::RSqb);
      auto* s = make<MatchSequence>(NodeKind::MatchSequence, start);
      s->patterns = items.finish(a_);
      return s;
    }
    case Tok::LBrace: {
      ++p_;
      auto* m = make<MatchMapping>(NodeKind::MatchMapping, start);
      auto keys = collect<Expr*>();
      auto pats = collect<Pattern*>();
      while (!at(Tok::RBrace)) {
        // **rest must end the mapping: after an optional comma the closing brace is required, and
        // **_ fails.
        if (eat(Tok::DoubleStar)) {
          if (k() != Tok::Name || text(tok()) == "_") fail();
          m->has_rest = true;
          m->rest = name_of(tok());
          ++p_;
          eat(Tok::Comma);
          break;
        }
        bool single = false;
        ConstantKind kk;
        Expr* key = literal_pattern_expr(single, kk);
        // A key must be a literal or a dotted name; a bare name such as {x: 1} fails.
        if (key == nullptr) {
          if (k() != Tok::Name) fail();
          key = name_or_attr();
          if (key->kind != NodeKind::Attribute) fail();
        }
        keys.push(key);
        expect(Tok::Colon);
        pats.push(pattern());
        if (!eat(Tok::Comma)) break;
      }
      expect(Tok::RBrace);
      m->keys = keys.finish(a_);
      m->patterns = pats.finish(a_);
      return m;
    }
    default: fail();
  }
}

}  // namespace quorvel::python_ast::detail
