/*
 * Tests the query pipeline in two stages: lex turns text into tokens, and parse turns those tokens
 * into an Expr tree. Each stage is checked against one-line expected strings. show_tokens and show
 * turn results into those strings. compile runs lex and then parse and stops at the first stage
 * that fails, so a lexical error always hides a syntax error in the same text. The cases are
 * tables covering how words are classified, the exact error messages, left-to-right grouping of
 * operators and the nesting limit kMaxDepth.
 */
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <string>
#include <vector>

#include "query/compile.h"

using namespace quorvel::query;

namespace {

// Joins each token's token_debug text with single spaces, so empty or all-blank input gives an
// empty string. A lexer failure returns "error: " and the message instead.
std::string show_tokens(std::string_view text) {
  auto tokens = lex(text);
  if (!tokens) return "error: " + tokens.error().message();
  std::string out;
  // The separator depends on whether out is still empty, which keeps a space from appearing before
  // the first token.
  for (const Token& t : *tokens) out += (out.empty() ? "" : " ") + token_debug(t);
  return out;
}

// Prints the tree recursively. A predicate prints as its name plus its matcher: ~'text' for
// Contains, ='text' for Exact, /pattern/ for Regex, and () when the matcher holds none of these.
// And and Or print both children, and any other node prints as Not. For example, name(~login) |
// uses(=db) prints as Or(name~'login', uses='db').
std::string show(const Expr& e) {
  if (auto* p = std::get_if<Expr::Predicate>(&e.v)) {
    const Matcher& m = p->matcher;
    if (auto* c = std::get_if<Matcher::Contains>(&m.v)) return p->name + "~'" + c->text + "'";
    if (auto* x = std::get_if<Matcher::Exact>(&m.v)) return p->name + "='" + x->text + "'";
    // The pattern is read back from the compiled RE2 object, so the tests check the text RE2
    // actually received.
    if (auto* r = std::get_if<Matcher::Regex>(&m.v)) return p->name + "/" + r->re->pattern() + "/";
    return p->name + "()";
  }
  if (auto* a = std::get_if<Expr::And>(&e.v)) return "And(" + show(*a->lhs) + ", " + show(*a->rhs) + ")";
  if (auto* o = std::get_if<Expr::Or>(&e.v)) return "Or(" + show(*o->lhs) + ", " + show(*o->rhs) + ")";
  // std::get throws bad_variant_access when the node is not Not, so an unhandled Expr alternative
  // shows up as an exception rather than a wrong string.
  return "Not(" + show(*std::get<Expr::Not>(e.v).inner) + ")";
}

/// The parsed tree, or "error: " and the message of the first error.
std::string compile(std::string_view text) {
  auto tokens = lex(text);
  if (!tokens) return "error: " + tokens.error().message();
  // parse only runs on tokens from a successful lex.
  auto expr = parse(*tokens);
  if (!expr) return "error: " + expr.error().message();
  return show(*expr);
}

}  // namespace

// A word directly after "(" lexes as Str, an argument, and anywhere else it is an Ident. Only
// lower-case and, or and not become keyword tokens, so "name(and)" gives Str("and") while "a and
// b" gives an And token. "name(=or)" shows that an operator before the word does not stop it being
// the argument.
TEST(QueryLex, WordsAreTextOnlyInArgumentPosition) {
  struct Case {
    const char* text;
    const char* tokens;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\r\f ", ""},
      {"mark(slow) & !async()", R"(Ident("mark") LParen Str("slow") RParen Amp Bang Ident("async") LParen RParen)"},
      // Keywords are plain text inside a predicate's parentheses, and only in lower case outside.
      {"name(and)", R"(Ident("name") LParen Str("and") RParen)"},
      {"a and b or not c AND", R"(Ident("a") And Ident("b") Or Not Ident("c") Ident("AND"))"},
      {"name(=or) | x(~ not)",
       R"(Ident("name") LParen Eq Str("or") RParen Pipe Ident("x") LParen Tilde Str("not") RParen)"},
      // A grouping parenthesis does not make the next word an argument; blanks change nothing.
      {"(name)", R"(LParen Ident("name") RParen)"},
      {"name((x))", R"(Ident("name") LParen LParen Ident("x") RParen RParen)"},
      {"name ( x )", R"(Ident("name") LParen Str("x") RParen)"},
      // Only the one word right after "(" is an argument.
      {"name(x y)", R"(Ident("name") LParen Str("x") Ident("y") RParen)"},
      {"x.y:z-w_1 naïve(日本) नाम", R"(Ident("x.y:z-w_1") Ident("naïve") LParen Str("日本") RParen Ident("नाम"))"},
      // Quotes have no escapes; the other quote character is plain text.
      {R"(a("it's") b('say "hi"') c(""))",
       R"(Ident("a") LParen Str("it's") RParen Ident("b") LParen Str("say \"hi\"") RParen Ident("c") LParen Str("") RParen)"},
      {"name(/^a|b\\d$/)", R"(Ident("name") LParen Regex("^a|b\\d$") RParen)"},
  };
  // The input text is streamed as context so a failing case names itself.
  for (const Case& c : cases) EXPECT_EQ(c.tokens, show_tokens(c.text)) << c.text;
}

// Errors are compared through debug(), which shows the error kind and, for an unclosed quote or
// regex, a byte span starting at the opening delimiter. In "é(日'" the é takes 2 bytes, "(" takes 1
// and 日 takes 3, so the quote is at offset 6 with length 1. In "name(/ab" the slash is at offset 5
// and the span covers the 3 bytes to the end.
TEST(QueryLex, Errors) {
  struct Case {
    const char* text;
    const char* debug;
  };
  const Case cases[] = {
      {"mark(a,b)", R"(ParseError { message: "unexpected character ','" })"},
      // Only five blanks are white space: a vertical tab or a no-break space is not.
      {"name(x)\v", "ParseError { message: \"unexpected character '\\u{b}'\" }"},
      {"name(\u00a0)", "ParseError { message: \"unexpected character '\u00a0'\" }"},
      {"name(\"abc", "UnterminatedString { span: Span { offset: 5, length: 4 } }"},
      // The span is in bytes, past earlier multi-byte characters, also for a final quote.
      {"é(日'", "UnterminatedString { span: Span { offset: 6, length: 1 } }"},
      {"name(/ab", "UnterminatedRegex { span: Span { offset: 5, length: 3 } }"},
  };
  for (const Case& c : cases) {
    auto tokens = lex(c.text);
    // ASSERT_FALSE leaves the whole test at the first input that lexes, so error() is never read
    // from a success.
    ASSERT_FALSE(tokens.ok()) << c.text;
    EXPECT_EQ(c.debug, tokens.error().debug()) << c.text;
  }
}

// The operators &, | and their word forms all bind equally and group from the left, so a() | b() &
// c() becomes And(Or(a(), b()), c()). Only parentheses change the grouping, and redundant ones
// leave no node. A plain argument becomes a Contains matcher, and an upper-case word is still a
// predicate name.
TEST(QueryParse, OperatorsShareOnePrecedenceFromTheLeft) {
  struct Case {
    const char* text;
    const char* tree;
  };
  const Case cases[] = {
      {"mark(slow) & !async()", "And(mark~'slow', Not(async()))"},
      {"a() | b() & c()", "And(Or(a(), b()), c())"},
      {"a() & b() | c()", "Or(And(a(), b()), c())"},
      {"a() | (b() & c())", "Or(a(), And(b(), c()))"},
      {"name(x) and not mark(slow)", "And(name~'x', Not(mark~'slow'))"},
      {"!!a() or b()", "Or(Not(Not(a())), b())"},
      {"not (a() or b())", "Not(Or(a(), b()))"},
      {"name(~login) | uses(=db) | name(/^test_a/)", "Or(Or(name~'login', uses='db'), name/^test_a/)"},
      {"NAME('a b')", "NAME~'a b'"},
      {"((a()))", "a()"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.tree, compile(c.text)) << c.text;
}

// Each message is what follows "error: " in compile's output. A missing operand or a lone not
// reports "empty expression", and an unclosed "(" reports unmatched ')'. A bare name gets a
// message naming it. Argument errors print the offending token, or None at end of input. A bad
// regex carries RE2's own error text after the pattern.
TEST(QueryParse, Errors) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "empty expression"},
      {"  \t", "empty expression"},
      {"a() &", "empty expression"},
      {"not", "empty expression"},
      {"(a()", "unmatched ')'"},
      {"(a() b())", "unmatched ')'"},
      {")", "unmatched ')'"},
      {"a())", "parse error: unexpected token RParen"},
      {"a() b()", R"(parse error: unexpected token Ident("b"))"},
      {"& a()", "parse error: unexpected token Amp"},
      {"'x'", R"(parse error: unexpected token Str("x"))"},
      {"/x/", R"(parse error: unexpected token Regex("x"))"},
      {"mark", "expected '(' after predicate name 'mark'"},
      {"mark & a()", "expected '(' after predicate name 'mark'"},
      {"name(", "parse error: unexpected token in predicate argument: None"},
      {"name(&)", "parse error: unexpected token in predicate argument: Some(Amp)"},
      {"name(x y)", R"(parse error: expected RParen, got Ident("y"))"},
      {"name(x", "parse error: expected RParen, got end of input"},
      {"name(~)", "parse error: expected string after '~', got Some(RParen)"},
      {"name(~", "parse error: expected string after '~', got None"},
      {"name(=/x/)", R"(parse error: expected string after '=', got Some(Regex("x")))"},
      {"name(/[/)", "invalid regex pattern '[': missing ]: ["},
  };
  for (const Case& c : cases) EXPECT_EQ(std::string("error: ") + c.message, compile(c.text)) << c.text;
}

// kMaxDepth - 1 parentheses or negations around a predicate still parse, while kMaxDepth of either
// are refused. 200000 "!(" pairs must give the same refusal rather than exhaust the stack.
TEST(QueryParse, RefusesNestingBeyondTheLimitWithoutExhaustingTheStack) {
  auto repeat = [](std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  // The expected text spells out 1000, so these checks hold only while kMaxDepth is 1000.
  const std::string too_deep = "error: parse error: expression nests deeper than 1000 levels";
  EXPECT_EQ("a()", compile(repeat("(", kMaxDepth - 1) + "a()" + repeat(")", kMaxDepth - 1)));
  EXPECT_EQ(too_deep, compile(repeat("(", kMaxDepth) + "a()" + repeat(")", kMaxDepth)));
  EXPECT_NE(too_deep, compile(repeat("!", kMaxDepth - 1) + "a()"));
  EXPECT_EQ(too_deep, compile(repeat("!", kMaxDepth) + "a()"));
  EXPECT_EQ(too_deep, compile(repeat("!(", 200000) + "a()"));
  // A chain of operators is no nesting, however long; its operands still count their own.
  EXPECT_EQ("Or(Or(a(), b()), c())", compile("a() | b() | c()"));
  // A chain of kMaxDepth + 1 operands stays under the limit, even inside kMaxDepth - 1
  // parentheses, because a chain of operators adds no nesting.
  EXPECT_NE(too_deep, compile(repeat("a() | ", kMaxDepth) + "a()"));
  EXPECT_NE(too_deep,
            compile(repeat("(", kMaxDepth - 1) + repeat("a() & ", kMaxDepth) + "a()" + repeat(")", kMaxDepth - 1)));
  // Ten chained operands in front do not stop a later, too-deep group from being refused.
  EXPECT_EQ(too_deep, compile(repeat("a() | ", 10) + repeat("(", kMaxDepth) + "a()" + repeat(")", kMaxDepth)));
}

// help() is a hint kept apart from the message. For a bare name it suggests both call forms,
// filled in with that name.
TEST(QueryParse, MissingParensHelpNamesThePredicate) {
  // The result of lex is dereferenced unchecked because "mark" lexes to a single Ident.
  auto error = parse(*lex("mark"));
  ASSERT_FALSE(error.ok());
  EXPECT_EQ("predicates require parentheses: mark() or mark(value)", error.error().help());
}
