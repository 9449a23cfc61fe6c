/*
 * Tests the query language end to end: a local compile lexes and parses without checking
 * predicates, eval matches an Expr against a QueryEntry or a lookup callback, and
 * validate_predicates and the library compile check predicates per resource kind. needs_python
 * answers from the resource and the predicates used, and must log nothing on bad input. A chain of
 * 300000 terms checks that evaluation, validation and freeing do not recurse once per operator.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "log/log.h"
#include "query/compile.h"
#include "query/eval.h"
#include "query/needs_python.h"

using namespace quorvel::query;

namespace {

// On a lex or parse error the expectation fails with the text and message; the one-argument
// signature keeps it apart from the library's two-argument compile used further down.
Expr compile(std::string_view text) {
  auto tokens = lex(text);
  EXPECT_TRUE(tokens.ok()) << text;
  auto expr = parse(*tokens);
  EXPECT_TRUE(expr.ok()) << text << ": " << expr.error().message();
  return std::move(expr).value();
}

// Sets each pair in list order, as the builders in the other query tests do.
QueryEntry entry(std::initializer_list<std::pair<const char*, const char*>> fields) {
  QueryEntry e;
  for (auto& [k, v] : fields) e.set(k, v);
  return e;
}

}  // namespace

TEST(QueryEval, MatchersOnEachCommaSeparatedPiece) {
  // The values cover edge cases: "0" is not "false", empty is empty, gaps holds an empty piece
  // between two commas, and wide pads y with a no-break space and an ideographic space, which
  // trimming removes.
  const QueryEntry test = entry({{"name", "tests/a.py::test_login"},
                                 {"mark", "slow, db"},
                                 {"async", "false"},
                                 {"zero", "0"},
                                 {"empty", ""},
                                 {"gaps", "a,,b"},
                                 {"wide", "x,\u00a0y\u3000"}});
  struct Case {
    const char* expr;
    bool expected;
  };
  // Grouping is strictly from the left, so name(nope) | mark(db) & async() is (false | true) &
  // false, which is false, while the parenthesised form gives false | true, which is true.
  const Case cases[] = {
      // Any: set, not empty and not exactly "false"; a missing field fails every matcher.
      {"name()", true},
      {"async()", false},
      {"zero()", true},
      {"empty()", false},
      {"missing()", false},
      {"!missing()", true},
      {"missing('')", false},
      {"missing(//)", false},
      // Pieces are trimmed and compared alone.
      {"mark(=db)", true},
      {"mark(~lo)", true},
      {"mark(=slo)", false},
      {"mark(SLOW)", false},
      {"mark(=\"slow, db\")", false},
      {"mark('slow, db')", false},
      {"gaps(=\"\")", true},
      {"wide(=y)", true},
      {"name('')", true},
      // Regular expressions search anywhere in a piece unless anchored.
      {"name(/login$/)", true},
      {"name(/^test_/)", false},
      {"mark(/^db$/)", true},
      {"mark(/^(fast|quick)/)", false},
      // Logic, with equal precedence from the left.
      {"mark(=db) & !async()", true},
      {"name(nope) | mark(db)", true},
      {"name(nope) | mark(db) & async()", false},
      {"name(nope) | (mark(db) & !async())", true},
      {"not name(x) or missing()", true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, eval(compile(c.expr), test)) << c.expr;
}

TEST(QueryEval, ShortCircuitsLeftToRight) {
  struct Case {
    const char* expr;
    std::vector<std::string> looked_up;
  };
  const Case cases[] = {
      {"a() & b()", {"a"}},  {"x() & b()", {"x", "b"}}, {"x() | b()", {"x"}}, {"a() | b() & x()", {"a", "b"}},
      {"!b() | x()", {"b"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> seen;
    // Records every field name eval asks for; only x is set, so every other predicate misses and
    // its result decides whether the next term is read.
    auto lookup = [&seen](std::string_view name) -> std::optional<std::string_view> {
      seen.emplace_back(name);
      if (name == "x") return "yes";
      return std::nullopt;
    };
    // For a() | b() & x(), a and b both miss, the left group is false, and & skips x, so only a
    // and b are recorded.
    eval(compile(c.expr), lookup);
    EXPECT_EQ(c.looked_up, seen) << c.expr;
  }
}

TEST(QueryEval, ChainsOfAnyLengthAreWalkedWithoutRecursion) {
  // Deep enough that recursing once per operator, to evaluate, validate or free the tree,
  // would run out of stack.
  constexpr int kTerms = 300000;
  std::string ors, mixed;
  for (int i = 0; i < kTerms; ++i) {
    // Builds name(=t0) | name(=t1) | ... up to t299999, each term an exact match.
    ors += (i ? " | " : "") + ("name(=t" + std::to_string(i) + ")");
    // The operator before term i is & for odd i and | for even i; term 150000 is mark(x) and every
    // other term is name().
    mixed += (i ? (i % 2 ? " & " : " | ") : "") + std::string(i == kTerms / 2 ? "mark(x)" : "name()");
  }
  const Expr chain = compile(ors);
  EXPECT_TRUE(eval(chain, entry({{"name", "t0"}})));
  EXPECT_TRUE(eval(chain, entry({{"name", "t299999"}})));
  // t300000 is one past the last term, so no piece matches.
  EXPECT_FALSE(eval(chain, entry({{"name", "t300000"}})));
  EXPECT_TRUE(validate_predicates(chain, ResourceKind::Tests).ok());
  // protocol, the leftmost term and under a negation, is the one reported.
  EXPECT_EQ(
      "predicate 'protocol' is not valid for resource 'marks'",
      validate_predicates(compile("!protocol() & " + ors + " & source(x)"), ResourceKind::Marks).error().message());
  // Only name predicates appear, so the tests resource needs no interpreter even for a huge chain.
  EXPECT_FALSE(needs_python(ResourceKind::Tests, ors));
  // Grouped from the left, the chain ends in (... | name()) & name(): true for any entry with a name.
  EXPECT_TRUE(eval(compile(mixed), entry({{"name", "x"}})));
  // The last operator is &, and with no mark field mark() fails, so the whole chain is false.
  EXPECT_FALSE(eval(compile(mixed + " & mark()"), entry({{"name", "x"}})));
  // name is valid for marks, so the single mark(x) in the middle is the first offender.
  EXPECT_EQ("predicate 'mark' is not valid for resource 'marks'",
            validate_predicates(compile(mixed), ResourceKind::Marks).error().message());
}

// Each resource kind has its own predicate set, and names are case-sensitive, so NAME is rejected
// for tests.
TEST(QueryValidate, PredicatesPerResource) {
  struct Case {
    const char* expr;
    ResourceKind kind;
    const char* error;  // empty when valid
  };
  const Case cases[] = {
      {"name(a) & source(b) & mark(c) & async() & uses(d)", ResourceKind::Tests, ""},
      {"name(a) & source(b) & shared() & autouse() & async() & uses(d)", ResourceKind::Fixtures, ""},
      {"name(a) | used_in(b)", ResourceKind::Marks, ""},
      {"name(a) | protocol(b)", ResourceKind::Plugins, ""},
      {"mark(slow)", ResourceKind::Fixtures, "predicate 'mark' is not valid for resource 'fixtures'"},
      {"shared()", ResourceKind::Tests, "predicate 'shared' is not valid for resource 'tests'"},
      {"NAME(x)", ResourceKind::Tests, "predicate 'NAME' is not valid for resource 'tests'"},
      {"source(x)", ResourceKind::Plugins, "predicate 'source' is not valid for resource 'plugins'"},
      // The first offender depth-first, left before right, also under a negation.
      {"name(x) & !(used_in(a) | mark(b) | source(c))", ResourceKind::Marks,
       "predicate 'mark' is not valid for resource 'marks'"},
      {"protocol(x) | shared(y)", ResourceKind::Tests, "predicate 'protocol' is not valid for resource 'tests'"},
  };
  for (const Case& c : cases) {
    auto result = validate_predicates(compile(c.expr), c.kind);
    // A valid case compares as the empty string, so one expectation covers both outcomes.
    EXPECT_EQ(c.error, result.ok() ? std::string() : result.error().message()) << c.expr;
    if (!result.ok()) {
      // Whatever the resource, every failing case here carries this same help text.
      EXPECT_EQ("valid predicates: name, source, mark, async", result.error().help());
    }
  }
}

// The library compile validates only when a resource kind is given; without one, shared() compiles
// though tests reject it.
TEST(QueryCompile, ChecksPredicatesOnlyForAGivenResource) {
  struct Case {
    const char* text;
    std::optional<ResourceKind> kind;
    const char* error;  // empty when it compiles
  };
  const Case cases[] = {
      {"shared() & name(x)", ResourceKind::Fixtures, ""},
      {"shared() & name(x)", ResourceKind::Tests, "predicate 'shared' is not valid for resource 'tests'"},
      {"shared() & name(x)", std::nullopt, ""},
      {"used_in(a)", ResourceKind::Marks, ""},
      // Lexing and parsing fail alike with or without a resource.
      {"name('x", ResourceKind::Tests, "unterminated string literal"},
      {"name('x", std::nullopt, "unterminated string literal"},
      {"name(x", std::nullopt, "parse error: expected RParen, got end of input"},
      {"", ResourceKind::Marks, "empty expression"},
  };
  for (const Case& c : cases) {
    auto expr = compile(c.text, c.kind);
    EXPECT_EQ(c.error, expr.ok() ? std::string() : expr.error().message()) << c.text;
  }
  auto expr = compile("mark(db) & !async()", ResourceKind::Tests);
  ASSERT_TRUE(expr.ok());
  // mark's "slow, db" splits into pieces and db matches one, while async "false" makes !async()
  // true; in the second entry async is "true", so the negation fails.
  EXPECT_TRUE(eval(*expr, entry({{"mark", "slow, db"}, {"async", "false"}})));
  EXPECT_FALSE(eval(*expr, entry({{"mark", "db"}, {"async", "true"}})));
}

// Fixtures and plugins always need the interpreter; tests and marks only when a predicate such as
// uses, protocol, shared or autouse appears, matched case-sensitively so USES does not count.
TEST(QueryNeedsPython, ByResourceAndPredicates) {
  struct Case {
    ResourceKind kind;
    std::optional<std::string_view> expr;
    bool expected;
  };
  const Case cases[] = {
      {ResourceKind::Fixtures, std::nullopt, true},
      {ResourceKind::Plugins, "name(x)", true},
      {ResourceKind::Tests, std::nullopt, false},
      {ResourceKind::Marks, std::nullopt, false},
      {ResourceKind::Tests, "name(x) & mark(y)", false},
      {ResourceKind::Tests, "!uses(db)", true},
      {ResourceKind::Marks, "name(a) | (b() & protocol())", true},
      {ResourceKind::Tests, "shared() | autouse()", true},
      {ResourceKind::Tests, "USES(db)", false},
      // Unparsable or empty: assume Python. The command reports the bad expression itself, so
      // nothing is logged at the default level.
      {ResourceKind::Tests, "uses(", true},
      {ResourceKind::Marks, "", true},
      {ResourceKind::Tests, "name('x", true},
  };
  quorvel::log::install_from_env();
  std::vector<std::string> lines;
  // The writer captures every log line so the loop can assert nothing was logged for bad input.
  quorvel::log::set_writer([&lines](std::string_view line) { lines.emplace_back(line); });
  for (const Case& c : cases) {
    lines.clear();
    EXPECT_EQ(c.expected, needs_python(c.kind, c.expr)) << c.expr.value_or("<none>");
    EXPECT_TRUE(lines.empty()) << c.expr.value_or("<none>") << ": " << (lines.empty() ? "" : lines[0]);
  }
  // The lambda holds a reference to the local lines vector, so the writer is reset before it goes
  // out of scope.
  quorvel::log::set_writer(nullptr);
}

TEST(QueryResource, NamesAreExactAndInOrder) {
  std::vector<std::string_view> names;
  // kResourceKinds fixes the order tests, fixtures, marks, plugins.
  for (ResourceKind kind : kResourceKinds) names.push_back(resource_name(kind));
  EXPECT_EQ((std::vector<std::string_view>{"tests", "fixtures", "marks", "plugins"}), names);
  EXPECT_EQ(ResourceKind::Marks, parse_resource("marks"));
  // parse_resource accepts only the exact lower-case plural name.
  EXPECT_EQ(std::nullopt, parse_resource("Tests"));
  EXPECT_EQ(std::nullopt, parse_resource("test"));
}
