#pragma once
// The query language's tokens, expression tree and errors.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "diagnostic/render.h"

namespace re2 {
class RE2;
}

namespace quorvel::query {

/// Token kinds in tag order; the names are what error messages show.
enum class TokenKind { Ident, Str, Regex, LParen, RParen, Amp, Pipe, Bang, Tilde, Eq, And, Or, Not };

struct Token {
  TokenKind kind;
  /// The payload of `Ident`, `Str` and `Regex`; empty for every other kind.
  std::string text;

  friend bool operator==(const Token&, const Token&) = default;
};

/// The debug form shown in messages: the kind's name, then for the three text kinds the quoted
/// text in parentheses, as in Ident("mark").
std::string token_debug(const Token& token);
/// "None", or "Some(" + the token's debug form + ")".
std::string token_debug(const std::optional<Token>& token);

/// How a predicate tests one field. `Regex` holds the pattern compiled once at parse time; the
/// compiled form is immutable and safe to match from several threads at once.
struct Matcher {
  struct Any {};
  struct Contains {
    std::string text;
  };
  struct Exact {
    std::string text;
  };
  struct Regex {
    std::shared_ptr<const re2::RE2> re;
  };
  std::variant<Any, Contains, Exact, Regex> v;
};

struct Expr;

/// Frees an expression tree. Operators group from the left, so a chain such as a | b | c | ...
/// is a tree as deep as the chain is long; freeing walks down its left side in a loop, so that
/// only real nesting (parentheses, negations) costs stack.
struct ExprDelete {
  ExprDelete() = default;
  // Implicit, so that a box can be filled from std::make_unique<Expr>.
  ExprDelete(std::default_delete<Expr>) noexcept {}
  void operator()(Expr* expr) const noexcept;
};
using ExprBox = std::unique_ptr<Expr, ExprDelete>;

/// A node of the expression tree: a test on the field called `name`, or a logical operator.
struct Expr {
  struct Predicate {
    Matcher matcher;
    std::string name;
  };
  struct And {
    ExprBox lhs, rhs;
  };
  struct Or {
    ExprBox lhs, rhs;
  };
  struct Not {
    ExprBox inner;
  };
  std::variant<Predicate, And, Or, Not> v;
};

/// A byte range of the expression text.
struct Span {
  std::size_t offset = 0;
  std::size_t length = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

/// An error of lexing, parsing, validating or compiling a query expression.
struct DslError {
  struct UnterminatedString {
    Span span;
  };
  struct UnterminatedRegex {
    Span span;
  };
  struct EmptyExpression {};
  struct UnmatchedParen {};
  struct MissingParens {
    std::string name;
  };
  struct ParseError {
    std::string message;
  };
  struct InvalidPredicate {
    std::string predicate;
    std::string resource;
  };
  struct InvalidRegex {
    std::string pattern;
    std::string reason;
  };
  std::variant<UnterminatedString, UnterminatedRegex, EmptyExpression, UnmatchedParen, MissingParens, ParseError,
               InvalidPredicate, InvalidRegex>
      v;

  /// The display text, e.g. "empty expression".
  std::string message() const;
  /// What to do about it, when there is advice.
  std::optional<std::string> help() const;
  /// The labelled spans into the expression text (empty for errors without a position).
  std::vector<diagnostic::Label> labels() const;
  /// Message, help and labels together, ready to render against the expression text.
  diagnostic::Diagnostic to_diagnostic() const;
  /// The variant name and its fields, e.g. MissingParens { name: "mark" }.
  std::string debug() const;
};

}  // namespace quorvel::query
