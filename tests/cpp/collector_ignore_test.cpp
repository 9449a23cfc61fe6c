/*
 * Checks the collector's ignore-file handling against git itself, and checks IgnoreRules directly.
 * For each case, a temporary tree gets a fresh repository, the case's ignore files and its paths.
 * git check-ignore names the paths it ignores, the collector's walk lists the paths it reaches,
 * and the two must agree path by path. A path counts as ignored on the collector's side when the
 * walk never reports it. The second test parses rules straight from text and checks that the last
 * matching rule decides each answer.
 */
#include <gtest/gtest.h>

#include <stdio.h>

#include <set>
#include <string>
#include <vector>

#include "collector/ignore.h"
#include "collector/walk.h"
#include "temp_tree.h"

using quorvel::collector::IgnoreMatch;
using quorvel::collector::IgnoreRules;

namespace {

// Returns everything the command wrote to standard output, read in 4096-byte chunks until fread
// returns zero. A failed popen gives an empty string, and the exit status is thrown away, so
// callers can judge success only by what was printed.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  while (std::size_t n = ::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// git with no system or user configuration, so only the files of the case count.
std::string git(const TempTree& tree, const std::string& args) {
  // HOME is pointed at the tree root alongside the two GIT_CONFIG variables, so git reads no
  // configuration from the real home directory either.
  return run("cd '" + tree.root().string() + "' && GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null HOME='" +
             tree.root().string() + "' git " + args);
}

// One comparison case: a label for failure messages, the ignore files to write as (path, content)
// pairs, and the paths to create and ask about.
struct IgnoreCase {
  const char* what;
  std::vector<std::pair<const char*, const char*>> ignore_files;
  std::vector<const char*> paths;  // a trailing "/" makes a directory
};

// Every path the walk reports is not ignored; git answers for the same paths.
void expect_same_as_git(const IgnoreCase& c) {
  TempTree tree;
  git(tree, "init -q .");
  for (auto [path, content] : c.ignore_files) tree.add(path, content);
  std::string listing;
  for (const char* p : c.paths) {
    tree.add(p);
    std::string rel = p;
    // The trailing slash only tells tree.add to make a directory. git and the walk both name the
    // entry without it, so "out/" is listed and compared as "out".
    if (rel.back() == '/') rel.pop_back();
    listing += rel + "\n";
  }
  // paths.lst sits inside the tree but is not among the compared paths, so whether the walk
  // reaches it does not matter.
  tree.add("paths.lst", listing);
  // --no-index lets git judge files that are not tracked. With --stdin it prints only those listed
  // paths that are ignored, one per line.
  std::string ignored_by_git = git(tree, "check-ignore --no-index --stdin < paths.lst");
  std::set<std::string> git_ignored;
  // Splits git's answer at each newline. Text after the last newline would be dropped, but git
  // ends every line it prints with one.
  for (std::size_t pos = 0, nl; (nl = ignored_by_git.find('\n', pos)) != std::string::npos; pos = nl + 1)
    git_ignored.insert(ignored_by_git.substr(pos, nl - pos));

  // Every case ignores something: an empty answer means git itself did not run.
  ASSERT_FALSE(git_ignored.empty()) << c.what;

  std::set<std::string> walked;
  std::string prefix = tree.root().string() + "/";
  // The callback sees every entry the walk reaches. Stripping the root prefix turns each entry
  // into the same relative form git printed. The root entry, no longer than the prefix, is left
  // out.
  quorvel::collector::walk(tree.root().string(), {true, {".git"}, {}}, [&](const auto& e) {
    if (e.path.size() > prefix.size()) walked.insert(e.path.substr(prefix.size()));
  });
  for (const char* p : c.paths) {
    std::string rel = p;
    if (rel.back() == '/') rel.pop_back();
    // A path missing from the walk counts as ignored. So a file below an ignored directory must
    // also be reported as ignored by git, as in the "dir/f.py" case, for the two sides to agree.
    bool ours = walked.count(rel) == 0;
    bool theirs = git_ignored.count(rel) > 0;
    EXPECT_EQ(theirs, ours) << c.what << ": " << rel << (theirs ? " is ignored by git" : " is kept by git");
  }
}

}  // namespace

TEST(IgnoreRules, AgreeWithGitCheckIgnore) {
  // rfind at position 0 tests that the output starts with "git version". An empty output from a
  // failed popen also skips the test instead of failing it.
  if (run("git --version").rfind("git version", 0) != 0) GTEST_SKIP() << "git is not installed";
  // The table holds no expected answers: git decides each path, and the walk must match it.
  const std::vector<IgnoreCase> cases = {
      {"comments, negation and escapes",
       {{".gitignore", "# a comment\n*.log\n!keep.log\n\\#hash.py\n\\!bang.py\n\n"}},
       {"a.log", "keep.log", "sub/b.log", "sub/keep.log", "#hash.py", "!bang.py", "# a comment"}},
      {"trailing spaces",
       {{".gitignore", "trail.py   \nesc.py\\ \ncrlf.py\r\n"}},
       {"trail.py", "esc.py ", "esc.py", "crlf.py"}},
      {"anchoring", {{".gitignore", "/top.py\nsub/mid.py\n"}}, {"top.py", "sub/top.py", "sub/mid.py", "x/sub/mid.py"}},
      {"directory-only patterns",
       {{".gitignore", "out/\nfile.py/\n"}},
       {"out/x.py", "sub/out/y.py", "out2/z.py", "file.py", "d/file.py/f.py"}},
      {"wildcards and classes",
       {{".gitignore", "t?st.py\n[ab]x.py\n[!c]y.py\nd[0-9].py\ne[[:digit:]]\n"}},
       {"test.py", "tast.py", "teest.py", "ax.py", "cx.py", "by.py", "cy.py", "d5.py", "da.py", "e7", "ee"}},
      {"double stars",
       {{".gitignore", "**/logs\nfoo/**\na/**/b.py\nx**y.py\n"}},
       {"logs/1.py", "deep/er/logs/2.py", "foo/one.py", "foo/bar/two.py", "foo.py", "a/b.py", "a/x/y/b.py", "xzy.py",
        "xq/wy.py"}},
      {"wildcards stop at slashes in path patterns",
       {{".gitignore", "doc/*.txt\n**ab\nsp ace.py\n[a-]z\n"}},
       {"doc/x.txt", "doc/sub/y.txt", "cab", "x/zab", "sp ace.py", "az", "-z", "bz"}},
      {"negated directory rule",
       {{".gitignore", "cache*/\n!cache_keep/\n"}},
       {"cache1/x.py", "cache_keep/y.py", "cachefile"}},
      {"escaped wildcards", {{".gitignore", "\\*star.py\nq\\?.py\n"}}, {"*star.py", "xstar.py", "q?.py", "qa.py"}},
      {"deeper files override shallower ones",
       {{".gitignore", "*.py\n"}, {"sub/.gitignore", "!keep_*.py\n/only_here.txt\nnested/deep.txt\n"}},
       {"a.py", "sub/keep_1.py", "sub/other.py", "sub/only_here.txt", "sub/x/only_here.txt", "sub/nested/deep.txt",
        "only_here.txt"}},
      {"no re-inclusion below an excluded directory", {{".gitignore", "dir/\n!dir/f.py\n"}}, {"dir/f.py", "dir/g.py"}},
      {"unclosed class never matches", {{".gitignore", "bad[.py\nok.py\n"}}, {"bad[.py", "badx.py", "ok.py"}},
  };
  // A fatal assertion inside expect_same_as_git returns only from that helper, so the remaining
  // cases still run.
  for (const auto& c : cases) expect_same_as_git(c);
}

TEST(IgnoreRules, LastMatchingRuleDecides) {
  // Four rules in order: ignore *.py, whitelist test_*.py, ignore test_slow.py again, and ignore
  // entries named build that are directories.
  auto rules = IgnoreRules::parse("*.py\n!test_*.py\ntest_slow.py\nbuild/\n");
  EXPECT_EQ(IgnoreMatch::Ignore, rules.match("a.py", "a.py", false));
  EXPECT_EQ(IgnoreMatch::Whitelist, rules.match("test_a.py", "test_a.py", false));
  // *.py and !test_*.py match this path too, but test_slow.py comes last, so Ignore wins over the
  // whitelist.
  EXPECT_EQ(IgnoreMatch::Ignore, rules.match("sub/test_slow.py", "test_slow.py", false));
  // The trailing slash in "build/" makes the rule match only when the last argument says the entry
  // is a directory. The same path as a file gets None.
  EXPECT_EQ(IgnoreMatch::Ignore, rules.match("x/build", "build", true));
  EXPECT_EQ(IgnoreMatch::None, rules.match("x/build", "build", false));
  // None rather than Whitelist: no rule matches at all.
  EXPECT_EQ(IgnoreMatch::None, rules.match("a.txt", "a.txt", false));
  // Comment lines, empty lines and whitespace-only lines yield no rules.
  EXPECT_TRUE(IgnoreRules::parse("# only a comment\n\n   \n").empty());
}
