/*
 * Tests glob compiling and matching: each table row is compiled by Glob::compile with the given
 * options and checked against whole texts. Default options let "*" cross "/" and ":", treat braces
 * as alternation and count "?" as one UTF-8 character. The literal-separator, no-brace, byte
 * options keep wildcards inside one path component. Bad patterns must fail with a message naming
 * both the problem and the pattern, and GlobSet matches when any of its patterns does.
 */
#include <gtest/gtest.h>

#include "collector/glob.h"

using quorvel::collector::Glob;
using quorvel::collector::GlobOptions;
using quorvel::collector::GlobSet;

namespace {

// One table row: a pattern, a text, and whether the pattern should match the whole text.
struct Case {
  const char* pattern;
  const char* text;
  bool matches;
};

void expect_cases(const std::vector<Case>& cases, const GlobOptions& options) {
  for (const auto& c : cases) {
    auto glob = Glob::compile(c.pattern, options);
    // ASSERT_TRUE in a void helper only returns from the helper, so a pattern that fails to
    // compile skips the rest of that table.
    ASSERT_TRUE(glob) << c.pattern << ": " << glob.error().message;
    EXPECT_EQ(c.matches, glob->matches(c.text)) << "'" << c.pattern << "' against '" << c.text << "'";
  }
}

}  // namespace

TEST(Glob, DefaultSyntaxMatchesWholeText) {
  // Empty braces give default options, under which "{...}" alternates and "*" spans "/", as the
  // rows expect.
  expect_cases(
      {
          {"test_*.py", "test_a.py", true},
          {"test_*.py", "test_.py", true},
          {"test_*.py", "xtest_a.py", false},
          {"test_*.py", "test_a.pyc", false},
          {"test_*.py", "Test_a.py", false},
          {"*_test.py", "a_test.py", true},
          {"t?st.py", "test.py", true},
          {"t?st.py", "tst.py", false},
          {"t?st.py", "t\xc3\xa9st.py", true},  // one character, two bytes
          {"[ab]x", "bx", true},
          {"[!ab]x", "bx", false},
          {"[^ab]x", "cx", true},
          {"[a-c]x", "cx", true},
          {"[]]x", "]x", true},
          {"[-a]x", "-x", true},
          {"{foo,ba[rz]}.py", "baz.py", true},
          {"{foo,bar}.py", "foobar.py", false},
          {"a\\*b", "a*b", true},
          {"a\\*b", "axb", false},
          {"a.b", "axb", false},
          {"(x)+", "(x)+", true},
          {"a}b,c", "a}b,c", true},
          // Node-id globs: "*" crosses "/" and ":".
          {"tests/*.py::test_x", "tests/sub/a.py::test_x", true},
          {"tests/**/a.py", "tests/a.py", true},
          {"tests/**/a.py", "tests/x/y/a.py", true},
          {"**", "a/b/c", true},
      },
      {});
}

TEST(Glob, LiteralSeparatorKeepsWildcardsInsideOneComponent) {
  // With braces off, "{a,b}" matches only itself; with bytes on, "?" against the two-byte é fails.
  const GlobOptions options{.literal_separator = true, .braces = false, .bytes = true};
  expect_cases(
      {
          {"*.py", "a/b.py", false},
          {"a?b", "a/b", false},
          {"a[!x]b", "a/b", false},
          {"**/b.py", "b.py", true},
          {"**/b.py", "x/y/b.py", true},
          {"a/**", "a/x/y", true},
          {"a/**", "a", false},
          {"a/**/b", "a/b", true},
          {"a/**/b", "a/x/y/b", true},
          {"x**y", "xzzy", true},
          {"x**y", "x/y", false},
          {"{a,b}", "{a,b}", true},
          {"?", "\xc3\xa9", false},  // bytes: one "?" is one byte
      },
      options);
}

TEST(Glob, MalformedPatternsAreErrorsNamingThePattern) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"test_[ab.py", "unclosed character class"},
      {"test_{a,b.py", "unclosed alternate group"},
      {"test_\\", "dangling"},
      {"[z-a]", "error parsing glob '[z-a]'"},
  };
  for (auto [pattern, problem] : cases) {
    auto glob = Glob::compile(pattern);
    ASSERT_FALSE(glob) << pattern;
    EXPECT_NE(std::string::npos, glob.error().message.find(problem)) << glob.error().message;
    EXPECT_NE(std::string::npos, glob.error().message.find(pattern)) << glob.error().message;
  }
}

TEST(GlobSet, AnyPatternMatchesAndTheFirstBadOneFails) {
  auto set = GlobSet::build({"test_*.py", "*_test.py"});
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->matches("test_a.py"));
  EXPECT_TRUE(set->matches("a_test.py"));
  EXPECT_FALSE(set->matches("helpers.py"));

  // A set built from no patterns is valid but matches nothing, not even empty text.
  auto empty = GlobSet::build({});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->matches(""));
  EXPECT_FALSE(empty->matches("test_a.py"));

  auto bad = GlobSet::build({"ok_*.py", "bad[.py", "worse{.py"});
  ASSERT_FALSE(bad);
  // Only the first bad pattern, "bad[.py", is checked in the error message.
  EXPECT_NE(std::string::npos, bad.error().message.find("bad[.py"));
}
