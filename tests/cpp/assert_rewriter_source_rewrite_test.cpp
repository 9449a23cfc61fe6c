#include <gtest/gtest.h>

#include <string>

#include "assert_rewriter/source_rewrite.h"

using quorvel::assert_rewriter::rewrite_source;

namespace {

constexpr const char* kTreeRoad = "<tree>";

// The text the one-line module `line` compiles from: itself when unchanged, kTreeRoad when the
// module must take the tree rewrite.
std::string rewritten(const std::string& line) {
  auto done = rewrite_source(line + "\n", true);
  if (!done) return kTreeRoad;
  std::string text = done->changed ? done->text : line + "\n";
  return text.substr(0, text.size() - 1);
}

}  // namespace

TEST(SourceRewrite, RewritesEachShapeOnItsOwnLine) {
  // One expression that binds nothing; the message, in parentheses of its own, comes last. An
  // assert without one ends in `<= None`, which no message could give.
  const std::string check = "None is not '\\x00quorvel-assert-check'.check(";
  auto compared = [](const char* op) { return std::string(", \"") + op + "\") < ("; };
  auto bare = [](const char* op) { return std::string(", \"") + op + "\") <= None"; };
  const std::string value = ") < (";
  const std::string none = ") <= None";
  const std::string end = ")";
  struct Case {
    const char* source;
    std::string expected;
  } cases[] = {
      {"assert x == 1", check + "x, 1" + bare("==")},
      {"assert x == 1, ''", check + "x, 1" + compared("==") + "''" + end},
      {"assert(f(a, b)<=g[1:2]),'m'  # why, == here",
       check + "f(a, b), g[1:2]" + compared("<=") + "'m'" + end + "  # why, == here"},
      {"assert x is  not None", check + "x, None" + bare("is not")},
      {"assert 1 not in xs, m", check + "1, xs" + compared("not in") + "m" + end},
      // A message that binds looser than a comparison stays whole.
      {"assert x, m if k else n", check + "x" + value + "m if k else n" + end},
      {"assert not x == 1", check + "not x == 1" + none},
      {"assert x, None", check + "x" + value + "None" + end},
      {"assert a if b else c == d", check + "a if b else c == d" + none},
      {"assert ()", check + "()" + none},
      {"assert (n := f()) > 1", check + "(n := f()), 1" + bare(">")},
      // `is` with what may be a literal keeps the comparison, for the compiler's warning, in a
      // branch never taken; other operands are None there. A call is never copied.
      {"assert x is 1", check + "x, 1, \"is\") <= (None if 1 else None is (1))"},
      {"assert -(1, 2) is not x, m", check + "-(1, 2), x, \"is not\") < ((m) if 1 else (-(1, 2)) is not None)"},
      {"assert f(1) is x", check + "f(1), x" + bare("is")},
      {"assert (1)(2) is x", check + "(1)(2), x" + bare("is")},
      {"assert x is f'a'", check + "x, f'a'" + bare("is")},
      {"assert x is None", check + "x, None" + bare("is")},
      // Left as written, as the tree rewrite leaves them.
      {"assert a < b < c", "assert a < b < c"},
      {"assert a and b == c, m", "assert a and b == c, m"},
      // A tuple, always true: the compiler's warning of it stays.
      {"assert (a, 'b')", "assert (a, 'b')"},
      {"assert ((a,)), m", "assert ((a,)), m"},
      // Not vouched for on the text: the tree rewrite takes the module.
      {"x = 1; assert x", kTreeRoad},
      {"assert x; y = 1", kTreeRoad},
      {"if x: assert x", kTreeRoad},
      {"assert (x ==\n  1)", kTreeRoad},
      // An escape the compiler may warn of, which a copy would warn of twice.
      {"assert x is '\\d'", kTreeRoad},
      {"assert x == \\\n  1", kTreeRoad},
      {"assert lambda: 0", kTreeRoad},
      {"assert x, lambda: 0", kTreeRoad},
      {"assert x, y, z", kTreeRoad},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, rewritten(c.source)) << c.source;
}

TEST(SourceRewrite, ListsDefLinesAndBareAssertsByOutermostFunction) {
  auto done = rewrite_source("@dec\n"
                             "def test_a():\n"
                             "    def inner():\n"
                             "        assert x\n"
                             "    assert y, 'm'\n"
                             "class TestB:\n"
                             "    assert z\n"
                             "    async def test_c(self):\n"
                             "        if x:\n"
                             "            assert a < b < c\n"
                             "if x:\n"
                             "    def hidden():\n"
                             "        assert q\n",
                             true);
  ASSERT_TRUE(done.has_value());
  using Lines = std::vector<std::pair<std::string, std::vector<std::int64_t>>>;
  EXPECT_EQ((Lines{{"test_a", {4}}, {"test_c", {10}}, {"hidden", {13}}}), done->bare_lines);
  using Defs = std::vector<std::pair<std::string, std::int64_t>>;
  EXPECT_EQ((Defs{{"test_a", 2}, {"TestB::test_c", 8}}), done->def_lines);
  // Without the rewrite the text stays and no assert is listed.
  auto plain = rewrite_source("def test_a():\n    assert x\n", false);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->changed);
  EXPECT_TRUE(plain->bare_lines.empty());
}

TEST(SourceRewrite, AClassBodyTakesTheFormOfAnyOtherScope) {
  // The check is a constant, which a class body reads without its namespace: nothing declared.
  auto done = rewrite_source("class A:\n"
                             "    if x:\n"
                             "        assert a\n"
                             "    def m(self):\n"
                             "        assert c\n"
                             "    class B:\n"
                             "        assert a < b < c\n"
                             "        assert d\n"
                             "assert e\n",
                             true);
  ASSERT_TRUE(done.has_value());
  const std::string check = "None is not '\\x00quorvel-assert-check'.check(";
  EXPECT_EQ("class A:\n"
            "    if x:\n"
            "        " +
                check +
                "a) <= None\n"
                "    def m(self):\n"
                "        " +
                check +
                "c) <= None\n"
                "    class B:\n"
                "        assert a < b < c\n"
                "        " +
                check + "d) <= None\n" + check + "e) <= None\n",
            done->text);
}
