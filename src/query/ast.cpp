/*
 * Renders tokens and query errors as text: debug forms, plus the message, help and labels that
 * make up a diagnostic. It also frees expression trees through ExprDelete. Each DslError method
 * visits the error variant with an Overloaded set of lambdas. message and debug have one lambda
 * per alternative and no catch-all, so adding a DslError alternative fails to compile until both
 * get a case.
 */
#include "query/ast.h"

#include <fmt/format.h>

#include "util/escape.h"

namespace quorvel::query {
namespace {

// Indexed by TokenKind's integer value, so the names must stay in the enum's order.
constexpr const char* kTokenNames[] = {"Ident", "Str",   "Regex", "LParen", "RParen", "Amp", "Pipe",
                                       "Bang",  "Tilde", "Eq",    "And",    "Or",     "Not"};

// Merges several lambdas into one callable whose operator() overloads are picked by std::visit per
// alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string span_debug(const Span& span) {
  // Braces are doubled because fmt reads single braces as fields; offset 3 and length 5 give "Span
  // { offset: 3, length: 5 }".
  return fmt::format("Span {{ offset: {}, length: {} }}", span.offset, span.length);
}

}  // namespace

void ExprDelete::operator()(Expr* expr) const noexcept {
  while (expr) {
    Expr* left = nullptr;
    // The left child is released before delete so the node's destructor does not recurse into it.
    // The right child and a Not's inner node are freed through their own ExprBox, which loops down
    // its own left side again. For ((a|b)|c) the loop deletes the top node, then (a|b), then a.
    if (auto* a = std::get_if<Expr::And>(&expr->v)) left = a->lhs.release();
    else if (auto* o = std::get_if<Expr::Or>(&expr->v)) left = o->lhs.release();
    delete expr;
    expr = left;
  }
}

std::string token_debug(const Token& token) {
  std::string out = kTokenNames[static_cast<int>(token.kind)];
  switch (token.kind) {
    case TokenKind::Ident:
    case TokenKind::Str:
    // Only the three text kinds carry a payload; every other kind prints its bare name.
    case TokenKind::Regex: out += "(" + util::quote_debug(token.text) + ")"; break;
    default: break;
  }
  return out;
}

std::string token_debug(const std::optional<Token>& token) {
  return token ? "Some(" + token_debug(*token) + ")" : "None";
}

std::string DslError::message() const {
  // The literal-returning lambdas state std::string because std::visit needs every alternative to
  // return the same type. Left to deduction, they would return const char*.
  return std::visit(
      Overloaded{
          [](const UnterminatedString&) -> std::string { return "unterminated string literal"; },
          [](const UnterminatedRegex&) -> std::string { return "unterminated regex literal"; },
          [](const EmptyExpression&) -> std::string { return "empty expression"; },
          [](const UnmatchedParen&) -> std::string { return "unmatched ')'"; },
          [](const MissingParens& e) { return fmt::format("expected '(' after predicate name '{}'", e.name); },
          [](const ParseError& e) { return fmt::format("parse error: {}", e.message); },
          [](const InvalidPredicate& e) {
            return fmt::format("predicate '{}' is not valid for resource '{}'", e.predicate, e.resource);
          },
          [](const InvalidRegex& e) { return fmt::format("invalid regex pattern '{}': {}", e.pattern, e.reason); },
      },
      v);
}

std::optional<std::string> DslError::help() const {
  return std::visit(
      Overloaded{
          [](const UnterminatedString&) -> std::optional<std::string> {
            return "close the string with a matching quote character";
          },
          [](const UnterminatedRegex&) -> std::optional<std::string> { return "close the regex with a matching '/'"; },
          [](const MissingParens& e) -> std::optional<std::string> {
            return fmt::format("predicates require parentheses: {0}() or {0}(value)", e.name);
          },
          // A fixed text for every resource: it names the predicates users reach for first.
          [](const InvalidPredicate&) -> std::optional<std::string> {
            return "valid predicates: name, source, mark, async";
          },
          [](const auto&) -> std::optional<std::string> { return std::nullopt; },
      },
      v);
}

std::vector<diagnostic::Label> DslError::labels() const {
  // Only the two unterminated-literal errors carry a span, so every other error has no labels.
  if (auto* e = std::get_if<UnterminatedString>(&v)) return {{e->span.offset, e->span.length, "string starts here"}};
  if (auto* e = std::get_if<UnterminatedRegex>(&v)) return {{e->span.offset, e->span.length, "regex starts here"}};
  return {};
}

diagnostic::Diagnostic DslError::to_diagnostic() const { return diagnostic::Diagnostic{message(), labels(), help()}; }

std::string DslError::debug() const {
  using util::quote_debug;
  return std::visit(
      Overloaded{
          [](const UnterminatedString& e) {
            return fmt::format("UnterminatedString {{ span: {} }}", span_debug(e.span));
          },
          [](const UnterminatedRegex& e) {
            return fmt::format("UnterminatedRegex {{ span: {} }}", span_debug(e.span));
          },
          [](const EmptyExpression&) -> std::string { return "EmptyExpression"; },
          [](const UnmatchedParen&) -> std::string { return "UnmatchedParen"; },
          [](const MissingParens& e) { return fmt::format("MissingParens {{ name: {} }}", quote_debug(e.name)); },
          [](const ParseError& e) { return fmt::format("ParseError {{ message: {} }}", quote_debug(e.message)); },
          [](const InvalidPredicate& e) {
            return fmt::format("InvalidPredicate {{ predicate: {}, resource: {} }}", quote_debug(e.predicate),
                               quote_debug(e.resource));
          },
          [](const InvalidRegex& e) {
            return fmt::format("InvalidRegex {{ pattern: {}, reason: {} }}", quote_debug(e.pattern),
                               quote_debug(e.reason));
          },
      },
      v);
}

}  // namespace quorvel::query
