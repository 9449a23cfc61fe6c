// Docstring examples, module subjects, re-export chains and scope matching, all read statically.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/pyproject.h"
#include "doctest/alias.h"
#include "doctest/coverage.h"
#include "doctest/scanner.h"
#include "doctest/subjects.h"
#include "python_ast/module.h"
#include "temp_tree.h"

using namespace quorvel;
using namespace quorvel::doctest;
using scanner::DoctestExample;
using scanner::DoctestLocation;
using subjects::Subject;
using subjects::SubjectSource;
namespace fs = std::filesystem;

namespace {

// Parses Python source and records a failure in the calling test when parse_source returns
// nothing; every caller here passes source written to parse.
python_ast::ParsedModule parse(std::string src) {
  auto m = python_ast::parse_source(std::move(src));
  EXPECT_TRUE(m.has_value());
  return std::move(*m);
}

std::vector<std::string> names_of(const std::vector<Subject>& subjects) {
  std::vector<std::string> out;
  for (const auto& s : subjects) out.push_back(s.name);
  return out;
}

// Parses a scope entry such as "pkg/a.py::Tool::run"; a rejected entry fails the test and the
// failure shows the entry's text.
config::pyproject::ScopeEntry entry(std::string_view text) {
  auto e = config::pyproject::parse_entry(text);
  EXPECT_TRUE(e.ok()) << text;
  return e.value();
}

}  // namespace

// Each expected location holds the dotted name, the line of the definition and its number of >>>
// examples, so the module docstring's two prompts give {"mathx", 1, 2}. The name is the file stem,
// without pkg. Vec has no examples, Inner is nested and in_block sits under an if, so none of them
// appears.
TEST(DoctestScanner, ListsModuleFunctionsClassesAndMethodsInOrder) {
  TempTree t;
  auto path = t.add("pkg/mathx.py",
                    "'''Math.\n\n>>> 1 + 1\n2\n>>> 2\n2\n'''\n"
                    "import os\n"
                    "@decorated\n"
                    "def add(a, b):\n"  // 10
                    "    # a comment is no statement\n"
                    "    '''>>> add(1, 2)\n    3\n    '''\n"
                    "class Vec:\n"  // 15
                    "    '''No examples here.'''\n"
                    "    async def norm(self):\n"  // 17
                    "        '''\n        >>> Vec().norm()\n        '''\n"
                    "    class Inner:\n"
                    "        '''>>> nested classes are not examined'''\n"
                    "def _private():\n"  // 23
                    "    '''>>> 1'''\n"
                    "def bytes_doc():\n    b'''>>> 1'''\n"
                    "def fstring_doc():\n    f'''>>> {1}'''\n"
                    "if True:\n"
                    "    def in_block():\n        '''>>> 1'''\n");
  EXPECT_EQ((std::vector<DoctestLocation>{
                {"mathx", 1, 2}, {"mathx.add", 10, 1}, {"mathx.Vec.norm", 17, 1}, {"mathx._private", 23, 1}}),
            scanner::scan_doctests(path));
}

TEST(DoctestScanner, CountsOnlyExamplesTheStandardParserMakesInTheObjectLookedUp) {
  TempTree t;
  auto path = t.add("m.py",
                    "def bare():\n    '''>>>\n    '''\n"
                    "def comment():\n    '''>>> # only a note\n    >>>   \n    '''\n"
                    "def continued():\n    '''>>> # a note\n    ... x = 1\n    '''\n"  // 8
                    "def mixed():\n    '''>>> # a note\n    >>> 1\n    1\n    '''\n"   // 12
                    "class W:\n"                                                       // 17
                    "    def m(self):\n        '''>>> 1\n        1\n        '''\n"
                    "    def m(self):\n        '''Redefined without examples.'''\n"
                    "def twice():\n    '''No examples.'''\n"
                    "def twice():\n    '''>>> 2\n    2\n    '''\n");  // 26
  EXPECT_EQ((std::vector<DoctestLocation>{{"m.continued", 8, 1}, {"m.mixed", 12, 1}, {"m.twice", 26, 1}}),
            scanner::scan_doctests(path));
}

// A plain rebinding of f at its own block level drops f's examples: assignment, annotated
// assignment with a value, import, from-import or del. Rebinding f to a call on f, a bare
// annotation, a binding inside another function or an import of other names keeps them.
TEST(DoctestScanner, ADefinitionBoundAgainByALaterPlainStatementOfItsBlockMakesNoLocation) {
  TempTree t;
  const std::string def = "def f():\n    '''>>> 1\n    1\n    '''\n";
  struct Case {
    std::string later;
    bool kept;
  } cases[] = {
      {"f = None\n", false},
      {"import f\n", false},
      {"import g as f\n", false},
      {"del f\n", false},
      {"f: int = 1\n", false},
      {"from zlib import f\n", false},
      // Bound to a wrapper of itself, or not bound at all: the finder still finds the examples.
      {"f = functools.lru_cache(maxsize=1)(f)\n", true},
      {"f = staticmethod(f)\n", true},
      {"f: int\n", true},
      {"def g():\n    f = 1\n", true},
      {"from m import g\n", true},
      // Bound only in a block that may not run: the run looks at what the module then holds.
      {"try:\n    from zlib import f\nexcept ImportError:\n    pass\n", true},
      {"if X:\n    f, g = 1, 2\n", true},
      {"if X:\n    pass\nelse:\n    del f\n", true},
      {"for f in []:\n    pass\n", true},
      {"while X:\n    f = None\n", true},
      {"with x as f:\n    pass\n", true},
      {"match X:\n    case 1:\n        f = None\n", true},
  };
  // The class-body checks below apply the same rule one level down: old = None directly in C drops
  // C.old, while the same line under an if keeps it.
  for (const auto& c : cases)
    EXPECT_EQ(scanner::scan_doctests(t.add("m.py", def + c.later)).size(), c.kept ? 1u : 0u) << c.later;
  // In a class body alike.
  EXPECT_TRUE(
      scanner::scan_doctests(t.add("c.py", "class C:\n    def old(self):\n        '''>>> 1\n        1\n        '''\n"
                                           "    old = None\n"))
          .empty());
  // Bound again in the class only by a block that may not run: kept.
  EXPECT_EQ(
      scanner::scan_doctests(t.add("k.py", "class C:\n    def old(self):\n        '''>>> 1\n        1\n        '''\n"
                                           "    if X:\n        old = None\n"))
          .size(),
      1u);
}

// A string after an import is no module docstring, and a syntax error anywhere empties the result.
// A missing file gives an empty list rather than an error. A package's __init__.py is named
// "__init__".
TEST(DoctestScanner, NoLocationsWithoutAModuleDocstringOrWhenUnparsable) {
  TempTree t;
  EXPECT_TRUE(scanner::scan_doctests(t.add("a.py", "import x\n'''>>> 1\n1\n'''\n")).empty());
  EXPECT_TRUE(scanner::scan_doctests(t.add("b.py", "'''>>> 1\n1\n'''\ndef f(:\n")).empty());
  EXPECT_TRUE(scanner::scan_doctests(t / "missing.py").empty());
  EXPECT_EQ((std::vector<DoctestLocation>{{"__init__", 1, 1}}),
            scanner::scan_doctests(t.add("pkg/__init__.py", "'''>>> 1'''\n")));
}

TEST(DoctestScanner, ReadsAFileInItsDeclaredEncoding) {
  TempTree t;
  // Latin-1 on the second line, "\xE9" alone is no UTF-8: the scanner decodes it itself, and the
  // lines keep their numbers although the text grows.
  auto latin = t.add("w.py", "#!/usr/bin/env python\n# -*- coding: latin-1 -*-\n'''\xE9t\xE9\n>>> 1\n1\n'''\n"
                             "def caf\xE9():\n    '''>>> caf\xE9()\n    '\xE9'\n    '''\n"
                             "def later():\n    '''>>> 2'''\n");
  auto scan = scanner::scan_file(latin);
  EXPECT_FALSE(scan.foreign_encoding);
  EXPECT_EQ((std::vector<DoctestLocation>{{"w", 1, 1}, {"w.caf\u00e9", 7, 1}, {"w.later", 11, 1}}), scan.locations);

  // Other codecs are left to the caller, which hands back the decoded text.
  auto cp1252 = t.add("e.py", "# coding: cp1252\ndef f():\n    '''>>> '\x80'\n    '''\n");
  scan = scanner::scan_file(cp1252);
  EXPECT_EQ(std::optional<std::string>("cp1252"), scan.foreign_encoding);
  EXPECT_TRUE(scan.locations.empty());
  EXPECT_EQ((std::vector<DoctestLocation>{{"e.f", 2, 1}}),
            scanner::scan_text(cp1252, "# coding: cp1252\ndef f():\n    '''>>> '\u20ac'\n    '''\n"));

  // ASCII reads the same in any of them: nothing to decode.
  scan = scanner::scan_file(t.add("a.py", "# coding: cp1252\ndef f():\n    '''>>> 1'''\n"));
  // The same declaration over an all-ASCII file needs no decoding, so locations come back
  // directly.
  EXPECT_FALSE(scan.foreign_encoding);
  EXPECT_EQ((std::vector<DoctestLocation>{{"a.f", 2, 1}}), scan.locations);
}

TEST(DoctestScanner, ParsesExamples) {
  struct Case {
    std::string text;
    std::vector<DoctestExample> examples;
  };
  // Markers lose their following space, and output lines lose their surrounding blanks and a
  // trailing \r. A bare "..." adds an empty source line. A marker needs a space or the line's end
  // after it, so ">>>x", a tab after >>> and a mid-line >>> start nothing.
  Case cases[] = {
      // continuation lines join the source, output lines the want; a blank line ends the example
      {">>> a = (1,\n... 2,\n... 3)\nout 1\n   out 2   \n\nstray text\n", {{"a = (1,\n2,\n3)\n", "out 1\nout 2\n", 0}}},
      // every prompt opens a new example; bare prompts have empty source lines
      {"intro\n>>>\n>>> x\n...\nvalue\r\n", {{"\n", "", 1}, {"x\n\n", "value\n", 2}}},
      // exact prompts only
      {">>>x\n>>>\tx\n...x\ntext >>> x\n", {}},
      // indentation does not matter
      {"        >>> f()\n        1\n", {{"f()\n", "1\n", 0}}},
      // a continuation without an example is ignored; the last line may lack its newline
      {"... x\n>>> y\nz", {{"y\n", "z\n", 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.examples, scanner::parse_docstring_examples(c.text)) << c.text;
}

// The first value tells whether a whole "Examples:" or "Example:" line is present. Leading
// indentation is allowed, but trailing spaces, other casing or text after the colon are not.
// Examples are parsed either way.
TEST(DoctestScanner, FindsTheExamplesHeaderOnlyAsAWholeLine) {
  struct Case {
    std::string text;
    bool header;
    std::size_t examples;
  };
  Case cases[] = {
      {"Summary.\n\n    Examples:\n", true, 0}, {"Example:\n>>> 1\n1\n", true, 1},
      {"Examples: \n>>> 1\n", false, 1},        {"EXAMPLES:\n", false, 0},
      {"Examples: see below\n", false, 0},      {">>> 1\n", false, 1},
  };
  for (const auto& c : cases) {
    auto [header, examples] = scanner::parse_docstring_examples_v2(c.text);
    EXPECT_EQ(c.header, header) << c.text;
    EXPECT_EQ(c.examples, examples.size()) << c.text;
  }
}

// Each parent directory holding an __init__.py adds a component, so src/lib/x.py stops at lib
// because src is no package. __init__.py.txt does not make the root a package, so a root-level
// __init__.py gives the empty name and scripts/run.py gives only its stem.
TEST(DoctestSubjects, DottedNamesFollowPackages) {
  TempTree t;
  t.add("pkg/__init__.py");
  t.add("pkg/sub/__init__.py");
  t.add("src/lib/__init__.py");
  t.add("__init__.py.txt");
  struct Case {
    std::string file;
    std::string dotted;
  };
  Case cases[] = {
      {"pkg/sub/mod.py", "pkg.sub.mod"},
      {"pkg/__init__.py", "pkg"},
      {"src/lib/__init__.py", "lib"},
      {"src/lib/x.py", "lib.x"},
      {"tool.py", "tool"},
      {"scripts/run.py", "run"},
      {"__init__.py", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.dotted, subjects::dotted_path_for_file(c.file, t.root())) << c.file;
}

// The last assignment to __all__ decides, and its order is kept. The non-string 3 is skipped, and
// names bound only under an if or by a plain import are dropped.
TEST(DoctestSubjects, PublicNamesComeFromDunderAllOrTopLevelBindings) {
  auto listed = parse("__all__ = ('ignored',)\n"
                      "__all__ = ['b', 'a', 3, 'in_if', 'imported_plainly']\n"
                      "import imported_plainly\n"
                      "if True:\n    in_if = 1\n"
                      "def a(): pass\n"
                      "def b(): pass\n");
  EXPECT_EQ((std::vector<std::string>{"b", "a"}),
            names_of(subjects::enumerate_subjects(listed.statements, "m", "m.py")));

  // Without __all__, top-level defs, classes and single-name assignments are listed, one per
  // statement, so x appears twice. Tuple targets, chained targets and underscore names are left
  // out.
  auto implicit = parse("def f(): pass\nclass C: pass\nx = 1\nx = 2\na, b = 1, 2\nc = d = 3\ndef _g(): pass\n");
  auto found = subjects::enumerate_subjects(implicit.statements, "pkg.m", "pkg/m.py");
  EXPECT_EQ((std::vector<std::string>{"f", "C", "x", "x"}), names_of(found));
  EXPECT_EQ("pkg.m.f", found[0].qualname);
  EXPECT_EQ(fs::path("pkg/m.py"), found[0].file);
}

// The first top-level binding of a name answers. A relative from-import yields nothing, and an
// absolute one records the module and the original name even when renamed. A bare name gives
// Alias, a call gives Call, and literals and lambdas give Value.
TEST(DoctestSubjects, ClassifiesBindings) {
  auto m = parse("from .rel import f\n"
                 "from pkg.impl import f as g, h\n"
                 "y = other\n"
                 "z = make()\n"
                 "n = 3\n"
                 "l = lambda: 1\n"
                 "def d(): pass\n"
                 "d = 1\n");
  struct Case {
    std::string name;
    std::optional<SubjectSource> source;
  };
  Case cases[] = {
      {"f", std::nullopt},
      {"g", SubjectSource{SubjectSource::Imported{"pkg.impl", "f"}}},
      {"h", SubjectSource{SubjectSource::Imported{"pkg.impl", "h"}}},
      {"y", SubjectSource{SubjectSource::Alias{"other"}}},
      {"z", SubjectSource{SubjectSource::Call{}}},
      {"n", SubjectSource{SubjectSource::Value{}}},
      {"l", SubjectSource{SubjectSource::Value{}}},
      {"d", SubjectSource{SubjectSource::Local{}}},  // the first binding answers
  };
  for (const auto& c : cases) EXPECT_EQ(c.source, subjects::classify_top_level_binding(m.statements, c.name)) << c.name;
}

// pkg resolves to its package directory rather than pkg.py, and lib.mod to src rather than the
// deeper copy under .venv. other is found two plain directories down. All four lookups share one
// listing of the tree.
TEST(DoctestAlias, ModuleRootPrefersPackagesThenShallowPlainDirectories) {
  TempTree t;
  t.add("pkg/__init__.py");
  t.add("pkg.py");
  t.add("src/lib/__init__.py");
  t.add("src/lib/mod.py");
  t.add(".venv/lib/site/lib/__init__.py");
  t.add(".venv/lib/site/lib/mod.py");
  t.add("build/x/other/__init__.py");
  alias::ModuleRoot root(t.root(), true);
  EXPECT_EQ(t / "pkg/__init__.py", root.resolve("pkg"));
  EXPECT_EQ(t / "src/lib/mod.py", root.resolve("lib.mod"));
  EXPECT_EQ(t / "build/x/other/__init__.py", root.resolve("other"));
  EXPECT_EQ(std::nullopt, root.resolve("nowhere"));
  EXPECT_EQ(1u, root.walks());  // the tree is listed once, whatever the number of misses
}

TEST(DoctestAlias, FollowsChainsToTheirDefinition) {
  TempTree t;
  t.add("a.py", "from b import x\nfrom b import loop\nfrom gone import z\nfrom b import missing\nfrom bad import q\n");
  t.add("b.py", "from a import loop\n"
                "x = y\n"
                "def y(): ...\n"
                "@decorated\n"
                "def y():\n    '''Doc of y.'''\n"
                "def stub(): ...\n"
                "w = make()\n");
  t.add("bad.py", "def (:\n");
  alias::ModuleRoot root(t.root(), true);
  auto imported = [](std::string m, std::string n) { return SubjectSource{SubjectSource::Imported{m, n}}; };

  auto ok = alias::resolve_alias(root, imported("a", "x"), "c");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(t / "b.py", ok->file);
  EXPECT_EQ(std::optional<std::string>("Doc of y."), ok->docstring);
  EXPECT_EQ(5u, ok->line);

  auto stub = alias::resolve_alias(root, SubjectSource{SubjectSource::Alias{"stub"}}, "b");
  ASSERT_TRUE(stub.ok());
  EXPECT_EQ(0u, stub->line);
  EXPECT_EQ(std::nullopt, stub->docstring);

  using E = alias::AliasError;
  // The cycle chain lists each hop as module.name in the order followed. The other errors name
  // what stopped the chain: the module, the name, the unparsable file, or the binding that is no
  // re-export (a call in b.w, or a Local subject of a).
  auto cycle = alias::resolve_alias(root, imported("b", "loop"), "c");
  ASSERT_FALSE(cycle.ok());
  EXPECT_EQ((std::vector<std::string>{"b.loop", "a.loop"}), std::get<E::Cycle>(cycle.error().v).chain);
  EXPECT_EQ("gone",
            std::get<E::ModuleNotFound>(alias::resolve_alias(root, imported("gone", "z"), "a").error().v).module);
  EXPECT_EQ("missing",
            std::get<E::NameNotFound>(alias::resolve_alias(root, imported("b", "missing"), "a").error().v).name);
  EXPECT_EQ(t / "bad.py",
            std::get<E::ParseFailed>(alias::resolve_alias(root, imported("bad", "q"), "a").error().v).path);
  EXPECT_EQ("b.w", std::get<E::NotReexport>(alias::resolve_alias(root, imported("b", "w"), "a").error().v).where);
  EXPECT_EQ(
      "a",
      std::get<E::NotReexport>(alias::resolve_alias(root, SubjectSource{SubjectSource::Local{}}, "a").error().v).where);
}

// Paths compare by whole components, from the first one on, after doubled separators and "."
// segments collapse. pkg/ covers any depth but not pkgx, and a file entry matches only the same
// path. ::util matches that exact name with or without a class, while ::Tool::run needs class
// Tool.
TEST(DoctestCoverage, ScopeEntriesMatchSubjectsByComponents) {
  auto subject = [](std::string file, std::string name, std::optional<std::string> cls = std::nullopt) {
    return Subject{"q", std::move(name), std::move(file), std::move(cls), SubjectSource{SubjectSource::Local{}}};
  };
  struct Case {
    std::string entry;
    Subject subject;
    bool matches;
  };
  Case cases[] = {
      {"pkg/", subject("pkg/a.py", "f"), true},
      {"pkg/", subject("pkg/sub/b.py", "f"), true},
      {"pkg/", subject("pkgx/a.py", "f"), false},
      {"pkg/a.py", subject("pkg//a.py", "f"), true},
      {"pkg/a.py", subject("pkg/./a.py", "f"), true},
      {"pkg/a.py", subject("a.py", "f"), false},
      {"a.py", subject("pkg/a.py", "f"), false},
      {"pkg/a.py", subject("src/pkg/a.py", "f"), false},
      {"pkg/a.py::util", subject("pkg/a.py", "util"), true},
      {"pkg/a.py::util", subject("pkg/a.py", "util", "Tool"), true},
      {"pkg/a.py::util", subject("pkg/a.py", "Util"), false},
      {"pkg/a.py::Tool::run", subject("pkg/a.py", "run", "Tool"), true},
      {"pkg/a.py::Tool::run", subject("pkg/a.py", "run"), false},
      {"pkg/a.py::Tool::run", subject("pkg/a.py", "run", "Other"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.matches, coverage::subject_matches(entry(c.entry), c.subject)) << c.entry << " vs " << c.subject.file;
}

TEST(DoctestCoverage, FindsDefinitionsPastStubs) {
  auto m = parse("def f(): ...\n"
                 "class K: ...\n"
                 "def f():\n    x = 1\n    '''not a docstring'''\n"
                 "def only_stub(): ...\n"
                 "async def g():\n    '''Doc.'''\n");
  auto index = python_ast::build_line_index(m.source);
  auto f = coverage::find_def_by_name(m.statements, "f");
  ASSERT_TRUE(f);
  EXPECT_EQ(coverage::DefKind::Function, f->first);
  EXPECT_EQ(std::pair(std::optional<std::string>(), 3u),
            coverage::docstring_and_lineno_from(f->first, *f->second, index));
  EXPECT_EQ(coverage::DefKind::Class, coverage::find_def_by_name(m.statements, "K")->first);
  EXPECT_FALSE(coverage::find_def_by_name(m.statements, "only_stub"));
  auto g = coverage::find_def_by_name(m.statements, "g");
  EXPECT_EQ(coverage::DefKind::AsyncFunction, g->first);
  EXPECT_EQ(std::optional<std::string>("Doc."), coverage::docstring_and_lineno_from(g->first, *g->second, index).first);
}

// pkg.Engine is dropped as an import of the scanned pkg.core.Engine. pkg.Thing stays because
// vendorlib.Thing was not scanned, and the survivors keep their order.
TEST(DoctestCoverage, DropsReexportsOfScannedLocals) {
  auto make = [](std::string qualname, SubjectSource source) {
    return Subject{qualname, qualname.substr(qualname.rfind('.') + 1), "f.py", std::nullopt, std::move(source)};
  };
  std::vector<coverage::ModuleSubject> in{
      {"pkg.core", make("pkg.core.Engine", {SubjectSource::Local{}})},
      {"pkg", make("pkg.Engine", {SubjectSource::Imported{"pkg.core", "Engine"}})},
      {"pkg", make("pkg.Thing", {SubjectSource::Imported{"vendorlib", "Thing"}})},
  };
  auto out = coverage::drop_imported_duplicates(in, {"pkg.core.Engine"});
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ("pkg.core.Engine", out[0].second.qualname);
  EXPECT_EQ("pkg.Thing", out[1].second.qualname);
}
