// Doctest items and the doctest coverage check of the collect phase.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "collector/collector.h"
#include "config/config.h"
#include "pipeline/collection/doctest_coverage.h"
#include "pipeline/collection/doctest_items.h"
#include "pipeline/collection/registration.h"
#include "temp_tree.h"

using namespace quorvel;
using namespace quorvel::pipeline::collection;
namespace fs = std::filesystem;

namespace {

/// The Python files of the declared test tree, as the collect phase hands them over.
std::vector<fs::path> python_files(const config::Config& c) {
  // With no configured testpaths the whole root directory is searched instead.
  auto roots = c.paths.configured_testpaths;
  if (roots.empty()) roots.push_back(c.rootdir);
  auto files = collector::collect_doctest_files_in(roots, discovery_config(c));
  EXPECT_TRUE(files.ok());
  return *files;
}

/// "severity|source|message|detail:line", with the root directory shown as "<root>".
std::vector<std::string> check(const TempTree& t) {
  // Each diagnostic becomes one comparable line: E for errors and W otherwise, with a missing
  // detail or line shown as "-", so entries without a location read "-:-".
  config::Config c = config::Config::load(t.root());
  std::vector<std::string> out;
  for (const auto& d : collect_coverage_diagnostics(python_files(c), c)) {
    std::string detail = d.detail.value_or("-");
    // Only details under the temporary root are rewritten; a relative detail such as
    // "src/pkg/broken.py" stays as it is, so the expectations do not depend on where the tree was
    // created.
    if (detail.starts_with(t.root().string())) detail = "<root>" + detail.substr(t.root().string().size());
    out.push_back(fmt::format("{}|{}|{}|{}:{}", d.severity == reporter::DiagnosticSeverity::Error ? "E" : "W",
                              d.source.view(), d.message, detail, d.line ? std::to_string(*d.line) : "-"));
  }
  return out;
}

}  // namespace

TEST(DoctestItems, OneItemPerDocstringWithExamples) {
  TempTree t;
  auto a = t.add("one/utils.py", "'''>>> 1\n1\n'''\nclass K:\n    def m(self):\n        '''>>> 2'''\n");
  auto b = t.add("two/utils.py", "def parse():\n    '''>>> 3'''\ndef none():\n    '''No prompt.'''\n");
  // Three items: the module docstring of one/utils.py, K.m and parse; none() has no ">>>" prompt
  // and missing.py does not exist, so neither yields an item.
  auto items = collect_doctest_items({a, b, t / "missing.py"});
  ASSERT_EQ(3u, items.size());
  struct Expected {
    std::string node_id;
    std::string fn_name;
    std::uint64_t line;
  };
  Expected expected[] = {
      {a.string() + "::<doctest>utils", "<doctest>utils", 1},
      {a.string() + "::<doctest>utils.K.m", "<doctest>utils.K.m", 5},
      {b.string() + "::<doctest>utils.parse", "<doctest>utils.parse", 1},
  };
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(expected[i].node_id, items[i]->node_id.view());
    EXPECT_EQ(expected[i].fn_name, items[i]->fn_name.view());
    EXPECT_EQ(expected[i].line, items[i]->lineno);
    // Every doctest item carries exactly the doctest marker, no marker flags and no parameter id.
    EXPECT_EQ(std::vector<std::string>{"doctest"}, items[i]->markers.to_vec());
    EXPECT_EQ(0, items[i]->markers.flags);
    EXPECT_FALSE(items[i]->param_id);
  }
}

TEST(DoctestItems, ARedefinedNameGivesOneItemAtItsLastDefinition) {
  TempTree t;
  auto a = t.add("dup.py", "def f():\n    '''>>> 1'''\ndef g():\n    '''>>> 2'''\ndef f():\n    '''>>> 3'''\n"
                           "class C:\n    def m(self):\n        '''>>> 4'''\n    def m(self):\n        '''>>> 5'''\n");
  std::vector<std::pair<std::string, std::uint64_t>> got;
  for (const auto& item : collect_doctest_items({a})) got.emplace_back(item->fn_name.view(), item->lineno);
  EXPECT_EQ((std::vector<std::pair<std::string, std::uint64_t>>{
                {"<doctest>dup.g", 3}, {"<doctest>dup.f", 5}, {"<doctest>dup.C.m", 10}}),
            got);
}

TEST(DoctestItems, AFileInAForeignEncodingIsDecodedByTheCaller) {
  TempTree t;
  auto plain = t.add("plain.py", "def p():\n    '''>>> 1'''\n");
  auto foreign = t.add("euro.py", "# coding: cp1252\n\ndef f():\n    '''>>> '\x80'\n    '\x80'\n    '''\n");
  std::vector<fs::path> asked;
  // The decoder records each path it is asked for; the check below shows it is consulted only for
  // euro.py, while plain.py is read without it.
  SourceDecoder decode = [&](const fs::path& path) -> std::optional<std::string> {
    asked.push_back(path);
    return "# coding: cp1252\n\ndef f():\n    '''>>> '\u20ac'\n    '\u20ac'\n    '''\n";
  };
  std::vector<std::pair<std::string, std::uint64_t>> got;
  for (const auto& item : collect_doctest_items({plain, foreign}, decode))
    got.emplace_back(item->node_id.view(), item->lineno);
  EXPECT_EQ((std::vector<std::pair<std::string, std::uint64_t>>{{plain.string() + "::<doctest>plain.p", 1},
                                                                {foreign.string() + "::<doctest>euro.f", 3}}),
            got);
  EXPECT_EQ(std::vector<fs::path>{foreign}, asked);

  // Text that cannot be decoded would not import either: no doctests, as for a syntax error.
  SourceDecoder failing = [](const fs::path&) -> std::optional<std::string> { return std::nullopt; };
  // plain.py's single item remains when the decoder returns nothing for euro.py.
  EXPECT_EQ(1u, collect_doctest_items({plain, foreign}, failing).size());
}

TEST(DoctestCoverageCheck, NothingWithoutStrictModeOrDoctestSetting) {
  TempTree t;
  t.add("lib.py", "def f(): pass\n");
  t.add("pyproject.toml", "[tool.quorvel]\nstrict = \"enforce\"\n");
  // A strict mode alone yields no coverage diagnostics.
  EXPECT_TRUE(check(t).empty());
  // The rewritten pyproject.toml has the doctest table but no strict setting, which also yields
  // nothing.
  t.add("pyproject.toml", "[tool.quorvel.doctest]\n");
  EXPECT_TRUE(check(t).empty());
}

TEST(DoctestCoverageCheck, JudgesPublicNamesOfThePublicScope) {
  TempTree t;
  // Strict "enforce" gives every coverage diagnostic Warning severity, shown as W; the next test's
  // "abort" gives E.
  t.add("pyproject.toml", "[tool.quorvel]\nstrict = \"enforce\"\n[tool.quorvel.doctest]\n");
  // Re-exports count only through __all__; a name re-exported from a scanned module is judged there.
  t.add("src/pkg/__init__.py", "from pkg.core import Engine\n"
                               "from pkg.relay import gadget, widget\n"
                               "from pkg.loop import spin\n"
                               "from vendorlib import Thing\n"
                               "__all__ = ['Engine', 'gadget', 'widget', 'spin', 'Thing', '__version__', 'absent']\n"
                               "__version__ = '1'\n");
  // Engine has an Examples section with a >>> block and passes; _helper is private and not judged;
  // helper has a >>> block without the header; VERSION, a tuple, is an unknown export shape;
  // registry is not reported; prose has the header but nothing runnable.
  t.add("src/pkg/core.py", "class Engine:\n"
                           "    '''An engine.\n\n    Examples:\n        >>> Engine()\n        Engine\n    '''\n"
                           "def _helper(): pass\n"
                           "def helper():\n    '''>>> helper()'''\n"
                           "VERSION = (1, 2)\n"
                           "registry = dict()\n"
                           "def prose():\n    '''Examples:\n        none given\n    '''\n");
  t.add("src/pkg/relay.py", "from pkg._impl import gadget, widget\n");
  t.add("src/pkg/_impl.py", "def widget():\n    '''Examples:\n    >>> 1\n    1\n    '''\n\n@dec\ndef gadget(): pass\n");
  // A stale copy of the relay module deeper in the tree must not win over src/.
  t.add("build/lib/pkg/relay.py", "def gadget():\n    '''Examples:\n    >>> 1\n    '''\n");
  t.add("src/pkg/loop.py", "from pkg.loop2 import spin\n");
  t.add("src/pkg/loop2.py", "from pkg.loop import spin\n");
  t.add("src/pkg/_private.py", "def hidden(): pass\n");
  t.add("src/pkg/broken.py", "def (:\n");
  // Files under tests/, _private.py, __version__ and the unresolvable name absent produce nothing
  // in the expected list.
  t.add("tests/test_core.py", "def test_x(): pass\n");
  t.add("tests/conftest.py", "def fixture_helper(): pass\n");
  EXPECT_EQ((std::vector<std::string>{
                "W|doctest.coverage.parse-error|`src/pkg/broken.py` could not be parsed (syntax error or I/O error) "
                "\u2014 its definitions are invisible to doctest coverage|src/pkg/broken.py:1",
                "W|doctest.coverage|`pkg.gadget` missing `Examples:` header \u2014 add an `Examples:` section "
                "with a `>>>` block|<root>/src/pkg/_impl.py:8",
                "W|doctest.coverage.analysis|`pkg.spin` alias cycle detected: pkg.loop.spin \u2192 pkg.loop2.spin "
                "\u2014 cannot resolve source docstring|<root>/src/pkg/__init__.py:1",
                "W|doctest.coverage.analysis|`pkg.Thing` alias target module `vendorlib` file not found|"
                "<root>/src/pkg/__init__.py:1",
                "W|doctest.coverage|`pkg.core.helper` missing `Examples:` header \u2014 add an `Examples:` section "
                "with a `>>>` block|<root>/src/pkg/core.py:9",
                "W|doctest.coverage.analysis|`pkg.core.VERSION` unknown export shape \u2014 cannot check coverage|"
                "<root>/src/pkg/core.py:1",
                "W|doctest.coverage|`pkg.core.prose` has `Examples:` header but no `>>>` block \u2014 add at least "
                "one runnable example|<root>/src/pkg/core.py:13",
            }),
            check(t));
}

TEST(DoctestCoverageCheck, ScopeAndSkipListsAndTheirStaleEntries) {
  TempTree t;
  // Strict "abort" turns every diagnostic into an error; testpaths limits the tree to lib, and
  // scope lists files, symbols with their qualified names after "::", and directories.
  t.add("pyproject.toml",
        "[tool.quorvel]\nstrict = \"abort\"\ntestpaths = [\"lib\"]\n"
        "[tool.quorvel.doctest]\n"
        "scope = [\"lib/_inner.py\", \"lib/tool.py::Tool::run\", \"lib/tool.py::missing\", \"lib/empty/\", "
        "\"gone.py\", \"outside/\", \"lib/bad.py::f\"]\n"
        "skip = [\"lib/_inner.py::quiet\", \"lib/tool.py::unselected\", \"lib/other.py::x\"]\n");
  // _inner.py is private by name but named in scope, so loud is judged; quiet is excused by the
  // skip list.
  t.add("lib/_inner.py", "def loud(): pass\ndef quiet(): pass\n");
  // Tool.run has an "Example:" header and a >>> block and produces no diagnostic; stop and
  // unselected lie outside the scope entry.
  t.add("lib/tool.py", "class Tool:\n    def run(self):\n        '''Example:\n        >>> 1\n        1\n        '''\n"
                       "    def stop(self): pass\ndef unselected(): pass\n");
  t.add("lib/other.py", "def x(): pass\n");
  t.add("lib/empty/README");
  // bad.py gets two errors: one for the unparseable file and one for the scope entry that points
  // into it and so cannot be judged.
  t.add("lib/bad.py", "def f(:\n");
  t.add("outside/a.py");
  // Stale scope and skip entries carry no detail or line, hence "-:-"; lib/empty/ and
  // lib/other.py::x produce no entry in this list.
  EXPECT_EQ((std::vector<std::string>{
                "E|doctest.coverage.parse-error|`lib/bad.py` could not be parsed (syntax error or I/O error) \u2014 "
                "its definitions are invisible to doctest coverage|lib/bad.py:1",
                "E|doctest.coverage|`_inner.loud` missing `Examples:` header \u2014 add an `Examples:` section with a "
                "`>>>` block|<root>/lib/_inner.py:1",
                "E|doctest.coverage.stale-scope|scope entry 'lib/tool.py::missing' matched no coverage subjects "
                "(remove it, or check the symbol name)|-:-",
                "E|doctest.coverage.stale-scope|scope entry 'gone.py' names a path that does not exist (remove the "
                "entry or fix the path)|-:-",
                "E|doctest.coverage.stale-scope|scope entry 'outside/' is outside the declared test tree, so it can "
                "never match (add it to testpaths, or remove the entry)|-:-",
                "E|doctest.coverage.parse-error|scope entry 'lib/bad.py::f' names a file that could not be parsed "
                "(fix the file so coverage can judge this entry)|-:-",
                "E|doctest.coverage.stale-skip|skip entry 'lib/tool.py::unselected' matched no coverage subjects "
                "(remove it, or check the symbol name)|-:-",
            }),
            check(t));
}

// Here the two coverage errors, doctest.coverage and doctest.coverage.stale-skip, go to the first
// list; the coverage warning and the fixture registration error stay in the second, in their input
// order.
TEST(DoctestCoverageCheck, SplitsErrorsFromOtherDiagnostics) {
  using reporter::DiagnosticEntry;
  using reporter::DiagnosticSeverity;
  std::vector<DiagnosticEntry> in{
      {DiagnosticSeverity::Error, "doctest.coverage", "`m.f` missing", "/r/m.py", 3},
      {DiagnosticSeverity::Error, "doctest.coverage.stale-skip", "skip entry 'x' ...", std::nullopt, std::nullopt},
      {DiagnosticSeverity::Warning, "doctest.coverage", "`m.g` missing", "/r/m.py", 5},
      {DiagnosticSeverity::Error, "fixture registration", "other", std::nullopt, std::nullopt},
  };
  auto [errors, kept] = split_coverage_diagnostics(in);
  ASSERT_EQ(2u, errors.size());
  // An error's text is its message with "(detail:line)" appended when a location exists, or the
  // bare message when it does not.
  EXPECT_EQ("`m.f` missing (/r/m.py:3)", errors[0].to_string());
  EXPECT_EQ("skip entry 'x' ...", errors[1].to_string());
  ASSERT_EQ(2u, kept.size());
  EXPECT_EQ("`m.g` missing", kept[0].message);
  EXPECT_EQ("fixture registration", kept[1].source.view());
}
