/*
 * Checks that messageless asserts inside test functions are reported as BareAssert violations,
 * both from an already parsed module and from a file on disk. The helper found parses source text,
 * runs the AST collector under a chosen path and flattens each violation into one string: the node
 * id, a space, then the detail. Each test with bare asserts therefore yields one string whose
 * detail is its offending line numbers. The file reader is tried on a real temporary file, a
 * missing file and a file that fails to parse.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "bare_asserts/bare_asserts.h"

using namespace quorvel::bare_asserts;
using quorvel::types::RawViolation;
using quorvel::types::ViolationKind;

namespace {

std::vector<std::string> found(const std::string& path, const std::string& src) {
  auto m = quorvel::python_ast::parse_source(src);
  EXPECT_TRUE(m.has_value());
  std::vector<std::string> out;
  // Every violation is also checked to be of kind BareAssert, so the collector is expected to
  // report nothing else.
  for (const RawViolation& v : collect_bare_asserts_from_ast(path, m->source, m->statements)) {
    EXPECT_EQ(ViolationKind::BareAssert, v.kind);
    out.push_back(v.node_id + " " + v.detail);
  }
  return out;
}

}  // namespace

// Bare asserts count in every block kind, including a one-line case body. They also count in a
// class defined inside a test, but not in that class's methods or in nested helpers. Functions not
// named test_* count only when nested in a test, and methods count only in a Test* class, not in a
// class nested within one. An async test counts like any other.
TEST(BareAsserts, FindsMessagelessAssertsPerTest) {
  EXPECT_EQ((std::vector<std::string>{
                "t.py::test_blocks 3 5 7 9 11 13 15 17 19 22",
                "t.py::test_semicolons 25 25 26",
                "t.py::test_nested_class 31",
                "t.py::TestGroup::test_method 43",
                "t.py::test_async 47",
            }),
            found("t.py",
                  "import x\n"
                  "def test_blocks():\n"
                  "    assert a\n"  // 3
                  "    if a:\n"
                  "        assert b\n"  // 5
                  "    elif b:\n"
                  "        assert c\n"  // 7
                  "    else:\n"
                  "        assert d\n"  // 9
                  "    for i in x:\n"
                  "        assert i\n"  // 11
                  "    while x:\n"
                  "        assert x\n"  // 13
                  "    with x:\n"
                  "        assert x\n"  // 15
                  "    try:\n"
                  "        assert x\n"  // 17
                  "    except E:\n"
                  "        assert x\n"  // 19
                  "    finally:\n"
                  "        match x:\n"
                  "            case 1: assert x\n"  // 22
                  "    assert x, 'has a message'\n"
                  "def test_semicolons():\n"
                  "    assert a; assert b\n"  // 25 25
                  "    assert c\n"            // 26
                  "def test_clean():\n"
                  "    assert a, 'why'\n"
                  "def test_nested_class():\n"
                  "    class Inner:\n"
                  "        assert k\n"  // 31
                  "        def m(self):\n"
                  "            assert m\n"
                  "    def helper():\n"
                  "        assert h\n"
                  "def helper():\n"
                  "    assert x\n"
                  "class Helpers:\n"
                  "    def test_x(self):\n"
                  "        assert x\n"
                  "class TestGroup:\n"
                  "    def test_method(self):\n"
                  "        assert x\n"  // 43
                  "    class TestInner:\n"
                  "        def test_deep(self): assert x\n"
                  "async def test_async():\n    assert x\n"));  // 47
}

// The node id keeps the path exactly as it was given, so the temp directory path appears in full,
// and the AST form keeps a relative path such as rel/t.py unchanged.
TEST(BareAsserts, ReadsFilesQuietly) {
  std::string dir = ::testing::TempDir();
  std::string path = dir + "bare_asserts_sample.py";
  std::ofstream(path, std::ios::binary) << "def test_a():\n    assert 1\n";
  std::vector<RawViolation> v = collect_bare_asserts(path);
  ASSERT_EQ(1u, v.size());
  EXPECT_EQ(path + "::test_a", v[0].node_id);
  EXPECT_EQ("2", v[0].detail);
  EXPECT_EQ((std::vector<std::string>{"rel/t.py::test_a 1"}), found("rel/t.py", "def test_a(): assert 0\n"));
  // A top-level function not named test_* yields nothing, even on a single line.
  EXPECT_TRUE(found("t.py", "def helper(): assert 0\n").empty());
  // A missing file and a file with an unclosed parenthesis both give an empty list rather than an
  // error.
  EXPECT_TRUE(collect_bare_asserts(dir + "bare_asserts_missing.py").empty());
  std::string broken = dir + "bare_asserts_broken.py";
  std::ofstream(broken, std::ios::binary) << "def test_a():\n    assert (\n";
  EXPECT_TRUE(collect_bare_asserts(broken).empty());
}
