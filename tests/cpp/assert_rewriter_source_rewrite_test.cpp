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
  const std::string cmp = R"(if not (_quorvel_l := )";
  const std::string raise = R"(raise _QuorvelAssertionError()";
  // Closes the last operand; a passing check then lets go of the operands.
  const std::string release_lr = R"() or (_quorvel_l := (_quorvel_r := None)): )";
  const std::string release_v = R"() or (_quorvel_v := None): )";
  struct Case {
    const char* source;
    std::string expected;
  } cases[] = {
      {"assert x == 1",
       cmp + R"(x) == (_quorvel_r := 1)" + release_lr + raise + R"(_quorvel_l, _quorvel_r, "==", ""))"},
      {"assert(f(a, b)<=g[1:2]),'m'  # why, == here", cmp + R"(f(a, b)) <= (_quorvel_r := g[1:2])" + release_lr +
                                                          raise +
                                                          R"(_quorvel_l, _quorvel_r, "<=", 'm')  # why, == here)"},
      {"assert x is  not None",
       cmp + R"(x) is not (_quorvel_r := None)" + release_lr + raise + R"(_quorvel_l, _quorvel_r, "is not", ""))"},
      {"assert 1 not in xs, m",
       cmp + R"(1) not in (_quorvel_r := xs)" + release_lr + raise + R"(_quorvel_l, _quorvel_r, "not in", m))"},
      {"assert not x == 1",
       R"(if not (_quorvel_v := not x == 1)" + release_v + raise + R"(_quorvel_v, _quorvel_no_rhs, "", ""))"},
      {"assert a if b else c == d",
       R"(if not (_quorvel_v := a if b else c == d)" + release_v + raise + R"(_quorvel_v, _quorvel_no_rhs, "", ""))"},
      {"assert (a, 'b')",
       R"(if not (_quorvel_v := (a, 'b'))" + release_v + raise + R"(_quorvel_v, _quorvel_no_rhs, "", ""))"},
      {"assert (n := f()) > 1",
       cmp + R"((n := f())) > (_quorvel_r := 1)" + release_lr + raise + R"(_quorvel_l, _quorvel_r, ">", ""))"},
      // Left as written, as the tree rewrite leaves them.
      {"assert a < b < c", "assert a < b < c"},
      {"assert a and b == c, m", "assert a and b == c, m"},
      // Not vouched for on the text: the tree rewrite takes the module.
      {"x = 1; assert x", kTreeRoad},
      {"assert x; y = 1", kTreeRoad},
      {"if x: assert x", kTreeRoad},
      {"assert (x ==\n  1)", kTreeRoad},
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
