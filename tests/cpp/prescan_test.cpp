/*
 * Checks the static reading that judges a Python test file before it is imported. Most tables hand
 * source snippets to one reader function, usually behind kQuorvel so that quorvel, qor and mark
 * are bound as users bind them. prescan_module and prescan_with_ast give items and their proven
 * facts, and is_dynamic_module and module_dynamism tell what the import may add.
 * cannot_make_a_test, open_shape and cases_in_text give narrower proofs, and separate detectors
 * cover fixture files, writes into quorvel's names and writes into the environment. Trust is
 * passed on each call, and the last test starts an interpreter to fill the standard-library name
 * set once.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "bridge/stdlib_names.h"
#include "prescan/prescan.h"
#include "prescan/reading.h"

using namespace quorvel::prescan;
using quorvel::python_ast::parse_source;
using quorvel::python_ast::ParsedModule;

namespace {

// Writes the bytes in binary mode so that an undecodable byte reaches the reader unchanged; a
// reused name overwrites the earlier file, which the loops below rely on.
std::string temp_file(const std::string& name, const std::string& bytes) {
  std::string path = ::testing::TempDir() + "prescan_" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Parses in memory and prescans with Trust::Proving. On a parse failure or a result other than
// Parsed, the failure is recorded and an empty payload comes back, so a later item-count assertion
// stops the row.
PrescanPayload scan(const std::string& src) {
  auto m = parse_source(src);
  EXPECT_TRUE(m.has_value()) << src;
  // Returning early avoids dereferencing an empty optional after the failure has been recorded.
  if (!m) return {};
  PrescanResult r = prescan_module(std::move(*m), false, Trust::Proving);
  EXPECT_TRUE(std::holds_alternative<Parsed>(r)) << src;
  return std::holds_alternative<Parsed>(r) ? std::get<Parsed>(std::move(r)).payload : PrescanPayload{};
}

// What the tables' sources begin with: quorvel's names bound as users bind them.
const std::string kQuorvel = "import quorvel as qor\nfrom quorvel import mark\n";

// Prepends kQuorvel before judging. names may be null, which means the list has not been filled
// yet, and a failed parse yields false after the failure is recorded.
bool dynamic(const std::string& src, const StdlibNames* names) {
  auto m = parse_source(kQuorvel + src);
  EXPECT_TRUE(m.has_value()) << src;
  return m && is_dynamic_module(m->statements, names);
}

Dynamism dynamism(const std::string& src) {
  auto m = parse_source(src);
  EXPECT_TRUE(m.has_value()) << src;
  // Built once per process, with just os and sys as the standard library.
  static const StdlibNames stdlib{"os", "sys"};
  return m ? module_dynamism(m->statements, &stdlib) : Dynamism::None;
}

}  // namespace

// The trust is the caller's: one process reads a file both ways, in any order, and each reading
// proves what its own trust allows.
TEST(Prescan, TrustIsTheCallersNotTheProcesss) {
  const std::string path = temp_file("trust.py", "import quorvel as qor\n@qor.mark.slow\ndef test_a(): pass\n");
  // Two rounds with both trusts in turn: a SetAside reading made after a Proving one still proves
  // nothing, so no reading leaves its trust behind for the next.
  for (int round = 0; round < 2; ++round) {
    auto set_aside = prescan_with_ast(path, false, Trust::SetAside);
    ASSERT_TRUE(std::holds_alternative<Parsed>(set_aside));
    const auto& unproven = std::get<Parsed>(set_aside).payload;
    // Under SetAside the file is taken to hide tests, and the decorator's mark is left unproven.
    EXPECT_TRUE(unproven.hides_tests);
    EXPECT_FALSE(unproven.items.at(0).marks.has_value());
    auto proving = prescan_with_ast(path, false, Trust::Proving);
    ASSERT_TRUE(std::holds_alternative<Parsed>(proving));
    const auto& proven = std::get<Parsed>(proving).payload;
    EXPECT_FALSE(proven.hides_tests);
    EXPECT_EQ(std::vector<std::string>{"slow"}, proven.items.at(0).marks.value_or(std::vector<std::string>{}));
  }
}

TEST(Prescan, ClassifiesFiles) {
  // A class not named like a test class holds no tests, even with a test_ method, so the file has
  // none.
  EXPECT_TRUE(std::holds_alternative<NoTests>(
      prescan_with_ast(temp_file("helpers.py", "def helper(): pass\nclass Helper:\n    def test_x(self): pass\n"),
                       false, Trust::Proving)));
  // Every test inherited: nothing to see, but the module must be imported to know.
  PrescanResult inherited = prescan_with_ast(
      temp_file("inherited.py", "from cases import Cases\nclass TestAll(Cases):\n    pass\n"), false, Trust::Proving);
  ASSERT_TRUE(std::holds_alternative<Parsed>(inherited));
  // The reading marks the file dynamic and lists nothing, since the base's tests are not in the
  // text.
  EXPECT_TRUE(std::get<Parsed>(inherited).payload.is_dynamic);
  EXPECT_TRUE(std::get<Parsed>(inherited).payload.items.empty());
  // Tests made at import, or defined under a guard, show none either: imported to know.
  for (const char* src : {"def make(n):\n    return lambda: None\ntest_two = make(2)\n",
                          "for n in range(3):\n    globals()[f'test_{n}'] = lambda: None\n",
                          "import sys\nif sys.platform == 'linux':\n    def test_linux(): pass\n"}) {
    // Each source overwrites the same temp file; all three are read as dynamic and hiding tests,
    // with nothing listed.
    PrescanResult made = prescan_with_ast(temp_file("made.py", src), false, Trust::Proving);
    ASSERT_TRUE(std::holds_alternative<Parsed>(made)) << src;
    EXPECT_TRUE(std::get<Parsed>(made).payload.is_dynamic) << src;
    EXPECT_TRUE(std::get<Parsed>(made).payload.hides_tests) << src;
    EXPECT_TRUE(std::get<Parsed>(made).payload.items.empty()) << src;
  }
  // A syntax error anywhere makes the whole file unparseable, even after valid tests.
  EXPECT_TRUE(std::holds_alternative<Unparseable>(
      prescan_with_ast(temp_file("broken.py", "def test_a():\n    pass\ndef test_b(:\n"), false, Trust::Proving)));
  // A file that does not exist is reported the same way as a broken one.
  EXPECT_TRUE(std::holds_alternative<Unparseable>(
      prescan_with_ast(::testing::TempDir() + "prescan_missing.py", false, Trust::Proving)));
  // A lone latin-1 byte with no encoding declared is not valid UTF-8, so the text cannot be read.
  EXPECT_TRUE(std::holds_alternative<Unparseable>(
      prescan_with_ast(temp_file("latin1.py", "# \xe9\ndef test_a(): pass\n"), false, Trust::Proving)));

  std::string path = temp_file("kept.py", "def test_a():\n    assert 1\n");
  // With false as the second argument, the payload keeps neither the source text nor its
  // statements.
  PrescanResult dropped = prescan_with_ast(path, false, Trust::Proving);
  ASSERT_TRUE(std::holds_alternative<Parsed>(dropped));
  EXPECT_TRUE(std::get<Parsed>(dropped).payload.source.empty());
  EXPECT_EQ(0u, std::get<Parsed>(dropped).payload.statements.size);
  // With true, it keeps the exact text and the one top-level statement.
  PrescanResult kept = prescan_with_ast(path, true, Trust::Proving);
  ASSERT_TRUE(std::holds_alternative<Parsed>(kept));
  EXPECT_EQ("def test_a():\n    assert 1\n", std::get<Parsed>(kept).payload.source);
  EXPECT_EQ(1u, std::get<Parsed>(kept).payload.statements.size);
}

// is_dynamic_module is true when the import may add or change tests the text does not show; the
// rows run from star imports through namespace writes to test classes with bases.
TEST(Prescan, DynamicModuleRules) {
  // A filled list and a filled but empty one: with the empty one, a star import from os counts as
  // a project import.
  const StdlibNames stdlib{"os", "sys"};
  const StdlibNames empty;
  struct Case {
    const char* src;
    bool with_stdlib;  // false: the set is filled empty
    bool dynamic;
  };
  const Case cases[] = {
      {"from os.path import *", true, false},
      {"from project.helpers import *", true, true},
      {"from . import *", true, true},
      {"from .os import *", true, false},
      {"from os import *", false, true},
      {"from os import path", false, false},
      {"X = type('X', (object,), {})", true, true},
      {"X = type(x)", true, false},
      {"def __getattr__(name): pass", true, true},
      {"class A:\n    def __getattr__(self, name): pass", true, false},
      {"exec('x = 1')", true, true},
      {"y = eval('1')", true, true},
      {"globals()['test_x'] = f", true, true},
      {"f = globals()['name']", true, true},
      {"globals()['x']", true, true},
      {"vars()['test_x'] = f\nlocals()['test_y'] = f", true, true},
      {"globals().update(test_x=f)", true, true},
      {"vars(obj)['x'] = f\nobj.update(x=1)", true, false},
      {"builtins.exec('x')", true, false},
      // A top-level block runs on import like the top level itself.
      {"if True:\n    exec('x')", true, true},
      {"for n in range(3):\n    globals()[f'test_{n}'] = f", true, true},
      {"if X:\n    def test_x(): pass", true, true},
      {"try:\n    import a\nexcept ImportError:\n    async def test_x(): pass", true, true},
      {"with ctx:\n    class TestG:\n        pass", true, true},
      {"while x:\n    from project import *", true, true},
      {"if X:\n    def helper(): pass\n    class Helper: pass\n    x = 1", true, false},
      {"def f():\n    exec('x')\n    test_x = 1", true, false},
      // Assigning a name the test-function rule takes makes a test at import.
      {"test_two = make_test(2)", true, true},
      {"helper = test_two = make_test(2)", true, true},
      {"test_two: Callable = make_test(2)", true, true},
      {"test_two: Callable", true, false},
      {"test_two = lambda: None", true, true},
      {"test_two = other_test", true, true},
      // Unpacking binds its names to the value's parts: they may be functions.
      {"test_a, test_b = pair()", true, true},
      {"test_a, (helper, *test_rest) = make(1), [make(2)]", true, true},
      // So does a test class's body: its tests are then methods the reading cannot see.
      {"class TestM:\n    test_x = staticmethod(make())", true, true},
      {"class TestM:\n    test_data = [1]\n    def test_x(self): pass", true, false},
      // Data is never a test, whatever its name.
      {"test_data = [(1, 2), (3, 4)]\ntest_ids = ('a', 'b')\ntest_name = f'x{y}'", true, false},
      {"test_table = {k: v for k, v in rows}\ntest_limit: int = 3", true, false},
      {"x = test_two", true, false},
      {"test_two += 1", true, false},
      {"test_a, test_b = [1], (2, 3)\n[test_c, *test_d] = 1, f'{x}'", true, false},
      {"Test = 1\ntests = []", true, false},
      // A test class with a base may inherit tests its body does not show.
      {"class TestB(TestA):\n    def test_x(self): pass", true, true},
      {"class TestB(base.Cases, metaclass=M): pass", true, true},
      {"class TestB:\n    def test_x(self): pass", true, false},
      // A test class the import may change after, or while, its body runs.
      {"class TestB(metaclass=M): pass", true, true},
      {"@add_tests\nclass TestB:\n    def test_x(self): pass", true, true},
      {"@qor.mark.slow\n@mark.db\nclass TestB:\n    def test_x(self): pass", true, false},
      {"class TestB: pass\nTestB.test_y = f", true, true},
      {"class TestB: pass\ndel TestB.test_y", true, true},
      {"class Helper: pass\nHelper.x = f\nself.test_x = 1", true, false},
      // A test handed to other code, or changed after its definition, may gain cases or methods.
      {"class TestB: pass\nadd_cases(TestB)", true, true},
      {"def test_x(): pass\nhelpers.parametrize_later(fn=test_x)", true, true},
      {"def test_x(): pass\ntest_x.__quorvel_marks__ = marks", true, true},
      {"def test_x(): pass\nprint(test_x.__name__)", true, false},
      // Whatever reaches the module's namespace at the top or from a function it may call.
      {"setattr(sys.modules[__name__], 'test_x', f)", true, true},
      {"setattr(TestB, 'test_x', f)", true, true},
      {"mod = sys.modules[__name__]\nmod.test_x = f", true, true},
      {"def register(f):\n    globals()['test_' + f.__name__] = f", true, true},
      {"def define():\n    global test_x\n    test_x = make()", true, true},
      {"def define():\n    global counter\n    counter = 1", true, false},
      {"x = [test_x := make()]", true, true},
      {"print(exec('x'))", true, true},
      {"names = dir(vars())", true, true},
      // A test's body runs after collection: what it does is no concern of the reading.
      {"def test_x():\n    setattr(obj, 'a', 1)\n    globals()['y'] = 1", true, false},
      {"class TestB(object): pass", true, false},
      {"class TestB(object, Cases): pass", true, true},
      {"class Helper(Base): pass", true, false},
  };
  // Each snippet gets kQuorvel in front and a trailing newline, and is judged against the set its
  // row picks.
  for (const Case& c : cases) {
    EXPECT_EQ(c.dynamic, dynamic(std::string(c.src) + "\n", c.with_stdlib ? &stdlib : &empty)) << c.src;
  }
  // With a null set, a star import is taken as dynamic even from os.
  EXPECT_TRUE(dynamic("from os import *\n", nullptr));  // not filled yet
}

TEST(Prescan, AFileShowingNoTestIsEmptyOnlyWhenNothingInItCanMakeOne) {
  const StdlibNames stdlib{"os", "sys"};
  struct Case {
    const char* src;
    bool empty;
  };
  // Plain data, stdlib imports, helpers decorated only by quorvel's marks, non-test classes
  // without bases and the main guard leave a file empty. Calls, project imports, other decorators
  // and blocks that run on import do not.
  const Case cases[] = {
      {"'A docstring.'\nimport os\nfrom os import path as p", true},
      {"X = 1\nY: int = -2\nZ = {'a': [1, (2, None)]}\n__all__ = ['helper']", true},
      {"@qor.mark.slow\ndef helper(x: int = 1) -> None:\n    exec('anything')\n", true},
      {"class Helper:\n    'Doc.'\n    limit = 3\n    def test_like(self): pass", true},
      {"class Helper(object): pass", true},
      {"if __name__ == '__main__':\n    main()", true},
      {"pass", true},
      // Anything else may make a test.
      {"x = compute()", false},
      {"print('hi')", false},
      {"raise RuntimeError('no')", false},
      {"from helpers import test_made", false},
      {"from helpers import *", false},
      {"from os.path import *", false},
      {"import helpers as TestAlias", false},
      {"@register\ndef helper(): pass", false},
      {"def helper(x=make()): pass", false},
      {"class Helper(Base): pass", false},
      {"class Helper(metaclass=M): pass", false},
      {"class Helper:\n    x = make()", false},
      {"test_data = [1]", false},
      {"if DEBUG:\n    x = 1", false},
      {"if __name__ == '__main__':\n    pass\nelse:\n    x = make()", false},
      {"for n in range(3): pass", false},
      {"try:\n    import x\nexcept ImportError:\n    pass", false},
      // A project module may be missing: the import would report the file broken.
      {"import helpers", false},
      {"from helpers import tool", false},
      {"from . import tool", false},
  };
  for (const Case& c : cases) {
    auto module = parse_source(kQuorvel + c.src + "\n");
    ASSERT_TRUE(module) << c.src;
    // quorvel's own imports from kQuorvel sit in front of every row, and they alone do not stop a
    // file from being empty.
    EXPECT_EQ(c.empty, cannot_make_a_test(module->statements, &stdlib)) << c.src;
  }
}

// Each shape the import runs is on the list or opens the file; one row per shape of the list and
// one per way off it.
TEST(Prescan, TheClosedWorld) {
  // closed is true when open_shape finds nothing, meaning every statement of the module is a shape
  // the reading accepts.
  struct Case {
    const char* src;
    bool closed;
  };
  // A class body's names are not visible at module level or in a nested class. A name loaded
  // before its binding, or only annotated, opens the file. Under `from __future__ import
  // annotations`, an annotation may name a later class. A try whose except rebinds or raises binds
  // the name on every way on, while one that passes does not.
  const Case cases[] = {
      {"'Doc.'\nimport os\nimport os.path as osp\nfrom pathlib import Path\nfrom . import helpers", true},
      {"X = 1\nY: int = -2\nZ = {'a': [1, (2, None)]}\nA, B = 1, 2\n_SENTINEL = object()", true},
      {"from pathlib import Path\nHERE = Path(__file__).parent\nDATA = HERE / 'data'\nTEXT = (HERE / "
       "'x.txt').read_text()",
       true},
      {"import logging\nlog = logging.getLogger(__name__)", true},
      {"import sys\nimport pathlib\nsys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))", true},
      {"import os\nN = int(os.environ.get('N', '2'))\nWIN = os.name == 'nt'", true},
      {"WIN = False\nslow = qor.mark.slow\nqor_mark = [qor.mark.db, qor.mark.skipif(WIN, reason='x')]", true},
      {"CASES = [1, 2]\n@qor.mark.slow\n@qor.mark.parametrize('n', CASES, ids=str)\n"
       "def test_a(n, db: qor.Fixture[int] = None) -> None: pass",
       true},
      {"import sys\n@qor.mark.skipif(sys.platform == 'win32')\ndef test_a(): pass", true},
      {"@qor.fixture(lifetime='module')\ndef db() -> dict[str, int]: pass\n@mark.slow\nclass TestA:\n"
       "    'Doc.'\n    limit = 3\n    @staticmethod\n    def test_a(): pass",
       true},
      {"import functools\nNAME = 1\n@functools.lru_cache(maxsize=None)\ndef helper(x: 'Register[1]' = NAME): pass",
       true},
      {"import enum\nclass Color(enum.Enum):\n    RED = 1\nclass Oops(Exception): pass", true},
      {"import enum\nfrom collections import namedtuple\nclass Color(enum.Enum):\n    RED = enum.auto()\n"
       "Point = namedtuple('Point', 'x y')",
       true},
      {"from typing import TYPE_CHECKING, Optional\nif TYPE_CHECKING:\n    x = make()\n"
       "def f(a: Optional[int] | None): pass",
       true},
      {"try:\n    import numpy\nexcept ImportError:\n    numpy = None", true},
      {"if __name__ == '__main__':\n    main()", true},
      {"from __future__ import annotations\ndef two() -> Register['two']: pass", true},
      {"try:\n    import numpy\nexcept ImportError:\n    raise RuntimeError('needs numpy')", true},
      // Each name loaded is bound by then: earlier in the module or the class body, by Python in
      // every module, or as a builtin; on every way through a `try` that goes on.
      {"try:\n    import numpy\nexcept ImportError:\n    numpy = None\nN = numpy", true},
      {"try:\n    import numpy\nexcept ImportError:\n    raise RuntimeError('needs numpy')\nN = numpy", true},
      {"X = (__file__, __name__, __doc__, __spec__, __package__, __loader__, __builtins__, len, Ellipsis)", true},
      {"class Helper:\n    a = 1\n    b = a\n    def f(self, x=a, y=X): pass\nX = Helper", false},
      {"X = 1\nclass Helper:\n    a = 1\n    def f(self, x=a, y=X) -> 'Later': pass\nY = Helper", true},
      {"from __future__ import annotations\ndef f(x: Later) -> Later: pass\nclass Later: pass", true},
      {"if __name__ == '__main__':\n    pass\nelse:\n    X = 1\nY = X", true},
      {"X = undefined_name", false},
      {"X = Y\nY = 1", false},
      {"def helper(x=later): pass\nlater = 1", false},
      {"def helper(x: Later): pass\nclass Later: pass", false},
      {"def helper() -> Later: pass", false},
      {"import functools\n@functools.cache\n@later\ndef helper(): pass", false},
      {"class Helper(Later): pass", false},
      {"class Helper:\n    a = 1\nX = a", false},
      {"class Helper:\n    a = 1\n    class Inner:\n        b = a", false},
      {"class Helper:\n    x: Later = 1", false},
      {"X: Later", false},
      {"X: int\nY = X", false},
      {"try:\n    import numpy\nexcept ImportError:\n    pass\nN = numpy", false},
      {"try:\n    import numpy\nexcept ImportError as e:\n    pass\nE = e", false},
      {"try:\n    import numpy\nfinally:\n    N = numpy", false},
      {"if __name__ == '__main__':\n    X = 1\nY = X", false},
      {"import os\nX = exit", false},
      {"import sys\nsys.path.insert(0, HERE)", false},
      // The `else` of a main guard runs on import.
      {"if __name__ == '__main__':\n    pass\nelse:\n    test_two = f", false},
      // Off the list.
      {"class TestA:\n    if sys.platform != 'win32':\n        def test_two(self): pass", false},
      {"class TestA:\n    test_two: object = f", false},
      // Code of the file that the standard library calls on import, or that writes through it.
      {"import enum\nclass Color(enum.Enum):\n    RED = 1\n    def __init__(self, v): register()", false},
      {"import enum\nclass Color(enum.Enum):\n    def _generate_next_value_(*a): register()\n    RED = enum.auto()",
       false},
      {"import os\nos.path.os.__class__.__setattr__(os.path.sys.modules.__getitem__(__name__), 'test_x', 1)", false},
      {"import os\nX = os.path.sys.modules.__getitem__(__name__)", false},
      {"import typing\nfrom helpers import Thing\ndef f(x: typing.Optional[Thing]): pass", false},
      {"import enum\nX = sorted(['y = 1'], key=enum.bltns.exec)", false},
      {"import enum\nX = sorted(['y = 1'], **{'key': enum.bltns.exec})", false},
      {"X = sorted(['b', 'a'], key=len)", true},
      {"import typing\nclass Thing: pass\ndef f(x: typing.Optional[Thing] = None) -> list[Thing]: pass", true},
      {"import os\nX = os.path.join(os.path.dirname(__file__), 'data')", true},
      {"import enum\nclass Color(enum.Enum):\n    RED = 1\n    def label(self): return self.name", true},
      {"class TestA:\n    from helpers import test_two", false},
      {"class TestA:\n    def test_one(self): pass\n    del test_one", false},
      {"for test_two in [f]: pass", false},
      {"with ctx(f) as test_two: pass", false},
      {"match f:\n    case test_two: pass", false},
      {"for t in (test_a,):\n    qor.mark.slow(t)", false},
      {"[qor.mark.slow(t) for t in (test_a,)]", false},
      {"list(map(qor.mark.slow, [test_a]))", false},
      {"helpers.mark_all([test_a])", false},
      {"@qor.mark.slow(keep)\ndef test_a(): pass", false},
      {"@qor.mark.covers(Widget)\nclass TestA: pass", false},
      {"qor_mark = qor.mark.slow(keep)", false},
      {"slow = qor.mark.slow\nslow.__init__('db')", false},
      {"object.__setattr__(qor.mark.slow, 'name', 'db')", false},
      {"def two() -> Register['two']: pass", false},
      {"def two(x: Register | None): pass", false},
      {"def helper(x=make()): pass", false},
      {"@register\ndef helper(): pass", false},
      {"import os\nif 'V' not in os.environ:\n    del test_a", false},
      {"try:\n    import extra\nexcept ImportError:\n    del test_a", false},
      {"import os\nlog = os.system('x')\nx = sorted(['x'], key=exec)", false},
      {"class Helper(Base): pass", false},
      {"class TestA(Base): pass", false},
      {"class Helper:\n    x = descriptor", false},
      {"global test_a", false},
      {"test_a = make()", false},
      {"x += 1", false},
      {"__name__ = '__main__'\nif __name__ == '__main__':\n    del test_a", false},
      {"import functools\n@functools.cache\ndef test_a(): pass", false},
      {"import dataclasses\n@dataclasses.dataclass\nclass TestA:\n    def test_a(self): pass", false},
      {"class TestA:\n    @property\n    def test_a(self): pass", false},
      {"from helpers import CASES\n@qor.mark.parametrize('n', CASES)\ndef test_a(n): pass", false},
      {"@qor.mark.parametrize('n', [1, 2], ids=helper)\ndef test_a(n): pass", false},
      {"from helpers import GEN\n@qor.fixture(params=GEN)\ndef db(): pass", false},
      {"import sys\nimport os\nA = str(sys.modules)\nB = repr(os.sys)", false},
      {"raise make_error()", false},
      // A raise every import reaches: the file never imports, which only the import may report.
      {"raise RuntimeError('imported')\ndef test_never(): pass", false},
      {"try:\n    raise RuntimeError('always')\nexcept KeyError:\n    pass", false},
      {"try:\n    pass\nfinally:\n    raise SystemExit", false},
      {"class Oops(Exception): pass\nraise Oops(1)", false},
      {"from helpers import *", false},
      {"from helpers import test_shared", false},
  };
  for (const Case& c : cases) {
    // A `from __future__` import must lead the module.
    std::string src = c.src;
    // For "from __future__ import annotations\n...", find('\n') + 1 is the start of the second
    // line, so kQuorvel goes just after the future import; other sources get it at position 0.
    src.insert(src.starts_with("from __future__") ? src.find('\n') + 1 : 0, kQuorvel);
    auto module = parse_source(src + "\n");
    ASSERT_TRUE(module) << c.src;
    // QuorvelNames is built from the module's own statements, so a rebinding inside the snippet is
    // seen together with kQuorvel's imports.
    QuorvelNames names(module->statements);
    EXPECT_EQ(c.closed, !open_shape(module->statements, names).has_value()) << c.src;
  }
}

TEST(Prescan, CasesInTheTextAreOnlyLiteralData) {
  struct Case {
    const char* src;
    bool in_text;
  };
  // Cases are in the text only when built from literals, range, list, tuple, dict or frozenset
  // over literals, or from module names bound once to such data. A rebound builtin, a project or
  // star import, a change to the list, another call at import, or a name not bound to quorvel
  // leaves the answer to the import.
  const Case cases[] = {
      {"@qor.mark.parametrize('n', [1, -2, (3, 'a'), {'k': None}], ids=['a', 'b', 'c', 'd'])", true},
      {"@qor.parametrize(n=range(3))", true},
      {"@mark.parametrize('n', range(-1, 5, 2))", true},
      {"CASES = [1, 2]\nIDS = ('a', 'b')\n@qor.mark.parametrize('n', CASES, ids=IDS)", true},
      {"A = [1]\nB = [2]\n@qor.mark.parametrize('n', [*A, *B])", true},
      {"@qor.mark.slow\n@qor.mark.skipif(False, reason='off')", true},
      {"qor_mark = [qor.mark.parametrize('n', [1]), qor.mark.slow]", true},
      {"@qor.mark.parametrize('n', list(range(10000)))", true},
      {"@qor.mark.parametrize('n', tuple([1, 2]))\n@qor.mark.parametrize('m', [*range(3)])", true},
      {"@qor.mark.parametrize('d', [dict(a=1), frozenset({1})])", true},
      {"CASES = [1]\n@qor.mark.parametrize('n', list(CASES))", true},
      {"list = sorted\n@qor.mark.parametrize('n', list(range(3)))", false},
      {"@qor.mark.parametrize('n', list(load()))", false},
      {"@qor.mark.parametrize('n', dict(**CONFIG))", false},
      // The import calls something besides quorvel's marks, which may change the cases.
      {"@qor.mark.slow\n@qor.mark.skipif(os.environ.get('X'), reason='env')", false},
      {"CASES = [1]\nhelpers.extend()\n@qor.mark.parametrize('n', CASES)", false},
      {"@qor.mark.parametrize('n', [1])\ndef helper(x=compute()): pass", false},
      {"@register\ndef helper(): pass\n@qor.mark.parametrize('n', [1])", false},
      {"class Helper(Base): pass\n@qor.mark.parametrize('n', [1])", false},
      // Names that are not quorvel's.
      {"from helpers import mark\n@mark.parametrize('n', [1])", false},
      {"import helpers as qor\n@qor.mark.parametrize('n', [1])", false},
      {"qor.mark.parametrize = wrapped\n@qor.mark.parametrize('n', [1])", false},
      // Cases from anywhere else, or a literal the module's code may change.
      {"from helpers import CASES\n@qor.mark.parametrize('n', CASES)", false},
      {"@qor.mark.parametrize('n', load())", false},
      {"@qor.mark.parametrize('n', [1, 2], ids=str)", false},
      {"@qor.mark.parametrize('n', [x for x in (1, 2)])", false},
      {"range = lambda n: [9]\n@qor.mark.parametrize('n', range(3))", false},
      {"from helpers import *\n@qor.mark.parametrize('n', range(3))", false},
      {"CASES = [1]\nCASES.append(load())\n@qor.mark.parametrize('n', CASES)", false},
      {"CASES = [1]\nCASES = CASES + [2]\n@qor.mark.parametrize('n', CASES)", false},
      {"CASES = [1]\ndef grow():\n    CASES.append(2)\n@qor.mark.parametrize('n', CASES)", false},
      {"CASES = [1]\ndef grow():\n    global CASES\n@qor.mark.parametrize('n', CASES)", false},
      {"CASES = [1]\nif X:\n    CASES = [2]\n@qor.mark.parametrize('n', CASES)", false},
      {"@my_parametrize", false},
      {"@functools.wraps(f)", false},
      {"qor_mark = helpers.MARKS", false},
      {"qor_mark = [qor.mark.parametrize('n', load())]", false},
      {"qor_mark = []\nqor_mark += [qor.mark.slow]", false},
  };
  // Each snippet's decorators land on a test_x appended after it, and kQuorvel comes first.
  for (const Case& c : cases) {
    std::string src = kQuorvel + c.src + "\ndef test_x(n): pass\n";
    auto module = parse_source(src);
    ASSERT_TRUE(module) << src;
    EXPECT_EQ(c.in_text, cases_in_text(module->statements)) << src;
  }
  // A test class's decorators and its methods' count as the test's own.
  const Case classes[] = {
      {"@qor.mark.parametrize('n', [1])\nclass TestA:\n    @staticmethod\n    def test_x(n): pass\n", true},
      {"@qor.mark.parametrize('n', load())\nclass TestA:\n    def test_x(self, n): pass\n", false},
      {"class TestA:\n    @wrapped\n    def test_x(self): pass\n", false},
  };
  // Class snippets are already complete and get only kQuorvel in front.
  for (const Case& c : classes) {
    auto module = parse_source(kQuorvel + c.src);
    ASSERT_TRUE(module) << c.src;
    EXPECT_EQ(c.in_text, cases_in_text(module->statements)) << c.src;
  }
}

TEST(Prescan, DynamismTellsWhatTheReadingMisses) {
  struct Case {
    const char* src;
    Dynamism expected;
  };
  // Inherits is expected only when the one based class shows a test of its own and nothing else
  // hides tests. A based class with no visible test, an import-time assignment, or a class under a
  // guard gives Hidden.
  const Case cases[] = {
      {"class TestB:\n    def test_x(self): pass", Dynamism::None},
      // Its own tests are seen; only what it inherits is not.
      {"class TestB(Base):\n    def test_x(self): pass", Dynamism::Inherits},
      {"class TestB(Base):\n    def helper(self): pass", Dynamism::Hidden},
      {"class TestB(Base):\n    def test_x(self): pass\ntest_y = make()", Dynamism::Hidden},
      {"class TestA(Base):\n    def test_x(self): pass\nclass TestB(Base): pass", Dynamism::Hidden},
      {"if X:\n    class TestB(Base):\n        def test_x(self): pass", Dynamism::Hidden},
  };
  // Each source is parsed with a trailing newline and judged against the os/sys standard set.
  for (const Case& c : cases) EXPECT_EQ(c.expected, dynamism(std::string(c.src) + "\n")) << c.src;
}

TEST(Prescan, MarksAsTheFileProvesThem) {
  struct Case {
    const char* source;
    std::optional<std::vector<std::string>> marks;  // none: only the import tells
  };
  const std::string q = "import quorvel as qor\n";
  // nullopt leaves the marks to the import, and a list means the text proves exactly those names.
  // Class marks come before method marks and decorators go from top to bottom. A mark already
  // given by qor_mark is not repeated, and parametrize is not listed as a mark.
  const Case cases[] = {
      {"qor_mark = qor.mark.slow\ndef test_x(): pass", {{"slow"}}},
      {"qor_mark = [qor.mark.slow, qor.mark.db(reason='x')]\ndef test_x(): pass", {{"slow", "db"}}},
      {"qor_mark = [qor.mark.slow, plain]\ndef test_x(): pass", std::nullopt},
      {"qor_mark = (qor.mark.a, qor.mark.parametrize('n', [1]))\ndef test_x(n): pass", {{"a"}}},
      {"qor_mark: list = [qor.mark.slow]\ndef test_x(): pass", std::nullopt},
      {"qor_mark = qor.mark.a\nqor_mark = [qor.mark.a]\ndef test_x(): pass", std::nullopt},
      {"@qor.mark.slow\nclass TestK:\n    @qor.mark.db\n    def test_x(self): pass", {{"slow", "db"}}},
      {"slow = qor.mark.slow\n@slow\ndef test_x(): pass", {{"slow"}}},
      {"from quorvel import mark as m\n@m.slow\ndef test_x(): pass", {{"slow"}}},
      {"qor_mark = qor.mark.a\n@qor.mark.b\n@qor.mark.a\ndef test_x(): pass", {{"a", "b"}}},
      {"@qor.mark.slow(reason='x')\n@qor.mark.timeout(5)\ndef test_x(): pass", {{"slow", "timeout"}}},
      {"import quorvel\n@quorvel.mark.slow\ndef test_x(): pass", {{"slow"}}},
      {"@qor.mark.zz\ndef helper(): pass\n@qor.mark.parametrize('x', [1])\ndef test_x(x): pass", {{}}},
      {"@qor.mark.slow.extra\ndef test_x(): pass", std::nullopt},
      {"@qor.mark.slow()()\ndef test_x(): pass", std::nullopt},
      {"@other.mark.slow\ndef test_x(): pass", std::nullopt},
      {"@qor.mark._private\ndef test_x(): pass", std::nullopt},
      // A base class may give marks; a decorator of the project may add some.
      {"class TestK(Base):\n    def test_x(self): pass", std::nullopt},
      {"@helper\ndef test_x(): pass", std::nullopt},
      // Names that are not quorvel's, or stop being it.
      {"import qor as other\nqor = other\n@qor.mark.slow\ndef test_x(): pass", std::nullopt},
      {"@mark.slow\ndef test_x(): pass", std::nullopt},
      {"slow = qor.mark.slow\nslow = qor.mark.db\n@slow\ndef test_x(): pass", std::nullopt},
      {"qor.mark.slow = 1\n@qor.mark.slow\ndef test_x(): pass", std::nullopt},
      {"def f():\n    global qor\n@qor.mark.slow\ndef test_x(): pass", std::nullopt},
  };
  // Each row must yield exactly one item before its marks are compared; a helper def in a row is
  // not an item.
  for (const Case& c : cases) {
    PrescanPayload p = scan(q + c.source + "\n");
    ASSERT_EQ(1u, p.items.size()) << c.source;
    EXPECT_EQ(c.marks, p.items[0].marks) << c.source;
  }
}

TEST(Prescan, ANameIsProvenOnlyWithoutCases) {
  const std::string q = "import quorvel as qor\n";
  // The id is proven to be the plain name only when nothing may add cases: parametrize on the
  // function, on its class or in qor_mark, or any decorator of the project, leaves it unproven.
  const std::pair<const char*, bool> cases[] = {
      {"def test_x(): pass", true},
      {"@qor.mark.slow\ndef test_x(): pass", true},
      {"@qor.mark.parametrize('n', [1, 3])\ndef test_x(n): pass", false},
      {"@qor.parametrize(n=[1, 3])\ndef test_x(n): pass", false},
      {"@qor.mark.parametrize('n', [1])\nclass TestK:\n    def test_x(self, n): pass", false},
      {"qor_mark = [qor.mark.parametrize('n', [1])]\ndef test_x(n): pass", false},
      {"qor_mark = qor.mark.parametrize('n', [1])\ndef test_x(n): pass", false},
      {"@helper\ndef test_x(): pass", false},  // a decorator of the project may parametrise
  };
  for (const auto& [source, known] : cases) {
    PrescanPayload p = scan(q + source + "\n");
    ASSERT_EQ(1u, p.items.size()) << source;
    // Comparing with true counts only a proven yes.
    EXPECT_EQ(known, p.items[0].id_is_name == true) << source;
  }
}

TEST(Prescan, AFixtureNamedLikeATestIsNoTest) {
  // The tests the reading lists, and whether it proves them: a def whose outermost decorator is
  // quorvel's fixture is a fixture; any other shape leaves the answer to the import.
  const std::string q = "import quorvel as qor\nfrom quorvel import fixture\n";
  const std::tuple<const char*, std::vector<std::string>, bool> cases[] = {
      {"@qor.fixture\ndef test_user(): yield 1\ndef test_a(): pass", {"test_a"}, true},
      {"@qor.fixture(lifetime='module')\ndef test_db(): return 1\ndef test_a(): pass", {"test_a"}, true},
      {"@fixture\ndef test_db(): return 1\ndef test_a(): pass", {"test_a"}, true},
      {"class TestK:\n    @qor.fixture\n    def test_db(self): return 1\n    def test_a(self): pass", {"test_a"}, true},
      // Called with the function: what it returns only the import tells.
      {"@qor.fixture(make)\ndef test_db(): return 1", {"test_db"}, false},
      // A mark over the fixture, or a decorator of the project under it: not proven either way.
      {"@qor.mark.slow\n@qor.fixture\ndef test_db(): return 1", {"test_db"}, false},
      // Another module's `fixture` is not quorvel's.
      {"from helpers import fixture as f\n@f\ndef test_db(): return 1", {"test_db"}, false},
  };
  // Proven means the reading hides no test, lists one item and knows its marks.
  for (const auto& [source, names, proven] : cases) {
    PrescanPayload p = scan(q + source + "\n");
    std::vector<std::string> found;
    for (const PrescanItem& item : p.items) found.push_back(item.name);
    EXPECT_EQ(names, found) << source;
    EXPECT_EQ(proven, !p.hides_tests && p.items.size() == 1 && p.items[0].marks.has_value()) << source;
  }
}

TEST(Prescan, AFixtureHeldByAMethodHolderIsNoTest) {
  // A `staticmethod` or `classmethod` over the fixture, or under it, still declares a fixture:
  // the class's only test is test_a, and the file proves it.
  const std::string q = "import quorvel as qor\nclass TestK:\n";
  const std::tuple<const char*, std::vector<std::string>, bool> cases[] = {
      {"    @staticmethod\n    @qor.fixture\n    def test_db(): return 1\n", {"test_a"}, true},
      {"    @classmethod\n    @qor.fixture(lifetime='module')\n    def test_db(cls): return 1\n", {"test_a"}, true},
      {"    @qor.fixture\n    @staticmethod\n    def test_db(): return 1\n", {"test_a"}, true},
      {"    @qor.fixture\n    @classmethod\n    def test_db(cls): return 1\n", {"test_a"}, true},
      // A plain static method is a test; a mark between the holder and the fixture leaves the
      // answer to the import, as it does without the holder.
      {"    @staticmethod\n    def test_db(): return 1\n", {"test_db", "test_a"}, false},
      {"    @staticmethod\n    @qor.mark.slow\n    @qor.fixture\n    def test_db(): return 1\n",
       {"test_db", "test_a"},
       false},
      // A class body that binds `staticmethod` again holds no builtin there.
      {"    staticmethod = lambda f: f\n    @staticmethod\n    @qor.fixture\n    def test_db(): return 1\n",
       {"test_db", "test_a"},
       false},
  };
  for (const auto& [source, names, proven] : cases) {
    // Each holder snippet sits in TestK's body, and test_a is appended as its last method.
    PrescanPayload p = scan(q + source + "    def test_a(self): pass\n");
    std::vector<std::string> found;
    for (const PrescanItem& item : p.items) found.push_back(item.name);
    EXPECT_EQ(names, found) << source;
    EXPECT_EQ(proven, !p.hides_tests && p.items.size() == 1 && p.items[0].marks.has_value()) << source;
  }
}

TEST(Prescan, AStaticOrClassMethodOutsideAClassIsNoTest) {
  // The module holds the holder, not a function: the file's only test is test_a, and the file
  // proves it. A decorator above the holder that is not a mark may give back a function.
  const std::string q = "import quorvel as qor\nimport contextlib\n\n";
  const std::tuple<const char*, std::vector<std::string>, bool> cases[] = {
      {"@staticmethod\ndef test_s(): pass\n", {"test_a"}, true},
      {"@qor.mark.slow\n@classmethod\ndef test_c(cls): pass\n", {"test_a"}, true},
      {"@staticmethod\n@qor.mark.parametrize('n', [1])\ndef test_p(n): pass\n", {"test_a"}, true},
      {"@contextlib.contextmanager\n@staticmethod\ndef test_w(): yield\n", {"test_w", "test_a"}, false},
      // A module that binds `staticmethod` again holds no builtin there.
      {"staticmethod = lambda f: f\n@staticmethod\ndef test_s(): pass\n", {"test_s", "test_a"}, false},
  };
  for (const auto& [source, names, proven] : cases) {
    PrescanPayload p = scan(q + source + "def test_a(): pass\n");
    std::vector<std::string> found;
    for (const PrescanItem& item : p.items) found.push_back(item.name);
    EXPECT_EQ(names, found) << source;
    // Here tests_proven is read directly, rather than built from hides_tests and the item's marks.
    EXPECT_EQ(proven, p.tests_proven) << source;
  }
  // A file of such defs alone lists none.
  EXPECT_TRUE(scan("@staticmethod\ndef test_s(): pass\n").items.empty());
}

TEST(Prescan, ItemDetails) {
  PrescanPayload p =
      scan("import quorvel as qor\nfrom quorvel import mark\n"
           "@qor.mark.timeout(5)\n"
           "@qor.mark.skip\n"
           "@qor.mark.xfail(reason=why)\n"
           "@qor.mark.parametrize('a', [1], x=1, y=2)\n"
           "@mark.parametrize(z=3, **more)\n"
           "@qor.mark.flaky(*args)\n"
           "def test_one(a: Fixture[int], b: qor.Fixture[str], c: Other[int], d, /) -> None: pass\n"
           "class TestK:\n"
           "    async def test_two(self, p: Fixture[int], /, q: quorvel.Fixture[int], *, r: Fixture[x]): pass\n");
  ASSERT_EQ(2u, p.items.size());
  const PrescanItem& one = p.items[0];
  EXPECT_EQ("test_one", one.name);
  EXPECT_FALSE(one.class_name);
  EXPECT_EQ(9u, one.line);
  EXPECT_EQ(std::nullopt, one.marks);
  EXPECT_EQ((std::vector<std::string>{}), one.fixture_params);  // positional-only: not looked at
  const PrescanItem& two = p.items[1];
  EXPECT_EQ("TestK", two.class_name.value_or(""));
  // `**more`, `*args` and `Other[int]` are off the closed list: no fact of the file is proven.
  EXPECT_EQ(std::nullopt, two.is_async);
  EXPECT_EQ(11u, two.line);
  // p is positional-only and left out; q, annotated through quorvel.Fixture, and r, keyword-only
  // with Fixture[x], are both listed.
  EXPECT_EQ((std::vector<std::string>{"q", "r"}), two.fixture_params);

  PrescanPayload plain = scan("def test_a(a: Fixture[int], b: qor.Fixture[str], c: Other[int], d): pass\n");
  // Without positional-only markers, a and b are listed; c with Other[int] and the unannotated d
  // are not.
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), plain.items[0].fixture_params);
}

TEST(Prescan, LiteralArguments) {
  struct Case {
    const char* args;
    bool dynamic;
  };
  const Case cases[] = {
      {"(5)", false},
      {"('a', b'b', None, True, ...)", false},
      {"([1, (2, {3})], {'k': [4]})", false},
      {"(-1)", false},  // a signed number is data
      {"(x)", true},
      {"(f'{x}')", true},
      {"(reason=os.name)", true},
      {"(**{'a': 1})", true},  // unpacked: off the closed list
      {"({**a})", true},
      {"(*[1])", true},
      {"(f())", true},
  };
  // A mark proven by the text has only literal arguments; any other leaves the test's marks to
  // the import.
  for (const Case& c : cases) {
    PrescanPayload p = scan(std::string("import quorvel as qor\n@qor.mark.m") + c.args + "\ndef test_x(): pass\n");
    ASSERT_EQ(1u, p.items.size()) << c.args;
    // A literal row expects the mark m proven, and a dynamic row expects the marks left to the
    // import.
    const auto proven = c.dynamic ? std::nullopt : std::optional<std::vector<std::string>>({"m"});
    EXPECT_EQ(proven, p.items[0].marks) << c.args;
  }
}

TEST(Prescan, BodyWeight) {
  struct Case {
    const char* src;
    double weight;
  };
  // Each counted statement adds 0.1 and every test adds 2; the two fixture parameters add 6. A
  // time.sleep or awaited asyncio.sleep statement with a non-negative number adds that number
  // times 1000, and any other argument, or none, adds 50. Async adds 10, and a module-level import
  // of requests or django.test adds 20, matched case-sensitively. A bare sleep or an assigned
  // result adds nothing.
  const Case cases[] = {
      // 5 statements, 2 fixture parameters: 0.5 + 6 + 2
      {"def test_a(x: Fixture[int], y: Fixture[int]):\n    a = 1\n    b = 2\n    c = 3\n    d = 4\n    e = 5\n", 8.5},
      {"def test_a(x: Fixture[int], y: Fixture[int]):\n    a = 1\n    b = 2\n    c = 3\n    d = 4\n    e = 5\n"
       "    time.sleep(1.5)\n",
       1508.6},
      {"async def test_a():\n    await asyncio.sleep(0.25)\n", 0.1 + 250 + 2 + 10},
      {"def test_a():\n    asyncio.sleep(n)\n", 0.1 + 50 + 2},
      {"def test_a():\n    time.sleep(-1)\n", 0.1 + 50 + 2},
      {"def test_a():\n    time.sleep(2)\n", 0.1 + 2000 + 2},
      {"def test_a():\n    time.sleep()\n", 0.1 + 50 + 2},
      {"def test_a():\n    time.sleep('1')\n", 0.1 + 50 + 2},
      {"def test_a():\n    sleep(5)\n", 0.1 + 2},
      {"def test_a():\n    x = time.sleep(5)\n", 0.1 + 2},
      {"def test_a():\n    def helper():\n        time.sleep(5)\n        a = 1\n    return helper\n", 0.1 + 2},
      {"def test_a():\n    class K:\n        x = 1\n        def m(self):\n            time.sleep(9)\n", 0.2 + 2},
      {"def test_a():\n    if x:\n        time.sleep(1)\n    else:\n        pass\n", 0.3 + 1000 + 2},
      {"import requests\ndef test_a():\n    pass\n", 20 + 0.1 + 2},
      {"from django.test import x\ndef test_a():\n    pass\n", 20 + 0.1 + 2},
      {"def test_a():\n    import requests\n", 0.1 + 2},
      {"import Requests\ndef test_a():\n    pass\n", 0.1 + 2},
  };
  for (const Case& c : cases) {
    PrescanPayload p = scan(c.src);
    ASSERT_EQ(1u, p.items.size()) << c.src;
    // EXPECT_DOUBLE_EQ allows for the rounding in sums such as 0.1 + 250 + 2 + 10.
    EXPECT_DOUBLE_EQ(c.weight, p.items[0].body_weight) << c.src;
  }
}

TEST(Prescan, DefinesFixtures) {
  struct Case {
    const char* src;
    bool defines;
    bool imported_anyway = false;
  };
  // Only quorvel's `fixture`, bare or called, at the top level; a `fixture` of another module
  // makes the file one only its import tells about, which no run serves either way.
  const Case cases[] = {
      {"from quorvel import fixture\n@fixture(lifetime='x')\ndef f(): pass\n", true},
      {"import quorvel as qor\n@qor.fixture()\ndef f(): pass\n", true},
      {"import quorvel as qor\n@qor.fixture\ndef f(): pass\n", true},
      {"import quorvel as qor\n@qor.mark.slow\n@qor.fixture\ndef f(): pass\n", true},
      {"import quorvel as qor\nclass C:\n    @qor.fixture()\n    def f(self): pass\n", false},
      {"import quorvel as qor\n@qor.mark.slow\ndef f(): pass\n", false},
      {"from helpers import fixture\n@fixture()\ndef f(): pass\n", false, true},
      {"import any\n@any.thing.fixture()\ndef f(): pass\n", false, true},
  };
  // test_a is appended so every file has a test; the fixture flag is checked, and dynamism too for
  // fixtures not from quorvel.
  for (const Case& c : cases) {
    PrescanPayload p = scan(std::string(c.src) + "def test_a(): pass\n");
    EXPECT_EQ(c.defines, p.defines_fixtures) << c.src;
    if (c.imported_anyway) {
      EXPECT_TRUE(p.is_dynamic) << c.src;
    }
  }
}

TEST(FixturePrescan, Declarations) {
  auto declared = prescan_fixture_module(temp_file("fx1.py", "import quorvel as qor\nfrom quorvel import fixture\n"
                                                             "@fixture(lifetime='package')\n"
                                                             "def db(): pass\n"
                                                             "@other\n"
                                                             "@qor.fixture(lifetime='module')\n"
                                                             "async def client(): pass\n"
                                                             "@qor.fixture('x', lifetime='package')\n"
                                                             "@fixture(lifetime='task')\n"
                                                             "def mixed(): pass\n"
                                                             "@fixture(lifetime=name)\n"
                                                             "def twice(): pass\n"
                                                             "@other.fixture(lifetime='package')\n"
                                                             "def foreign(): pass\n"
                                                             "@fixture(lifetime=f'package')\n"
                                                             "def fstring(): pass\n"),
                                         Trust::Proving);
  ASSERT_TRUE(std::holds_alternative<Declared>(declared));
  const auto& d = std::get<Declared>(declared).payload.declarations;
  // Three of the seven defs count: db, client and mixed. twice has a lifetime that is a name,
  // foreign uses another object's fixture and fstring uses an f-string; client still counts under
  // the unrelated decorator above it.
  ASSERT_EQ(3u, d.size());
  EXPECT_EQ("db", d[0].name);
  EXPECT_EQ("package", d[0].lifetime);
  EXPECT_EQ(4u, d[0].line);
  EXPECT_FALSE(d[0].is_async);
  EXPECT_EQ("client", d[1].name);
  EXPECT_EQ("module", d[1].lifetime);
  EXPECT_EQ(7u, d[1].line);
  EXPECT_TRUE(d[1].is_async);
  EXPECT_EQ("mixed", d[2].name);
  // mixed has two fixture decorators and takes the lifetime of the inner one, nearest the def.
  EXPECT_EQ("task", d[2].lifetime);
}

TEST(FixturePrescan, NoDeclarationsAndFailures) {
  struct Case {
    const char* src;
    bool has_decorated_defs;
  };
  // A bare or argument-free fixture decorator at the top level, a shape off the closed list, or a
  // fixture def inside a try or the main guard's else sets has_decorated_defs. A fixture on a
  // class's method, an undecorated def or an empty file does not.
  const Case cases[] = {
      {"from quorvel import fixture\n@fixture\ndef a(): pass\n@fixture()\ndef b(): pass\n", true},
      {"from quorvel import fixture\ndef a(): pass\nclass C:\n    @fixture(lifetime='package')\n    def m(self): "
       "pass\n",
       false},
      {"", false},
      // A shape off the closed list may declare fixtures without a decorator.
      {"import quorvel as qor\ndef make(): pass\ndb = qor.fixture(make)\n", true},
      {"import quorvel as qor\nfor name in ('a', 'b'):\n    globals()[name] = qor.fixture(lambda: name)\n", true},
      // A declaration inside a block the import runs: whether it is made only the import tells.
      {"import quorvel as qor\ntry:\n    import sqlite3\nexcept ImportError:\n    pass\nelse:\n"
       "    @qor.fixture()\n    def conn(): pass\n",
       true},
      {"import quorvel as qor\ntry:\n    @qor.fixture()\n    def conn(): pass\nexcept ImportError:\n    pass\n", true},
      {"import quorvel as qor\nif __name__ == '__main__':\n    pass\nelse:\n    @qor.fixture()\n    def conn(): pass\n",
       true},
      // Nothing decorated in the blocks: nothing to import it for.
      {"try:\n    import sqlite3\nexcept ImportError:\n    sqlite3 = None\n", false},
  };
  for (const Case& c : cases) {
    auto r = prescan_fixture_module(temp_file("fx2.py", c.src), Trust::Proving);
    ASSERT_TRUE(std::holds_alternative<NoDeclarations>(r)) << c.src;
    EXPECT_EQ(c.has_decorated_defs, std::get<NoDeclarations>(r).has_decorated_defs) << c.src;
  }
  // Bad syntax and a missing file are both Unparseable, not an empty result.
  EXPECT_TRUE(
      std::holds_alternative<Unparseable>(prescan_fixture_module(temp_file("fx3.py", "def (:\n"), Trust::Proving)));
  EXPECT_TRUE(std::holds_alternative<Unparseable>(
      prescan_fixture_module(::testing::TempDir() + "prescan_none.py", Trust::Proving)));
}

TEST(Prescan, AHelperWhoseTextWritesIntoQuorvelsNames) {
  struct Case {
    const char* src;
    bool writes;
  };
  const Case cases[] = {
      {"import quorvel\nif env:\n    quorvel.mark.parametrize = mine\n", true},
      {"from quorvel import mark as m\nm.slow = m.skip\n", true},
      {"import quorvel as q\ndef install():\n    del q.mark.slow\ninstall()\n", true},
      {"import quorvel\nsetattr(quorvel.mark, 'slow', x)\n", true},
      {"import sys\nsys.modules['quorvel'].mark.slow = x\n", true},
      {"import importlib\nm = importlib.import_module('quorvel.mark')\n", true},
      // Helpers as users write them: the name bound twice, or in a function or a block, a write
      // through the namespace's dictionary, a submodule's import, a star import.
      {"try:\n    import quorvel\nexcept ImportError:\n    quorvel = None\nquorvel.mark.slow = x\n", true},
      {"def install():\n    import quorvel\n    quorvel.mark.slow = quorvel.mark.skip\n", true},
      {"import quorvel\nif env:\n    m = quorvel.mark\n    m.slow = m.skip\n", true},
      {"from os.path import *\nimport quorvel\nquorvel.mark.slow = x\n", true},
      {"import quorvel.plugin\nquorvel.mark.slow = x\n", true},
      {"import quorvel\nquorvel.mark.__dict__['slow'] = x\n", true},
      {"import quorvel\nquorvel.mark.__setattr__('slow', x)\n", true},
      {"from quorvel import mark\nns = mark\ndef f():\n    ns.slow = x\n", true},
      {"import quorvel as q\nimport mock\nmock.patch.object(target=q.mark, attribute='slow', new=x)\n", true},
      {"from quorvel import *\nmark.slow = x\n", true},
      {"import quorvel\nm, p = quorvel.mark, quorvel.mark.parametrize\nm.slow = x\n", true},
      {"import quorvel\ndef install(mark=quorvel.mark):\n    mark.slow = mark.skip\n", true},
      {"import quorvel\ninstall = lambda *, m=quorvel.mark: setattr(m, 'slow', x)\n", true},
      // Reading quorvel's names, or naming quorvel in prose, leaves them as they are.
      {"import quorvel as qor\n@qor.fixture\ndef db():\n    return 1\nslow = qor.mark.slow\n", false},
      {"\"\"\"Helpers for the quorvel suite.\"\"\"\nimport os\nx = os.environ.get('quorvel run')\n", false},
      {"import json\nclass Box:\n    def set(self, v):\n        self.v = v\n", false},
      {"import quorvel as qor\ndef cases(values):\n    return [qor.param(v, marks=qor.mark.slow) for v in values]\n",
       false},
      {"import quorvel\ntry:\n    import quorvel\nexcept ImportError:\n    pass\nSLOW = quorvel.mark.slow\n", false},
      {"def (:\n  quorvel\n", true},
  };
  // Every case is written to the same temp file. Text that cannot be parsed counts as writing,
  // while a file that does not exist counts as not writing.
  for (const Case& c : cases)
    EXPECT_EQ(c.writes, text_writes_into_quorvel_names(temp_file("helper.py", c.src))) << c.src;
  EXPECT_FALSE(text_writes_into_quorvel_names(::testing::TempDir() + "prescan_absent_helper.py"));
}

TEST(Prescan, AModuleWhoseTextWritesIntoTheEnvironment) {
  struct Case {
    const char* src;
    bool writes;
  };
  const Case cases[] = {
      {"import os\nos.environ['CASES'] = '1,3'\n", true},
      {"from os import environ\nenviron['CASES'] += ',3'\n", true},
      {"import os\ndel os.environ['CASES']\n", true},
      {"import os\nos.environb[b'CASES'] = b'1'\n", true},
      {"import os\nos.environ.setdefault('CASES', '1')\n", true},
      {"import os\nos.environ.update(CASES='1')\n", true},
      {"import os\nos.environ.pop('CASES', None)\n", true},
      {"import os\nos.environ |= {'CASES': '1'}\n", true},
      {"import os\nos.putenv('CASES', '1')\n", true},
      {"from os import unsetenv\nunsetenv('CASES')\n", true},
      // Through another name, or handed to code that may write: whatever it is called then.
      {"from os import environ as env\nenv['CASES'] = '1'\n", true},
      {"import os\nE = os.environ\nE['CASES'] = '1'\n", true},
      {"import os\nconfigure(os.environ)\n", true},
      {"import os\ngetattr(os, 'environ')['CASES'] = '1'\n", true},
      {"import ctypes\nctypes.CDLL(None).setenv(b'CASES', b'1', 1)\n", true},
      {"import os\nos.environ.__setitem__('CASES', '1')\n", true},
      // Named by a dotted path in a string.
      {"from unittest import mock\nmock.patch.dict('os.environ', {'CASES': '1'}).start()\n", true},
      {"from unittest import mock\nmock.patch('os.environ', {'CASES': '1'}).start()\n", true},
      // In a function, which the import may call.
      {"import os\ndef setup():\n    os.environ['CASES'] = '1'\nsetup()\n", true},
      // Reading it, or naming it in prose, sets nothing.
      {"import os\nCASES = os.environ.get('CASES', '')\nIN = 'CASES' in os.environ\n", false},
      {"import os\nALL = dict(os.environ)\nB = os.environb[b'X']\n", false},
      {"import os\nNAMES = [k for k in os.environ if k.startswith('APP_')]\nfor k in os.environ:\n    pass\n"
       "ENV = {**os.environ, 'X': '1'}\nN = len(os.environ.keys())\nOUT = 'X' not in os.environ\n",
       false},
      {"from os import environ\nV = environ['X'] + environ.get('Y', '')\n", false},
      {"\"\"\"Reads environ; see putenv.\"\"\"\nx = 1\n", false},
      {"def (:\n  environ\n", true},
  };
  // As with quorvel's names: unparseable text counts as writing, and an absent file, checked next,
  // does not.
  for (const Case& c : cases) EXPECT_EQ(c.writes, text_writes_into_environment(temp_file("setter.py", c.src))) << c.src;
  EXPECT_FALSE(text_writes_into_environment(::testing::TempDir() + "prescan_absent_setter.py"));
}

TEST(StdlibNames, FilledOnceFromTheInterpreter) {
  // The interpreter is started only if it is not already running; the 0 skips installing Python's
  // signal handlers.
  if (!Py_IsInitialized()) Py_InitializeEx(0);
  // The set is read from the running interpreter: os and asyncio are in it, and requests is not.
  const StdlibNames& names = quorvel::bridge::init_stdlib_names();
  EXPECT_TRUE(names.count("os"));
  EXPECT_TRUE(names.count("asyncio"));
  EXPECT_FALSE(names.count("requests"));
  // The filled set is the one stdlib_names() hands out, and the one that a second init call
  // returns.
  EXPECT_EQ(&names, stdlib_names());
  EXPECT_EQ(&names, &quorvel::bridge::init_stdlib_names());
  EXPECT_EQ(&names, &fill_stdlib_names(StdlibNames{}));  // a later fill changes nothing
}
