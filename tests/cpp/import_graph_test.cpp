#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "import_graph/import_graph.h"
#include "temp_tree.h"

using namespace quorvel::import_graph;

namespace {

std::vector<std::string> sorted(const ModuleNames& names) {
  std::vector<std::string> out(names.begin(), names.end());
  std::sort(out.begin(), out.end());
  return out;
}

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

TEST(ImportGraph, ImportsAtAnyDepthWithTheirPrefixes) {
  TempTree tree;
  auto file =
      tree.add("test_x.py", "import os.path\n"
                            "import a.b.c as x, d\n"
                            "from m.n import f, g\n"
                            "from . import rel1\n"
                            "from .rel2 import y\n"
                            "__import__('dyn1')\n"
                            "import importlib\n"
                            "importlib.import_module('dyn2')\n"
                            "if True:\n    import in_if\nelif False:\n    import in_elif\nelse:\n    import in_else\n"
                            "try:\n    import in_try\nexcept ImportError:\n    import in_except\n"
                            "finally:\n    import in_finally\n"
                            "with open('x') as fh:\n    import in_with\n"
                            "for i in []:\n    pass\nelse:\n    import in_for_else\n"
                            "while False:\n    import in_while\n"
                            "match 1:\n    case 1:\n        import in_case\n"
                            "class TestC:\n    def test_m(self):\n        from in_method import z\n"
                            "async def test_a():\n    import in_async\n");
  EXPECT_EQ((std::vector<std::string>{"a",       "a.b",       "a.b.c",   "d",         "importlib",  "in_async",
                                      "in_case", "in_elif",   "in_else", "in_except", "in_finally", "in_for_else",
                                      "in_if",   "in_method", "in_try",  "in_while",  "in_with",    "m",
                                      "m.n",     "os",        "os.path"}),
            sorted(extract_imported_modules(file)));

  // A file that does not parse or cannot be read imports nothing.
  EXPECT_TRUE(extract_imported_modules(tree.add("broken.py", "import pkg\ndef (:\n")).empty());
  EXPECT_TRUE(extract_imported_modules(tree / "missing.py").empty());
}

TEST(ImportGraph, ResolveMatchesOnSharedPrefixes) {
  TempTree tree;
  auto sibling = tree.add("test_sibling.py", "from pkg import b\n");
  auto helpers = tree.add("test_helpers.py", "from pkg import helpers\n");
  auto other = tree.add("test_other.py", "import pkgx\nimport other.pkg\n");
  auto relative = tree.add("pkgtests/test_rel.py", "from .pkg import a\n");
  auto broken = tree.add("test_broken.py", "import pkg\nif:\n");

  ModuleNames changed;
  for (auto& name : file_to_modules("pkg/a.py")) changed.insert(name);
  auto analyses = resolve_affected_with_diagnostics({sibling, helpers, other, relative, broken}, changed);

  ASSERT_EQ(5u, analyses.size());
  struct Expect {
    std::filesystem::path file;
    bool affected;
    std::vector<std::string> matched;
  } expected[] = {
      {sibling, true, {"pkg"}},  // pkg.b and pkg.a meet in pkg
      {helpers, true, {"pkg"}}, {other, false, {}}, {relative, false, {}}, {broken, false, {}},
  };
  for (std::size_t i = 0; i < analyses.size(); ++i) {
    EXPECT_EQ(expected[i].file.string(), analyses[i].test_file);
    EXPECT_EQ(expected[i].affected, analyses[i].affected) << analyses[i].test_file;
    EXPECT_EQ(expected[i].matched, sorted(analyses[i].matched_modules)) << analyses[i].test_file;
  }

  ModuleNames deep;
  for (auto& name : file_to_modules("pkg/sub/mod.py")) deep.insert(name);
  auto user = tree.add("test_user.py", "def test_x():\n    import pkg.sub.mod\n");
  EXPECT_EQ((std::vector<std::string>{"pkg", "pkg.sub", "pkg.sub.mod"}),
            sorted(resolve_affected_with_diagnostics({user}, deep)[0].matched_modules));
}
