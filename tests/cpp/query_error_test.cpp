/*
 * Checks how query errors render: rendered runs lexing, parsing and validation in turn, and
 * renders the first failure against the query text as a diagnostic, or returns "ok".
 */
#include <gtest/gtest.h>

#include "diagnostic/render.h"
#include "query/compile.h"
#include "query/eval.h"

using namespace quorvel::query;

namespace {

/// The first error of lexing, parsing and validating for tests, rendered against the text.
std::string rendered(std::string_view text, ResourceKind kind = ResourceKind::Tests) {
  // Each stage runs only on the previous stage's success, so a lex error hides any parse or
  // predicate error in the same text.
  auto tokens = lex(text);
  if (!tokens) return quorvel::diagnostic::render(tokens.error().to_diagnostic(), text);
  auto expr = parse(*tokens);
  if (!expr) return quorvel::diagnostic::render(expr.error().to_diagnostic(), text);
  auto valid = validate_predicates(*expr, kind);
  if (!valid) return quorvel::diagnostic::render(valid.error().to_diagnostic(), text);
  return "ok";
}

}  // namespace

// Only the unterminated literal errors draw the source box; the marker starts at the opening quote
// or slash and runs to the end of input, four cells for the quote and a b, three for /^a.
TEST(QueryError, RenderedWithSpansAndHelp) {
  struct Case {
    const char* text;
    ResourceKind kind;
    const char* expected;
  };
  const Case cases[] = {
      {"", ResourceKind::Tests, "error: empty expression"},
      {"mark(a,b)", ResourceKind::Tests, "error: parse error: unexpected character ','"},
      {"mark(slow)", ResourceKind::Fixtures,
       "error: predicate 'mark' is not valid for resource 'fixtures'\n"
       "  help: valid predicates: name, source, mark, async"},
      {"mark(x) & name(\"a b", ResourceKind::Tests,
       "error: unterminated string literal\n"
       "  ╭─\n"
       "1 │ mark(x) & name(\"a b\n"
       "  │                ━━━━ string starts here\n"
       "  ╰─\n"
       "  help: close the string with a matching quote character"},
      {"name(/^a", ResourceKind::Tests,
       "error: unterminated regex literal\n"
       "  ╭─\n"
       "1 │ name(/^a\n"
       "  │      ━━━ regex starts here\n"
       "  ╰─\n"
       "  help: close the regex with a matching '/'"},
      {"mark", ResourceKind::Tests,
       "error: expected '(' after predicate name 'mark'\n"
       "  help: predicates require parentheses: mark() or mark(value)"},
      {"a())", ResourceKind::Tests, "error: parse error: unexpected token RParen"},
      {"(a()", ResourceKind::Tests, "error: unmatched ')'"},
      {"name(/(/)", ResourceKind::Tests, "error: invalid regex pattern '(': missing ): ("},
  };
  // Streaming c.text names the failing case in the test output.
  for (const Case& c : cases) EXPECT_EQ(c.expected, rendered(c.text, c.kind)) << c.text;
}
