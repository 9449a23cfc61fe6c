#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "collector/collector.h"
#include "temp_tree.h"

namespace fs = std::filesystem;
using namespace quorvel::collector;

namespace {

// Paths relative to the tree's root, in the order given.
std::vector<std::string> rel(const TempTree& tree, const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.lexically_relative(tree.root()).string());
  return out;
}

DiscoveryConfig config_for(const TempTree& tree) {
  DiscoveryConfig config;
  config.rootdir = tree.root();
  return config;
}

std::vector<std::string> tests_under(const TempTree& tree, const DiscoveryConfig& config,
                                     std::vector<fs::path> targets = {}) {
  if (targets.empty()) targets.push_back(tree.root());
  auto found = collect_files_in(targets, config);
  EXPECT_TRUE(found);
  return found ? rel(tree, found->test_files) : std::vector<std::string>{};
}

}  // namespace

TEST(Collector, WalksTreeWithDefaultPatternsAndPruning) {
  TempTree tree;
  for (auto f : {"test_a.py", "a_test.py", "helpers.py", "build/test_b.py", "node_modules/test_n.py",
                 ".hidden/test_h.py", "sub/test_c.py", "sub/Test_d.py", "conftest.py", "sub/conftest.py",
                 "build/conftest.py", "a/test_b.py", "a-x/test_a.py"})
    tree.add(f);
  auto found = collect_files_in({tree.root()}, config_for(tree));
  ASSERT_TRUE(found);
  // Component-wise order: "a/..." sorts before "a-x/...".
  EXPECT_EQ((std::vector<std::string>{".hidden/test_h.py", "a/test_b.py", "a-x/test_a.py", "a_test.py", "sub/test_c.py",
                                      "test_a.py"}),
            rel(tree, found->test_files));
  EXPECT_EQ((std::vector<std::string>{"conftest.py", "sub/conftest.py"}), rel(tree, found->conftests));

  // A target that itself bears a pruned name is walked.
  EXPECT_EQ(std::vector<std::string>{"build/test_b.py"}, tests_under(tree, config_for(tree), {tree / "build"}));
}

TEST(Collector, IgnoreFilesAndGitWorkTrees) {
  struct Case {
    const char* git_dir;  // where .git is, if anywhere
    bool use_gitignore;
    std::vector<std::string> expected;
    const char* nested_git_dir = nullptr;  // a second work tree inside the first
    // The walk from "sub" when it differs from the part of `expected` below it.
    std::optional<std::vector<std::string>> below = std::nullopt;
  };
  const std::vector<std::string> all_but_ignored = {"sub/test_git.py", "sub/test_kept.py", "sub/test_subgit.py",
                                                    "test_git.py", "test_kept.py"};
  const std::vector<Case> cases = {
      {nullptr, true, all_but_ignored},
      {"", true, {"sub/test_kept.py", "test_kept.py"}},
      {"", false, all_but_ignored},
      // A work tree that starts below the target: only its own .gitignore counts.
      {"sub/", true, {"sub/test_git.py", "sub/test_kept.py", "test_git.py", "test_kept.py"}},
      // A nested repository walked as a target of its own gets nothing from the outer one.
      {"",
       true,
       {"sub/test_kept.py", "test_kept.py"},
       "sub/",
       std::vector<std::string>{"sub/test_git.py", "sub/test_kept.py"}},
  };
  for (const auto& c : cases) {
    TempTree tree;
    if (c.git_dir) tree.add(std::string(c.git_dir) + ".git/");
    if (c.nested_git_dir) tree.add(std::string(c.nested_git_dir) + ".git/");
    tree.add(".ignore", "test_ign.py\n");
    tree.add(".gitignore", "test_git.py\nconftest.py\n");
    tree.add("sub/.gitignore", "test_subgit.py\n");
    for (auto f : {"test_kept.py", "test_ign.py", "test_git.py", "sub/test_kept.py", "sub/test_ign.py",
                   "sub/test_git.py", "sub/test_subgit.py", "conftest.py"})
      tree.add(f);
    auto config = config_for(tree);
    config.use_gitignore = c.use_gitignore;
    EXPECT_EQ(c.expected, tests_under(tree, config))
        << "git at " << (c.git_dir ? c.git_dir : "none") << " use " << c.use_gitignore;
    // Ignore files above the target count too, and a listed conftest.py is still looked up.
    auto below = collect_files_in({tree / "sub"}, config);
    ASSERT_TRUE(below);
    std::vector<std::string> expected_below;
    for (const auto& e : c.expected)
      if (e.rfind("sub/", 0) == 0) expected_below.push_back(e);
    if (c.below) expected_below = *c.below;
    EXPECT_EQ(expected_below, rel(tree, below->test_files));
    EXPECT_EQ(std::vector<std::string>{"conftest.py"}, rel(tree, below->conftests));
  }
}

TEST(Collector, SymlinksAreNeitherFollowedNorCollected) {
  TempTree tree;
  tree.add("real/test_real.py");
  tree.add("tests/");
  fs::create_symlink(tree / "real/test_real.py", tree / "tests/test_link.py");
  fs::create_symlink(tree / "real", tree / "tests/linked_dir");
  EXPECT_TRUE(tests_under(tree, config_for(tree), {tree / "tests"}).empty());
  // The same link given as a target is taken, in its resolved form.
  EXPECT_EQ(std::vector<std::string>{"real/test_real.py"},
            tests_under(tree, config_for(tree), {tree / "tests/test_link.py"}));
}

TEST(Collector, FileAndDirectoryTargetsAndTheirConftests) {
  TempTree tree;
  for (auto f :
       {"conftest.py", "a/conftest.py", "a/b/conftest.py", "a/b/helpers.py", "a/b/test_x.py", "a/b/c/conftest.py"})
    tree.add(f);
  auto config = config_for(tree);

  // A file that is no test still brings the conftest files of its directory and every ancestor.
  auto helper = collect_files_in({tree / "a/b/helpers.py"}, config);
  ASSERT_TRUE(helper);
  EXPECT_TRUE(helper->test_files.empty());
  EXPECT_EQ((std::vector<std::string>{"conftest.py", "a/conftest.py", "a/b/conftest.py"}),
            rel(tree, helper->conftests));
  // The climb stops at the root directory, also when it is written with a trailing "/".
  auto below_root = config;
  below_root.rootdir = tree / "a/";
  auto climbed = collect_files_in({tree / "a/b/helpers.py"}, below_root);
  ASSERT_TRUE(climbed);
  EXPECT_EQ((std::vector<std::string>{"a/conftest.py", "a/b/conftest.py"}), rel(tree, climbed->conftests));

  // A directory target skips the conftest files between the root and the target.
  auto dir = collect_files_in({tree / "a/b"}, config);
  ASSERT_TRUE(dir);
  EXPECT_EQ((std::vector<std::string>{"conftest.py", "a/b/conftest.py", "a/b/c/conftest.py"}),
            rel(tree, dir->conftests));

  // Overlapping targets (a directory and a file or directory inside it): each file once.
  EXPECT_EQ((std::vector<std::string>{"a/b/test_x.py"}),
            tests_under(tree, config, {tree / "a", tree / "a/b/test_x.py"}));
  EXPECT_EQ((std::vector<std::string>{"a/b/test_x.py"}), tests_under(tree, config, {tree / "a/b", tree / "a"}));

  // No patterns: no tests, conftest files all the same.
  config.python_files.clear();
  auto none = collect_files_in({tree.root()}, config);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->test_files.empty());
  EXPECT_EQ(4u, none->conftests.size());
}

TEST(Collector, PatternsMatchFileNamesOnlyAndBadPatternsFail) {
  TempTree tree;
  tree.add("tests/test_a.py");
  tree.add("tests/check_a.py");
  auto config = config_for(tree);
  config.python_files = {"tests/test_*.py", "check_*.py"};
  EXPECT_EQ(std::vector<std::string>{"tests/check_a.py"}, tests_under(tree, config));

  for (auto bad : {"test_[a.py", "test_{a,b.py"}) {
    config.python_files = {"test_*.py", bad};
    auto found = collect_files_in({tree.root()}, config);
    ASSERT_FALSE(found) << bad;
    std::string text = python_files_error_text(found.error());
    EXPECT_EQ(0u, text.rfind("error: invalid glob pattern in python_files: ", 0)) << text;
    EXPECT_NE(std::string::npos, text.find(bad)) << text;
  }
}

TEST(Collector, NonUtf8PathsAreSkipped) {
  TempTree tree;
  tree.add("ok/test_a.py");
  tree.add("bad\xff/test_b.py");
  EXPECT_EQ(std::vector<std::string>{"ok/test_a.py"}, tests_under(tree, config_for(tree)));
}

TEST(Collector, ConftestsForModulesKeepsThoseBesideOrAbove) {
  const std::vector<fs::path> conftests = {"/p/conftest.py", "/p/a/conftest.py", "/p/b/conftest.py",
                                           "/p/a/deep/conftest.py"};
  EXPECT_EQ((std::vector<fs::path>{"/p/conftest.py", "/p/a/conftest.py"}),
            conftests_for_modules(conftests, {"/p/a/test_x.py"}));
  EXPECT_EQ((std::vector<fs::path>{"/p/conftest.py", "/p/a/conftest.py", "/p/b/conftest.py"}),
            conftests_for_modules(conftests, {"/p/b/test_y.py", "/p/a/test_x.py"}));
  EXPECT_TRUE(conftests_for_modules(conftests, {}).empty());
}

TEST(Collector, DoctestFilesAreEveryPythonFile) {
  TempTree tree;
  for (auto f : {"pkg/__init__.py", "pkg/conftest.py", "pkg/mod.py", "pkg/test_m.py", "pkg/notes.txt", "build/gen.py"})
    tree.add(f);
  auto files = collect_doctest_files_in({tree.root(), tree / "pkg/notes.txt"}, config_for(tree));
  ASSERT_TRUE(files);
  EXPECT_EQ((std::vector<std::string>{"pkg/__init__.py", "pkg/conftest.py", "pkg/mod.py", "pkg/test_m.py"}),
            rel(tree, *files));
}

namespace {

// What discovery reports of the targets, as "file REL" and "unlisted REL: REASON" lines. Root
// lists any directory, so then the walk runs in a child that has become nobody.
std::optional<std::string> discovery_as_nobody(const TempTree& tree, const std::vector<fs::path>& targets) {
  auto describe = [&] {
    auto found = collect_files_in(targets, config_for(tree));
    std::ostringstream out;
    if (!found) return std::string("error\n");
    for (const auto& f : found->test_files) out << "file " << f.lexically_relative(tree.root()).string() << "\n";
    for (const auto& d : found->unlisted_dirs)
      out << "unlisted " << d.path.lexically_relative(tree.root()).string() << ": " << d.reason << "\n";
    return out.str();
  };
  if (::geteuid() != 0) return describe();
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(77);
    std::string text = describe();
    ssize_t wrote = ::write(fds[1], text.data(), text.size());
    ::_exit(wrote == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

}  // namespace

TEST(Collector, DirectoriesThatCannotBeListedAreReportedWithTheirReason) {
  TempTree tree;
  for (auto f :
       {"test_a.py", "locked/test_hidden.py", "sub/locked/test_deep.py", "build/test_b.py", "secret/test_s.py"})
    tree.add(f);
  tree.add(".ignore", "secret/\n");
  for (auto d : {"", "sub", "build", "secret", "locked", "sub/locked"}) fs::permissions(tree / d, fs::perms(0755));
  // Pruned and ignored directories are never opened, so their locks go unreported.
  for (auto d : {"locked", "sub/locked", "build", "secret"}) fs::permissions(tree / d, fs::perms::none);
  struct Unlock {
    const TempTree& tree;
    ~Unlock() {
      for (auto d : {"locked", "sub/locked", "build", "secret"}) fs::permissions(tree / d, fs::perms(0755));
    }
  } unlock{tree};

  struct Case {
    std::vector<fs::path> targets;
    std::string expected;
  };
  const std::string denied = "Permission denied";
  for (const auto& c : std::vector<Case>{
           {{tree.root()}, "file test_a.py\nunlisted locked: " + denied + "\nunlisted sub/locked: " + denied + "\n"},
           // Overlapping targets meet the same directory twice; it is one loss.
           {{tree.root(), tree / "sub"},
            "file test_a.py\nunlisted locked: " + denied + "\nunlisted sub/locked: " + denied + "\n"},
           // A target that itself cannot be listed, even one bearing a pruned name.
           {{tree / "locked"}, "unlisted locked: " + denied + "\n"},
           {{tree / "build"}, "unlisted build: " + denied + "\n"},
           // A directory gone before it was opened held nothing to lose.
           {{tree / "gone"}, ""},
       }) {
    auto got = discovery_as_nobody(tree, c.targets);
    if (!got) GTEST_SKIP() << "cannot become nobody (uid 65534) to be refused a directory";
    EXPECT_EQ(c.expected, *got) << c.targets.front();
  }
}
