/*
 * Turns query text into an expression tree in two passes. `lex` walks the UTF-8 text one code
 * point at a time and emits tokens. It keeps two flags so that the word right after a predicate's
 * "(" or after "=" or "~" becomes string text even when it spells a keyword. `Parser` then reads
 * the token vector by position through `expression`, `term` and `predicate`, compiling each
 * regular expression as it meets it. `compile` chains lexing, parsing and, given a resource kind,
 * `validate_predicates`, and stops at the first error.
 */
#include "query/compile.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>
#include <utf8proc.h>

#include "query/eval.h"

namespace quorvel::query {
namespace {

// Only these five ASCII blanks separate tokens; other Unicode spaces are refused by `is_word_char`
// and end lexing with an "unexpected character" error.
bool is_blank(utf8proc_int32_t cp) { return cp == '\t' || cp == '\n' || cp == '\f' || cp == '\r' || cp == ' '; }

// ASCII is decided by hand, so punctuation such as "," or "*" is no word character. Other code
// points count by Unicode category: letters, numbers and the combining marks below. U+FFFD, which
// an undecodable byte reads as, is in none of them, so invalid UTF-8 outside quotes is an error.
bool is_word_char(utf8proc_int32_t cp) {
  if (cp == '-' || cp == '.' || cp == ':' || cp == '_') return true;
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    // Vowel signs and points of many scripts are combining marks; without them a word such
    // as a Devanagari name would split at every vowel.
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC: return true;
    default: return false;
  }
}

/// Decodes the character at `i`; an undecodable byte reads as one U+FFFD.
std::pair<utf8proc_int32_t, std::size_t> decode(std::string_view text, std::size_t i) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                            static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
  // A malformed or truncated sequence advances one byte, so the lexer always moves forward.
  if (n <= 0) return {0xFFFD, 1};
  return {cp, static_cast<std::size_t>(n)};
}

// Only quotes the offending character in an error message; a code point takes at most four UTF-8
// bytes.
std::string encode(utf8proc_int32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(cp, buf);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

DslError parse_error(std::string message) { return DslError{DslError::ParseError{std::move(message)}}; }

DslError too_deep() { return parse_error(fmt::format("expression nests deeper than {} levels", kMaxDepth)); }

/// A parsed subtree.
struct Parsed {
  ExprBox expr;
};

// Reads a borrowed token vector by index `pos_`; the vector must outlive the parser, which `parse`
// ensures by using both in one call. Each method leaves `pos_` just past what it consumed, and an
// error returns at once.
class Parser {
 public:
  explicit Parser(const std::vector<Token>& tokens) : tokens_(tokens) {}

  Result<Expr, DslError> parse_all() {
    // An empty or all-blank text lexes to no tokens and is reported as an empty expression.
    if (tokens_.empty()) return fail(DslError{DslError::EmptyExpression{}});
    auto parsed = expression(0);
    if (!parsed) return fail(std::move(parsed).error());
    // Tokens left after a complete expression are refused: in "a() b()" the loop in `expression`
    // stops at the name "b", which is no operator.
    if (pos_ < tokens_.size()) return fail(parse_error("unexpected token " + token_debug(tokens_[pos_])));
    return std::move(*parsed->expr);
  }

 private:
  const Token* peek() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }
  bool next_is(TokenKind kind) const { return pos_ < tokens_.size() && tokens_[pos_].kind == kind; }

  /// Terms joined by the infix operators, all of one precedence, grouped from the left.
  Result<Parsed, DslError> expression(std::size_t nesting) {
    auto lhs = term(nesting);
    if (!lhs) return lhs;
    Parsed acc = std::move(*lhs);
    // "&"/"and" and "|"/"or" share one precedence, so "a() | b() & c()" groups as (a() | b()) &
    // c().
    while (const Token* op = peek()) {
      bool is_and = op->kind == TokenKind::Amp || op->kind == TokenKind::And;
      bool is_or = op->kind == TokenKind::Pipe || op->kind == TokenKind::Or;
      if (!is_and && !is_or) break;
      ++pos_;
      auto rhs = term(nesting);
      if (!rhs) return rhs;
      // A chain grows the tree on its left side only; that is no nesting, so it has no limit.
      auto node = std::make_unique<Expr>();
      if (is_and) node->v = Expr::And{std::move(acc.expr), std::move(rhs->expr)};
      else node->v = Expr::Or{std::move(acc.expr), std::move(rhs->expr)};
      acc = Parsed{std::move(node)};
    }
    return acc;
  }

  Result<Parsed, DslError> term(std::size_t nesting) {
    // Only negations and parentheses raise `nesting`. With 1000 "!" in a row, the last one is read
    // by term(999), whose call to term(1000) is refused; 999 pass.
    if (nesting >= kMaxDepth) return fail(too_deep());
    const Token* tok = peek();
    // Reached when the tokens end where an operand is needed, as after a trailing "&" or "!".
    if (!tok) return fail(DslError{DslError::EmptyExpression{}});
    switch (tok->kind) {
      case TokenKind::Bang:
      case TokenKind::Not: {
        ++pos_;
        auto inner = term(nesting + 1);
        if (!inner) return inner;
        auto node = std::make_unique<Expr>();
        node->v = Expr::Not{std::move(inner->expr)};
        return Parsed{std::move(node)};
      }
      case TokenKind::LParen: {
        ++pos_;
        auto inner = expression(nesting + 1);
        if (!inner) return inner;
        // "(a()" reports an unmatched parenthesis: the inner expression ends with the tokens, and
        // no ")" follows.
        if (!next_is(TokenKind::RParen)) return fail(DslError{DslError::UnmatchedParen{}});
        ++pos_;
        return inner;
      }
      // A ")" where an operand belongs, as in "()" or "a() & )", also counts as unmatched.
      case TokenKind::RParen: return fail(DslError{DslError::UnmatchedParen{}});
      case TokenKind::Ident: return predicate();
      default: return fail(parse_error("unexpected token " + token_debug(*tok)));
    }
  }

  /// name "(" argument ")", the name being the current `Ident`.
  Result<Parsed, DslError> predicate() {
    // The lexer makes a word an Ident only when it is not an argument, so a bare name such as
    // "slow" without "(" fails here with MissingParens.
    std::string name = tokens_[pos_++].text;
    if (!next_is(TokenKind::LParen)) return fail(DslError{DslError::MissingParens{std::move(name)}});
    ++pos_;
    const Token* arg = peek();
    if (!arg) return fail(parse_error("unexpected token in predicate argument: None"));

    Matcher matcher;
    switch (arg->kind) {
      case TokenKind::Str:
        // A bare or quoted argument, as in mark(slow) or mark("slow"), matches by substring.
        matcher.v = Matcher::Contains{arg->text};
        ++pos_;
        break;
      case TokenKind::Regex: {
        RE2::Options options;
        // A bad pattern is returned as InvalidRegex with RE2's message rather than logged.
        options.set_log_errors(false);
        auto re = std::make_shared<const RE2>(arg->text, options);
        if (!re->ok()) return fail(DslError{DslError::InvalidRegex{arg->text, re->error()}});
        matcher.v = Matcher::Regex{std::move(re)};
        ++pos_;
        break;
      }
      // An empty argument list, as in mark(), becomes Any; `pos_` stays on the ")" so the closing
      // check below consumes it.
      case TokenKind::RParen: matcher.v = Matcher::Any{}; break;
      case TokenKind::Tilde:
      case TokenKind::Eq: {
        const bool exact = arg->kind == TokenKind::Eq;
        ++pos_;
        const Token* str = peek();
        // The lexer turns the word after "=" or "~" into a Str, so this fails only on end of
        // input, a symbol or a regex, as in name(=/x/) or name(=).
        if (!str || str->kind != TokenKind::Str) {
          std::optional<Token> got;
          if (str) got = *str;
          return fail(
              parse_error(fmt::format("expected string after '{}', got {}", exact ? '=' : '~', token_debug(got))));
        }
        // "=" compares the whole value; "~" is the same substring match as a bare argument.
        if (exact) matcher.v = Matcher::Exact{str->text};
        else matcher.v = Matcher::Contains{str->text};
        ++pos_;
        break;
      }
      default:
        return fail(parse_error("unexpected token in predicate argument: " + token_debug(std::optional<Token>(*arg))));
    }

    const Token* close = peek();
    // The expected ")" is rendered through token_debug, so it reads like the tokens it is compared
    // with.
    const std::string expected = token_debug(Token{TokenKind::RParen, {}});
    if (!close) return fail(parse_error(fmt::format("expected {}, got end of input", expected)));
    if (close->kind != TokenKind::RParen)
      return fail(parse_error(fmt::format("expected {}, got {}", expected, token_debug(*close))));
    ++pos_;

    auto node = std::make_unique<Expr>();
    node->v = Expr::Predicate{std::move(matcher), std::move(name)};
    return Parsed{std::move(node)};
  }

  const std::vector<Token>& tokens_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<std::vector<Token>, DslError> lex(std::string_view text) {
  std::vector<Token> tokens;
  // The argument flag: the next word is a predicate's argument, so it is text whatever it says.
  bool argument = false;
  // The previous token was a name, so a following "(" opens a predicate's argument list.
  bool after_name = false;

  std::size_t i = 0;
  while (i < text.size()) {
    auto [cp, len] = decode(text, i);
    // Blanks leave both flags as they are, so "mark( slow )" reads like "mark(slow)".
    if (is_blank(cp)) {
      i += len;
      continue;
    }
    auto simple = [&](TokenKind kind) {
      tokens.push_back(Token{kind, {}});
      i += len;
    };
    switch (cp) {
      case '!':
        simple(TokenKind::Bang);
        argument = after_name = false;
        continue;
      case '&':
        simple(TokenKind::Amp);
        argument = after_name = false;
        continue;
      case '|':
        simple(TokenKind::Pipe);
        argument = after_name = false;
        continue;
      case ')':
        simple(TokenKind::RParen);
        argument = after_name = false;
        continue;
      case '(':
        simple(TokenKind::LParen);
        // A "(" right after a name opens an argument list: in "mark(and)" the word "and" becomes
        // text, while in "(not a())" it stays a keyword.
        argument = after_name;
        after_name = false;
        continue;
      case '=':
      case '~':
        simple(cp == '=' ? TokenKind::Eq : TokenKind::Tilde);
        // The word after "=" or "~" is text as well, as in name(=or).
        argument = true;
        after_name = false;
        continue;
      case '"':
      case '\'':
      case '/': {
        const bool regex = cp == '/';
        // The closing delimiter is the next byte equal to the opening one, with no escapes, so a
        // string cannot contain its own delimiter. A byte search is enough, because ASCII bytes
        // never occur inside a multi-byte UTF-8 sequence.
        const std::size_t close = text.find(static_cast<char>(cp), i + 1);
        if (close == std::string_view::npos) {
          // The span runs from the opening delimiter to the end of the text.
          const Span span{i, text.size() - i};
          if (regex) return fail(DslError{DslError::UnterminatedRegex{span}});
          return fail(DslError{DslError::UnterminatedString{span}});
        }
        tokens.push_back(
            Token{regex ? TokenKind::Regex : TokenKind::Str, std::string(text.substr(i + 1, close - i - 1))});
        i = close + 1;
        argument = after_name = false;
        continue;
      }
      default: break;
    }
    // A code point that is neither blank, punctuation above nor word character, such as "*" or
    // ",", ends lexing with an error quoting it.
    if (!is_word_char(cp)) return fail(parse_error(fmt::format("unexpected character '{}'", encode(cp))));

    const std::size_t start = i;
    // Since ".", ":" and "-" are word characters, a node id such as "test_a.py::test_b" lexes as
    // one word.
    while (i < text.size()) {
      auto [c, n] = decode(text, i);
      if (!is_word_char(c)) break;
      i += n;
    }
    std::string word(text.substr(start, i - start));
    TokenKind kind = TokenKind::Ident;
    // The argument flag wins over keywords, and the keyword test is case-sensitive, so "AND" is a
    // name.
    if (argument) kind = TokenKind::Str;
    else if (word == "and") kind = TokenKind::And;
    else if (word == "or") kind = TokenKind::Or;
    else if (word == "not") kind = TokenKind::Not;
    const bool keeps_text = kind == TokenKind::Ident || kind == TokenKind::Str;
    tokens.push_back(Token{kind, keeps_text ? std::move(word) : std::string()});
    argument = false;
    // Only a name arms `after_name`, so a "(" after a keyword, operator or string is plain
    // grouping.
    after_name = kind == TokenKind::Ident;
  }
  return tokens;
}

Result<Expr, DslError> parse(const std::vector<Token>& tokens) { return Parser(tokens).parse_all(); }

Result<Expr, DslError> compile(std::string_view text, std::optional<ResourceKind> kind) {
  auto tokens = lex(text);
  if (!tokens) return fail(std::move(tokens).error());
  auto expr = parse(*tokens);
  if (!expr) return expr;
  if (kind)
    if (auto valid = validate_predicates(*expr, *kind); !valid) return fail(std::move(valid).error());
  return expr;
}

}  // namespace quorvel::query
