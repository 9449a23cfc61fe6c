/*
 * Tests the affected-test selection: reading git's exit status and error text, splitting
 * NUL-separated diff output, sorting changed paths into kinds, deriving module names from import
 * roots, and whole filter runs against real git repositories built in scratch directories. Repo
 * makes those repositories with a fixed identity and unsigned commits, so committing needs no user
 * configuration. git_failure turns a result into the one message each case compares. The last case
 * changes PATH for the whole process while it runs.
 */
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "affected/affected.h"
#include "process/process.h"
#include "temp_tree.h"

using namespace quorvel;
using namespace quorvel::affected;
namespace fs = std::filesystem;

namespace {

// Builds a raw wait status in which a normal exit keeps its code in the second byte: exited(128)
// is 128 << 8 = 32768. A bare 9, with that byte zero, is instead a death by signal 9.
process::ExitStatus exited(int code) { return process::ExitStatus{code << 8}; }

/// A git repository in a scratch directory, with one commit of the files added before `commit`.
class Repo : public TempTree {
 public:
  // ASSERT_TRUE inside git returns only from that helper, so a failed init still leaves the test
  // running; later expectations then fail on their own.
  Repo() { git({"init", "-q"}); }

  void git(std::vector<std::string> args) const {
    process::Command c;
    c.program = "git";
    // The identity and the signing switch are given per command, so commits succeed without any
    // user or global git configuration.
    c.args = {"-c", "user.name=t", "-c", "user.email=t@t", "-c", "commit.gpgsign=false"};
    c.args.insert(c.args.end(), args.begin(), args.end());
    c.cwd = root().string();
    // Piped so a failing command's stderr can be printed with the assertion below.
    c.stderr_mode = process::Stdio::Pipe;
    auto out = process::run_capture(c, std::string_view());
    ASSERT_TRUE(out.ok());
    ASSERT_TRUE(out->status.success()) << out->stderr_bytes;
  }
  // Stages every file, deletions included, into one commit; whatever is added after it stays
  // uncommitted and is what a diff against HEAD reports.
  void commit() const {
    git({"add", "-A"});
    git({"commit", "-q", "-m", "c"});
  }
};

template <typename T>
std::string git_failure(const Result<T, AffectedError>& r) {
  // A succeeded result, or an error that is neither GitFailed nor BadBase, gets a fixed text, so a
  // test that expects a message still prints something readable when it fails.
  if (r.ok()) return "(succeeded)";
  if (auto* failed = std::get_if<AffectedError::GitFailed>(&r.error().kind)) return failed->message;
  if (auto* bad = std::get_if<AffectedError::BadBase>(&r.error().kind)) return bad->message;
  return "(not a repository)";
}

}  // namespace

TEST(Affected, CheckGitOutput) {
  // A zero exit passes whatever git wrote to stderr.
  EXPECT_TRUE(check_git_output(exited(0), "warning: ignored\n").ok());

  // Exit 128 with the not-a-repository text, here in unusual capitals, is told apart as NotGitRepo
  // rather than a plain failure.
  auto not_repo = check_git_output(exited(128), "fatal: Not A Git Repository (or any parent)\n");
  ASSERT_FALSE(not_repo.ok());
  EXPECT_TRUE(std::holds_alternative<AffectedError::NotGitRepo>(not_repo.error().kind));

  // The error keeps git's text untrimmed; its display is one line.
  struct Case {
    process::ExitStatus status;
    // err is git's stderr, message what the error keeps, shown the single line its display ends
    // with after the prefix.
    std::string err, message, shown;
  } cases[] = {
      {exited(128), "fatal: bad revision 'nope'\n", "fatal: bad revision 'nope'\n", "fatal: bad revision 'nope'"},
      {exited(1), "", "", ""},
      {exited(128), "\nfatal: one\r\nhint: two\n", "\nfatal: one\r\nhint: two\n", "fatal: one"},
      // Killed by a signal; lossy text.
      {process::ExitStatus{9}, "  Bad\xFF\n", "  Bad\xEF\xBF\xBD\n", "  Bad\xEF\xBF\xBD"},
  };
  // Each status here is a failure, including the signal case with a zero exit byte.
  for (const auto& c : cases) {
    auto r = check_git_output(c.status, c.err);
    ASSERT_FALSE(r.ok()) << c.err;
    EXPECT_EQ(c.message, git_failure(r));
    EXPECT_EQ("git command failed: " + c.shown, r.error().to_string());
  }
}

// The std::string literal keeps the embedded NULs; a plain C string would end at the first one.
TEST(Affected, DiffOutputIsSplitAtNulAndTakenLiterally) {
  using namespace std::string_literals;
  using V = std::vector<std::string>;
  // Empty output gives no paths, and the doubled NUL below yields no empty entry.
  EXPECT_EQ(V{}, parse_diff_output(""));
  EXPECT_EQ((V{"a.py", " b c.py ", "t/test_\xC3\xA9.py", "new\nline.py", "cr\r"}),
            parse_diff_output("a.py\0\0 b c.py \0t/test_\xC3\xA9.py\0new\nline.py\0cr\r\0"s));
}

TEST(Affected, Classification) {
  // Names are matched by their ending: x_conftest.py counts as a conftest, while a bare py is not
  // Python.
  ChangedFiles c = classify_changes({"README.md", "x_conftest.py", "pkg/a.py", "sub/pyproject.toml", "py",
                                     "tests/conftest.py", "pyproject.toml", "later.py", "more.md"});
  EXPECT_EQ((std::vector<std::string>{"x_conftest.py", "tests/conftest.py"}), c.conftest_files);
  EXPECT_EQ((std::vector<std::string>{"pkg/a.py"}), c.source_files);
  EXPECT_EQ(3u, c.non_python_count);  // README.md, sub/pyproject.toml, py; nothing after pyproject.toml
  EXPECT_TRUE(c.config_changed);
  // Only the top-level pyproject.toml marks the configuration as changed; one in a subdirectory
  // does not.
  EXPECT_FALSE(classify_changes({"a.py", "docs/pyproject.toml"}).config_changed);

  // Fixture modules by their whole file name; an __init__.py is a source as well. A directory in
  // the diff is a submodule, whatever its name ends in.
  ChangedFiles f = classify_changes(
      {"__init__.py", "t/__fixtures__.py", "t/x__fixtures__.py", "pkg/__init__.py", "vendor/lib", "odd.py"},
      [](const std::string& path) { return path == "vendor/lib" || path == "odd.py"; });
  // x__fixtures__.py fails the whole-name match, so it is only a source; each __init__.py is
  // listed as both a fixture module and a source.
  EXPECT_EQ((std::vector<std::string>{"__init__.py", "t/__fixtures__.py", "pkg/__init__.py"}), f.fixture_modules);
  EXPECT_EQ((std::vector<std::string>{"__init__.py", "t/x__fixtures__.py", "pkg/__init__.py"}), f.source_files);
  // Whatever the predicate calls a directory goes to submodules alone, even odd.py, and is counted
  // neither as a source nor as non-Python.
  EXPECT_EQ((std::vector<std::string>{"vendor/lib", "odd.py"}), f.submodules);
  EXPECT_EQ(0u, f.non_python_count);
}

TEST(Affected, ModuleNamesFromEveryDirectoryTheRunImportsFrom) {
  TempTree tree;
  const fs::path top = tree.root(), proj = top / "proj";
  auto plain = tree.add("proj/tests/test_a.py");
  auto in_package = tree.add("proj/tests/pkg/sub/test_b.py");
  tree.add("proj/tests/pkg/__init__.py");
  tree.add("proj/tests/pkg/sub/__init__.py");
  // A package's test files are imported from above the package: its top, not its directory.
  const Paths roots = import_roots({plain, in_package, in_package}, top, proj);
  // The same file given twice adds no second root.
  EXPECT_EQ((Paths{top, proj, proj / "src", proj / "tests", top / "src"}), roots);

  // One name per root the file lies under, with each package prefix: from top proj.tests.helpers,
  // from proj tests.helpers, from proj/tests helpers.
  EXPECT_EQ((std::vector<std::string>{"helpers", "proj", "proj.tests", "proj.tests.helpers", "tests", "tests.helpers"}),
            changed_module_names("proj/tests/helpers.py", top, roots));
  EXPECT_EQ((std::vector<std::string>{"pkg", "pkg.mod", "proj", "proj.src", "proj.src.pkg", "proj.src.pkg.mod", "src",
                                      "src.pkg", "src.pkg.mod"}),
            changed_module_names("proj/src/pkg/mod.py", top, roots));
  // A path outside every root gives no module names.
  EXPECT_TRUE(changed_module_names("../elsewhere.py", proj, {proj}).empty());
}

TEST(Affected, FixtureModulesAndSourceLayout) {
  Repo repo;
  auto below = repo.add("tests/a/deep/test_below.py", "def test_a():\n    pass\n");
  auto sibling = repo.add("tests/ab/test_sibling.py", "def test_a():\n    pass\n");
  auto in_package = repo.add("tests/pkgtests/test_in_package.py", "def test_a():\n    pass\n");
  auto src_user = repo.add("tests/test_src_user.py", "from pkg.mod import X\n");
  repo.add("tests/a/__fixtures__.py");
  repo.add("tests/pkgtests/__init__.py");
  repo.add("src/pkg/__init__.py");
  repo.add("src/pkg/mod.py");
  repo.commit();
  // These rewrites after the commit are the working-tree changes the diff against HEAD finds.
  repo.add("tests/a/__fixtures__.py", "# changed\n");
  repo.add("tests/pkgtests/__init__.py", "# changed\n");
  repo.add("src/pkg/mod.py", "X = 1\n");

  auto r = filter_affected_with_diagnostics({below, sibling, in_package, src_user}, repo.root(), "HEAD");
  ASSERT_TRUE(r.ok()) << git_failure(r);
  // sibling sits in tests/ab, which shares only a text prefix with tests/a, so the changed fixture
  // module there does not select it.
  EXPECT_EQ((Paths{below, in_package, src_user}), r->selection);
  const auto& d = r->diagnostics;
  EXPECT_EQ((std::vector<std::string>{"tests/a/__fixtures__.py", "tests/pkgtests/__init__.py"}),
            d.changed_fixture_modules);
  EXPECT_EQ((std::vector<std::string>{"src/pkg/mod.py", "tests/pkgtests/__init__.py"}), d.changed_sources);
  // in_package is reached through its package's changed __init__.py, recorded with the directory
  // matches.
  EXPECT_EQ((std::vector<std::string>{below.string(), in_package.string()}), d.conftest_matches);
  ASSERT_EQ(2u, d.import_analyses.size());
  // The src/ names stay beside those without the prefix.
  auto via = d.import_analyses[1].matched_modules;
  std::sort(via.begin(), via.end());
  // The import of pkg.mod matches the changed src/pkg/mod.py through its name without the src
  // prefix.
  EXPECT_EQ((std::vector<std::string>{"pkg", "pkg.mod"}), via);
  // sibling is analysed first and found unaffected.
  EXPECT_FALSE(d.import_analyses[0].affected);
}

TEST(Affected, ThreeStagesInARepository) {
  Repo repo;
  auto direct = repo.add("tests/unit/test_direct.py", "def test_a():\n    pass\n");
  auto below = repo.add("tests/unit/test_below.py", "def test_a():\n    pass\n");
  auto importer = repo.add("tests/test_imports.py", "import pkg.mod\n");
  auto sibling = repo.add("tests/unitx/test_sibling.py", "import os\n");
  repo.add("tests/unit/conftest.py");
  repo.add("pkg/__init__.py");
  repo.add("pkg/mod.py");
  repo.add("README.md");
  repo.commit();
  repo.add("tests/unit/test_direct.py", "def test_b():\n    pass\n");
  repo.add("tests/unit/conftest.py", "# changed\n");
  repo.add("pkg/mod.py", "X = 1\n");
  repo.add("README.md", "changed\n");

  // test_direct is given twice: selected twice, listed once.
  auto r = filter_affected_with_diagnostics({below, direct, direct, importer, sibling}, repo.root(), "HEAD");
  ASSERT_TRUE(r.ok()) << git_failure(r);
  ASSERT_TRUE(r->selection.has_value());
  // The selection keeps the given order and the duplicate; sibling, which imports only os, drops
  // out.
  EXPECT_EQ((Paths{below, direct, direct, importer}), *r->selection);
  const auto& d = r->diagnostics;
  EXPECT_EQ("HEAD", d.base);
  // README.md counts as changed but is the single non-Python path.
  EXPECT_EQ(4u, d.changed_count);
  EXPECT_EQ(1u, d.non_python_count);
  EXPECT_EQ((std::vector<std::string>{"tests/unit/conftest.py"}), d.changed_conftests);
  EXPECT_EQ((std::vector<std::string>{"pkg/mod.py", "tests/unit/test_direct.py"}), d.changed_sources);
  EXPECT_EQ((std::vector<std::string>{direct.string()}), d.direct_matches);
  EXPECT_EQ((std::vector<std::string>{below.string()}), d.conftest_matches);
  ASSERT_EQ(2u, d.import_analyses.size());  // only the files the first two stages left
  EXPECT_EQ(importer.string(), d.import_analyses[0].test_file);
  EXPECT_TRUE(d.import_analyses[0].affected);
  EXPECT_EQ(sibling.string(), d.import_analyses[1].test_file);
  EXPECT_FALSE(d.import_analyses[1].affected);
  // Both totals count the duplicate path.
  EXPECT_EQ(5u, d.total_test_files);
  EXPECT_EQ(4u, d.affected_count);

  // The same from a root directory below the top level.
  auto from_sub = filter_affected_test_files({direct, sibling}, repo / "tests", "HEAD");
  ASSERT_TRUE(from_sub.ok());
  EXPECT_EQ((Paths{direct}), from_sub->value());
}

TEST(Affected, NoChangesAndConfigChanges) {
  Repo repo;
  auto test = repo.add("test_a.py", "def test_a():\n    pass\n");
  repo.add("pyproject.toml", "[tool.quorvel]\n");
  repo.commit();

  auto none = filter_affected_with_diagnostics({test}, repo.root(), "HEAD");
  ASSERT_TRUE(none.ok()) << git_failure(none);
  // No changes give an empty selection, which is present, so nothing runs.
  EXPECT_EQ(Paths{}, none->selection);
  EXPECT_EQ(0u, none->diagnostics.changed_count);
  EXPECT_EQ(0u, none->diagnostics.affected_count);
  EXPECT_EQ(1u, none->diagnostics.total_test_files);

  repo.add("pyproject.toml", "[tool.quorvel]\n# changed\n");
  auto config = filter_affected_with_diagnostics({test, test}, repo.root(), "HEAD");
  ASSERT_TRUE(config.ok()) << git_failure(config);
  // A changed pyproject.toml gives no selection at all, and every given file counts as affected.
  EXPECT_FALSE(config->selection.has_value());
  EXPECT_EQ(2u, config->diagnostics.affected_count);
}

TEST(Affected, GitFailures) {
  Repo repo;
  repo.add("main/keep.txt");
  // A non-ASCII file name, which git would otherwise print quoted.
  auto test = repo.add("t/test_\xC3\xA9.py", "def test_a():\n    pass\n");
  repo.commit();
  repo.add("t/test_\xC3\xA9.py", "def test_b():\n    pass\n");

  // A name git would quote arrives as it is and meets its test file.
  auto unusual = filter_affected_test_files({test}, repo.root(), "HEAD");
  ASSERT_TRUE(unusual.ok());
  EXPECT_EQ((Paths{test}), unusual->value());

  struct Case {
    const char* base;
    std::string message;
  } cases[] = {
      {"nope", "fatal: bad revision 'nope'\n"},
      // A directory of that name is not taken as a path to diff.
      {"main", "fatal: bad revision 'main'\n"},
      // Nor an option: git refuses to write the file.
      {"--output=written.txt", "fatal: bad revision '--output=written.txt'\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.message, git_failure(filter_affected_with_diagnostics({test}, repo.root(), c.base)));
  // The option-shaped base produced no output file.
  EXPECT_FALSE(fs::exists(repo / "written.txt"));
  EXPECT_EQ("git could not compare with 'nope' (fatal: bad revision 'nope')",
            filter_affected_with_diagnostics({test}, repo.root(), "nope").error().to_string());

  TempTree outside;
  auto not_repo = filter_affected_with_diagnostics({}, outside.root(), "HEAD");
  ASSERT_FALSE(not_repo.ok());
  EXPECT_EQ("--affected requires a git repository", not_repo.error().to_string());

  // A stop check that already answers true interrupts the first git command.
  auto stopped = filter_affected_with_diagnostics({test}, repo.root(), "HEAD", {}, [] { return true; });
  EXPECT_EQ("failed to run `git rev-parse` in " + repo.root().string() + ": interrupted", git_failure(stopped));
}

TEST(Affected, GitThatCannotStart) {
  TempTree tree;
  const char* old = ::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", (tree / "empty").c_str(), 1);
  auto r = filter_affected_with_diagnostics({}, tree.root(), "HEAD");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ("failed to run `git rev-parse` in " + tree.root().string() + ": No such file or directory", git_failure(r));
}
