#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "import_graph/import_graph.h"
#include "import_graph/reach.h"
#include "python_ast/module.h"
#include "temp_tree.h"

using namespace quorvel::import_graph;

namespace {

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(ImportGraph, FileToModulesLongestFirst) {
  struct Case {
    const char* path;
    std::vector<std::string> names;
  } cases[] = {
      {"pkg/sub/mod.py", {"pkg.sub.mod", "pkg.sub", "pkg"}},
      {"pkg/__init__.py", {"pkg"}},
      {"__init__.py", {}},
      {"mod.py", {"mod"}},
      // Names come from the path below the repository's top level and nothing else.
      {"src/pkg/mod.py", {"src.pkg.mod", "src.pkg", "src"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.names, file_to_modules(c.path)) << c.path;
}

TEST(ImportGraph, ReadImportsNamesWhatTheTextImports) {
  using Relative = ModuleImports::Relative;
  struct Case {
    const char* source;
    std::vector<std::string> names, members;
    std::vector<Relative> relative;
    std::optional<std::uint32_t> unresolved_line;
  } cases[] = {
      {"from a.b import c\nfrom a.b import *\n", {"a.b", "a.b"}, {"a.b.c", "a.b.*"}, {}, {}},
      {"def f():\n    from .. import x\n", {}, {}, {{2, "", {"x"}}}, {}},
      {"from .m.n import y\n", {}, {}, {{1, "m.n", {"y"}}}, {}},
      // Import functions with a literal name are imports like the statements.
      {"import importlib\nimportlib.import_module('p.q')\n", {"importlib", "p.q"}, {}, {}, {}},
      {"from importlib import import_module\nimport_module('.r', package=__package__)\n",
       {"importlib"},
       {"importlib.import_module"},
       {{1, "r", {}}},
       {}},
      {"runpy.run_module('tool.main', run_name='__main__')\n", {"tool.main"}, {}, {}, {}},
      // What no text names: a variable, another name for the function, a file path, a fromlist.
      {"import importlib\n\ndef load(name):\n    return importlib.import_module(name)\n", {"importlib"}, {}, {}, 4},
      {"from importlib import import_module as load\nload('ok')\nload(f'x{1}')\n",
       {"importlib", "ok"},
       {"importlib.import_module"},
       {},
       3},
      {"__import__('s', fromlist=['t'])\n", {}, {}, {}, 1},
      {"import runpy\nrunpy.run_path('x.py')\n", {"runpy"}, {}, {}, 2},
      {"importlib.import_module('.r', 'pkg')\n", {}, {}, {}, 1},
      {"import importlib\nload = importlib.import_module\n", {"importlib"}, {}, {}, 2},
      {"from importlib import (\n    import_module,\n)\nnames = map(import_module, ['a'])\n",
       {"importlib"},
       {"importlib.import_module"},
       {},
       4},
      // Neither a definition nor a word in a string is a call.
      {"def import_module(name):\n    '''import_module(x)'''\n", {}, {}, {}, {}},
  };
  TempTree tree;
  for (const auto& c : cases) {
    ModuleImports got = read_imports(tree.add("m.py", c.source));
    EXPECT_TRUE(got.read) << c.source;
    EXPECT_EQ(c.names, got.names) << c.source;
    EXPECT_EQ(c.members, got.members) << c.source;
    ASSERT_EQ(c.relative.size(), got.relative.size()) << c.source;
    for (std::size_t i = 0; i < c.relative.size(); ++i) {
      EXPECT_EQ(c.relative[i].level, got.relative[i].level) << c.source;
      EXPECT_EQ(c.relative[i].module, got.relative[i].module) << c.source;
      EXPECT_EQ(c.relative[i].members, got.relative[i].members) << c.source;
    }
    EXPECT_EQ(c.unresolved_line, got.unresolved_line) << c.source;
  }
  EXPECT_FALSE(read_imports(tree.add("broken.py", "import a\ndef (:\n")).read);
}

TEST(ImportGraph, FollowImportsThroughTheProject) {
  TempTree tree;
  const auto top = tree.root();
  // Absolute, then relative, then a member that is a submodule, then a star import of a package.
  tree.add("svc/__init__.py");
  tree.add("svc/api.py", "from .store import lookup\n");
  tree.add("svc/store.py", "from data import rows\n");
  tree.add("data/__init__.py");
  tree.add("data/rows.py", "from shapes import *\nfrom . import *\n");
  tree.add("data/cells.py", "import cellbase\n");
  tree.add("cellbase.py");
  tree.add("shapes/__init__.py", "__all__ = ['circle']\n");
  tree.add("shapes/circle.py", "import geometry\n");
  tree.add("geometry.py");
  // A cycle, left through its second module.
  tree.add("ring/__init__.py");
  tree.add("ring/a.py", "import ring.b\n");
  tree.add("ring/b.py", "from ring import a\nimport geometry\n");
  // Loaded with the tests below it, and by every test: a conftest's and a plugin's imports.
  tree.add("tests/sub/conftest.py", "import factories\n");
  tree.add("factories.py");
  tree.add("plug/__init__.py");
  tree.add("plug/__fixtures__.py", "import plugdeps\n");
  tree.add("plugdeps.py");
  tree.add("loader.py", "import importlib\n\ndef load(n):\n    return importlib.import_module(n)\n");
  tree.add("broken.py", "def (:\n");
  tree.add("unrelated.py");
  auto api = tree.add("tests/test_api.py", "import svc.api\n");
  auto ring = tree.add("tests/test_ring.py", "import ring.a\n");
  auto sub = tree.add("tests/sub/test_sub.py", "import os\n");
  auto dynamic = tree.add("tests/test_dynamic.py", "import loader\n");
  auto unreadable = tree.add("tests/test_unreadable.py", "import broken\n");
  auto syntax = tree.add("tests/test_syntax.py", "import geometry\ndef (:\n");

  auto analyse = [&](const std::vector<std::string>& changed_paths, std::vector<std::string> plugins = {}) {
    Changes changes;
    for (const auto& path : changed_paths) {
      auto names = file_to_modules(path);
      changes.names.insert(names.begin(), names.end());
      changes.files.emplace((top / path).string(), names.front());
    }
    const Project project{{top, top / "tests"}, top, std::move(plugins), {}};
    std::vector<std::vector<std::string>> out;
    for (auto& analysis : follow_imports({api, ring, sub, dynamic, unreadable, syntax}, project, changes))
      out.push_back(sorted(analysis.matched_modules));
    return out;
  };
  using V = std::vector<std::vector<std::string>>;
  const std::vector<std::string> open{"dynamic import (loader.py:4)"}, broken{"unreadable module (broken.py)"};
  // A file that does not parse imports nothing; one that a test imports may import anything.
  EXPECT_EQ((V{{"geometry"}, {"geometry"}, {}, open, broken, {}}), analyse({"geometry.py"}));
  // The relative import meets the file; the absolute import of svc.api meets svc as well.
  EXPECT_EQ((V{{"svc", "svc.store"}, {}, {}, open, broken, {}}), analyse({"svc/store.py"}));
  EXPECT_EQ((V{{}, {}, {"factories"}, open, broken, {}}), analyse({"factories.py"}));
  EXPECT_EQ((V{{"plugdeps"}, {"plugdeps"}, {"plugdeps"}, {open[0], "plugdeps"}, {"plugdeps", broken[0]}, {"plugdeps"}}),
            analyse({"plugdeps.py"}, {"plug"}));
  EXPECT_EQ((V{{"cellbase"}, {}, {}, open, broken, {}}), analyse({"cellbase.py"}));
  EXPECT_EQ((V{{}, {}, {}, open, broken, {}}), analyse({"unrelated.py"}));
}

TEST(ImportGraph, ImportClosuresTakeTheImportsOfATextParsedAlready) {
  TempTree tree;
  tree.add("pkg/__init__.py", "from . import base\n");
  tree.add("pkg/base.py");
  tree.add("helpers.py", "import pkg.extra\n");
  tree.add("pkg/extra.py");
  tree.add("dyn.py", "import importlib\nimportlib.import_module(NAME)\n");
  const std::string text = "import helpers\n";
  const auto test = tree.add("pkg/test_a.py", text);
  const auto other = tree.add("test_b.py", "import dyn\n");
  const Project project{{tree.root()}, tree.root(), {}, {}};
  const auto names = [&](const ImportClosure& c) {
    std::vector<std::string> out;
    for (const auto& m : c.modules) out.push_back(m.lexically_relative(tree.root()).generic_string());
    return out;
  };
  const std::vector<std::string> expected{"helpers.py", "pkg/__init__.py", "pkg/base.py", "pkg/extra.py"};

  // The pre-scan's parse of the same text follows the same modules as a read of the file.
  auto parsed = quorvel::python_ast::parse_file(test.string());
  ASSERT_TRUE(parsed);
  const ModuleImports known = imports_of(parsed->source, parsed->statements);
  const auto read = import_closures({test, other}, project);
  const auto given = import_closures({test, other}, project, {&known, nullptr});
  for (const auto& closures : {read, given}) {
    EXPECT_TRUE(closures[0].complete);
    EXPECT_EQ(expected, names(closures[0]));
    // A module whose import its text does not name leaves the list incomplete.
    EXPECT_FALSE(closures[1].complete);
  }

  // What was given is what counts: the file is not read again.
  tree.add("pkg/test_a.py", "");
  EXPECT_EQ(expected, names(import_closures({test}, project, {&known})[0]));
  EXPECT_EQ((std::vector<std::string>{"pkg/__init__.py", "pkg/base.py"}), names(import_closures({test}, project)[0]));
}

TEST(ImportGraph, AModuleFoundOnNoPathReachesEveryChange) {
  TempTree tree;
  // Where the interpreter looks: a package, a namespace directory, a compiled and an extension
  // module, and a file that is no module.
  tree.add("site/pkg/__init__.py");
  tree.add("site/spaced/part.py");
  tree.add("site/compiled.pyc");
  tree.add("site/fast.cpython-311-x86_64-linux-gnu.so");
  tree.add("site/notes.txt");
  const FoundOutside found =
      found_outside({tree / "site", tree / "missing"}, [](std::string_view n) { return n == "os"; });
  for (std::string_view name : {"pkg", "spaced", "compiled", "fast", "os"}) EXPECT_TRUE(found(name)) << name;
  for (std::string_view name : {"notes", "userlib", "site"}) EXPECT_FALSE(found(name)) << name;

  const auto top = tree / "proj";
  // What only type checkers import never runs: a stub-only module there is found nowhere, and no
  // matter; nor does an optional dependency whose absence a handler takes. One imported at run time
  // as well still counts.
  tree.add("proj/helpers.py",
           "import os\nimport pkg.sub\nimport fast\nif TYPE_CHECKING:\n    from _typeshed import StrPath\n"
           "try:\n    import ujson\nexcept (ValueError, ImportError):\n    ujson = None\n"
           "try:\n    import cjson\nexcept KeyError:\n    cjson = None\n");
  tree.add("proj/unrelated.py");
  // A directory without __init__.py is a namespace package of the project, found where it is.
  tree.add("proj/tests/support/factories.py");
  const auto known = tree.add("proj/tests/test_known.py", "import helpers\nimport support.factories\n");
  const auto lost = tree.add("proj/tests/test_lost.py",
                             "from userlib import x\nimport helpers\nif typing.TYPE_CHECKING:\n    import userlib\n");
  Changes changes;
  changes.names.insert("unrelated");
  auto matched = [&](const FoundOutside& asked) {
    std::vector<std::vector<std::string>> out;
    for (auto& analysis : follow_imports({known, lost}, Project{{top, top / "tests"}, top, {}, asked}, changes))
      out.push_back(sorted(analysis.matched_modules));
    return out;
  };
  using V = std::vector<std::vector<std::string>>;
  // A handler that takes no import's failure leaves the import needed.
  const std::string cjson = "module cjson found on no path (helpers.py)";
  EXPECT_EQ((V{{cjson}, {cjson, "module userlib found on no path (tests/test_lost.py)"}}), matched(found));
  // Unasked, every name no root holds counts as installed.
  EXPECT_EQ((V{{}, {}}), matched({}));

  // An optional module found nowhere may yet be a changed file of its name, on a directory a
  // conftest adds as it runs; a file whose name merely ends so is not it.
  changes.files.emplace((top / "lib/ujson.py").native(), "lib.ujson");
  changes.files.emplace((top / "lib/xujson.py").native(), "lib.xujson");
  const std::string ujson = "optional module ujson found on no path may be lib/ujson.py (helpers.py)";
  EXPECT_EQ((V{{cjson, ujson}, {cjson, "module userlib found on no path (tests/test_lost.py)", ujson}}),
            matched(found));
}

// A package an import hook's finder provides from a directory of the repository that no root is
// (an editable install): its modules are followed from where the finder puts them; one it puts
// there under another name cannot be followed, and reaches every change.
TEST(ImportGraph, APackageAFinderProvidesFromTheRepositoryIsFollowed) {
  TempTree tree;
  const auto top = tree.root();
  tree.add("libs/sib/sib/__init__.py", "from sib.core import f\n");
  tree.add("libs/sib/sib/core.py", "import renamed\n");
  const auto test = tree.add("tests/test_sib.py", "import sib\n");
  Changes changes;
  changes.names.insert("renamed.nothing");
  Project project{{top / "tests"}, top, {}, [](std::string_view) { return true; }};
  project.hooked = [&](std::string_view name) -> std::optional<std::filesystem::path> {
    if (name == "sib") return top / "libs/sib";
    if (name == "renamed") return std::filesystem::path();
    return std::nullopt;
  };
  auto analysis = follow_imports({test}, project, changes);
  ASSERT_EQ(1u, analysis.size());
  EXPECT_EQ(std::vector<std::string>{"module renamed found on no path (libs/sib/sib/core.py)"},
            analysis[0].matched_modules);
  changes.names = {"sib.core"};
  project.hooked = [&](std::string_view name) -> std::optional<std::filesystem::path> {
    if (name == "sib") return top / "libs/sib";
    return std::nullopt;
  };
  EXPECT_EQ(std::vector<std::string>{"sib.core"}, follow_imports({test}, project, changes)[0].matched_modules);
  // Without the finder's word the package counts as installed.
  project.hooked = {};
  EXPECT_TRUE(follow_imports({test}, project, changes)[0].matched_modules.empty());
}
