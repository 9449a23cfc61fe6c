// The bridge against small Python stand-ins of the Python half, in an embedded interpreter.

#include <signal.h>

#include <gtest/gtest.h>

#include <pybind11/embed.h>

#include "bridge/collect.h"
#include "bridge/execute.h"
#include "bridge/session.h"
#include "bridge/session_object.h"
#include "bridge/signals.h"
#include "embedded_python.h"

namespace py = pybind11;
using namespace quorvel;
using namespace quorvel::bridge;

namespace {

constexpr const char* kLoader = R"(
class Violation:
    def __init__(self, node_id, kind, detail):
        self.node_id, self.kind, self.detail = node_id, kind, detail

class Diag:
    def __init__(self, file):
        self.severity, self.context, self.message, self.file, self.lineno = "warning", "ctx", "m", file, 3

class Session:
    _plugin_registry = None
    def __init__(self):
        self.diagnostics = []
    def shared_fixture_names(self):
        raise RuntimeError("boom")
    def registered_fixture_names(self):
        raise RuntimeError("boom")
    def validate_fixture_names(self, items):
        self.seen = items
        return [(items[0]["node_id"] + "[x]", "clinet")]

RESULT = None
def create_session(paths, rootdir):
    return RESULT(paths, rootdir)
)";

}  // namespace

class BridgeTest : public ::testing::Test {
 protected:
  // Every test starts with the interpreter running and the loader module installed again before
  // set_result changes RESULT.
  void SetUp() override {
    quorvel::testing::ensure_python();
    quorvel::testing::install_module("quorvel._bridge.conftest_loader", kLoader);
  }
  // The lambda source is evaluated in the loader's own namespace, so the names Session and
  // Violation resolve there.
  void set_result(const std::string& lambda) {
    py::module_ m = py::module_::import("quorvel._bridge.conftest_loader");
    m.attr("RESULT") = py::eval(lambda, m.attr("__dict__"));
  }
};

TEST_F(BridgeTest, CreateSessionShape) {
  struct Case {
    const char* result;
    bool ok;
    std::size_t violations;
  };
  // create accepts only a tuple of three: a session, a sequence of violations, and a third element
  // that is not inspected. A list, a tuple of two, or a string in place of the violations fails,
  // while an empty tuple of violations is accepted.
  Case cases[] = {
      {"lambda p, r: (Session(), [], None)", true, 0},
      {"lambda p, r: (Session(), (), 'anything')", true, 0},
      {"lambda p, r: (Session(), [Violation('a::b', 'bare_assert', '2')], 1)", true, 1},
      {"lambda p, r: [Session(), [], None]", false, 0},
      {"lambda p, r: (Session(), [])", false, 0},
      {"lambda p, r: (Session(), 'text', None)", false, 0},
  };
  for (auto& c : cases) {
    set_result(c.result);
    auto r = FixtureSession::create({"conftest.py"}, "/root");
    EXPECT_EQ(c.ok, r.ok()) << c.result;
    if (r.ok()) {
      EXPECT_EQ(c.violations, r->second.size());
    }
  }
}

TEST_F(BridgeTest, ViolationKindsAreExact) {
  // Kind strings match exactly: only 'bare_assert' maps to BareAssert, and any other spelling
  // falls back to Other instead of failing. A kind that is not a string fails the whole create
  // with a TypeError naming the field.
  set_result("lambda p, r: (Session(), [Violation('n', 'bare_assert', ''), Violation('n', 'Bare_assert', ''), "
             "Violation('n', 'bare-assert', '')], None)");
  auto r = FixtureSession::create({}, "/");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ViolationKind::BareAssert, r->second[0].kind);
  EXPECT_EQ(ViolationKind::Other, r->second[1].kind);
  EXPECT_EQ(ViolationKind::Other, r->second[2].kind);

  set_result("lambda p, r: (Session(), [Violation('n', 3, '')], None)");
  auto bad = FixtureSession::create({}, "/");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ("TypeError: failed to extract field RawViolation.kind", bad.error().display());
}

TEST_F(BridgeTest, FailurePolicies) {
  set_result("lambda p, r: (Session(), [], None)");
  auto r = FixtureSession::create({}, "/");
  ASSERT_TRUE(r.ok());
  auto& session = r->first;
  EXPECT_TRUE(session.shared_fixture_names().empty());
  auto names = registered_fixture_names(session);
  ASSERT_FALSE(names.ok());
  EXPECT_EQ("RuntimeError: boom", names.error().to_string());

  auto item = std::make_shared<types::TestItem>();
  item->node_id = types::NodeId("t.py::test_a");
  item->fixture_deps = {{"clinet", ""}, {"db", "Db"}};
  item->fixref_deps = {{"pool", "db"}};
  auto plain = std::make_shared<types::TestItem>();  // asks for no fixture: not checked at all
  plain->node_id = types::NodeId("t.py::test_b");
  auto unknown = validate_fixture_names(session, {plain, item});
  ASSERT_TRUE(unknown.ok());
  ASSERT_EQ(1u, unknown->size());
  EXPECT_EQ("t.py::test_a[x]", (*unknown)[0].first.view());
  EXPECT_EQ("clinet", (*unknown)[0].second);
  // One dictionary per test that asks for a fixture, its keys in this order.
  py::object seen = py::handle(session.object()).attr("seen");
  EXPECT_EQ("[{'node_id': 't.py::test_a', 'fixture_names': ['clinet', 'db'], 'fixref_names': ['pool'], "
            "'fixture_deps': [('clinet', ''), ('db', 'Db')]}]",
            py::repr(seen).cast<std::string>());
}

TEST_F(BridgeTest, DrainKeepsEntriesOnFailure) {
  set_result("lambda p, r: (Session(), [], None)");
  auto r = FixtureSession::create({}, "/");
  ASSERT_TRUE(r.ok());
  auto& session = r->first;
  EXPECT_TRUE(drain_session_diagnostics(session).empty());
  py::module_ loader = py::module_::import("quorvel._bridge.conftest_loader");
  py::object diag = loader.attr("Diag");
  py::handle(session.object()).attr("diagnostics").attr("extend")(py::make_tuple(diag("f.py"), diag(py::none())));
  // A diagnostic whose file is None cannot be read, so drain returns nothing and leaves both
  // entries in place rather than losing the readable one.
  EXPECT_TRUE(drain_session_diagnostics(session).empty());
  EXPECT_EQ(2, py::len(py::handle(session.object()).attr("diagnostics")));
  py::exec("s.diagnostics.pop()", py::dict(py::arg("s") = py::handle(session.object())));
  // Once the unreadable entry is popped, drain returns the remaining diagnostic and empties the
  // session's list.
  auto drained = drain_session_diagnostics(session);
  ASSERT_EQ(1u, drained.size());
  EXPECT_EQ("f.py", drained[0].file);
  EXPECT_EQ(0, py::len(py::handle(session.object()).attr("diagnostics")));
}

// MODE makes collect_module fail in a different way for each case, or return a parametrised pair
// of items.
TEST_F(BridgeTest, CollectModuleErrors) {
  quorvel::testing::install_module("quorvel._bridge.importer", R"(
class CollectionError(Exception):
    pass

class Sub(ImportError):
    pass

class Item:
    fn_name = "test_x"; lineno = 3; markers = ["skip", "slow"]; param_id = None
    param_values = []; is_async = False; fixture_deps = [("db", "conftest.py")]; fixref_deps = []
    arranged = [int, "name"]

MODE = None
def collect_module(path, session, collect_violations):
    if MODE == "import": raise ImportError("No module named 'x'")
    if MODE == "sub": raise Sub("nope")
    if MODE == "collection": raise CollectionError("")
    if MODE == "markers":
        i = Item(); i.markers = "skip"; return ([i], [])
    if MODE == "three items": return ([Item()], [], [])
    items = [Item()]
    if MODE == "param":
        p = Item(); p.param_id = ""; items.append(p)
    return (items, [])
)");
  py::module_ imp = py::module_::import("quorvel._bridge.importer");
  struct Case {
    const char* mode;
    std::string error;
  };
  // An ImportError becomes a collection error naming the path, and a subclass is prefixed with its
  // class name. A CollectionError with an empty message gives "collection error: ". Markers given
  // as a str fail field extraction, and a tuple of three is rejected as a whole.
  Case cases[] = {
      {"import", "collection error in tests/t.py:\nNo module named 'x'"},
      {"sub", "collection error in tests/t.py:\nSub: nope"},
      {"collection", "collection error: "},
      {"markers", "TypeError: failed to extract field CollectedItem.markers"},
      {"three items", "TypeError: collect_module must return a tuple of (items, violations)"},
  };
  for (auto& c : cases) {
    imp.attr("MODE") = c.mode;
    auto r = collect_module_with_session_obj("tests/t.py", py::none(), false);
    ASSERT_FALSE(r.ok()) << c.mode;
    EXPECT_EQ(c.error, r.error().to_string()) << c.mode;
  }
  // The second item's param_id is an empty string rather than None, so its node id still gets
  // brackets: "tests/t.py::test_x[]".
  imp.attr("MODE") = "param";
  auto r = collect_module_with_session_obj("tests/t.py", py::none(), false);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(2u, r->items.size());
  auto& first = *r->items[0];
  EXPECT_EQ("tests/t.py::test_x", first.node_id.view());
  // skip maps to a known marker bit, while slow is kept by name.
  EXPECT_TRUE(first.markers.has(types::marker_bit::kSkip));
  EXPECT_TRUE(first.markers.contains("slow"));
  ASSERT_EQ(2u, first.arranged.size());
  // The class int becomes a Type entry whose value is the class's name.
  EXPECT_EQ(types::ArrangedEntry::Kind::Type, first.arranged[0].kind);
  EXPECT_EQ("int", first.arranged[0].value);
  EXPECT_EQ("tests/t.py::test_x[]", r->items[1]->node_id.view());
}

namespace {

// Stand-ins for the modules the core calls before the executor: each records what it was given.
void install_recording_call_modules() {
  quorvel::testing::install_module("quorvel._bridge._test_kind", "def from_wire(p):\n    return ('kind', p)\n");
  quorvel::testing::install_module("quorvel._bridge._test_meta",
                                   "class TestMeta:\n    def __init__(self, *a):\n        self.args = a\n");
  quorvel::testing::install_module("quorvel._bridge._runners",
                                   "class DebugContext:\n    def __init__(self, **kw):\n        self.kw = kw\n");
  // Kept by the core with the others before the first test; these tests never reach into it.
  quorvel::testing::install_module("quorvel._bridge._collect", "");
}

}  // namespace

TEST_F(BridgeTest, RunTestReadsOutcomesByStatus) {
  install_recording_call_modules();
  // run_test records its arguments and returns an object carrying whatever attributes OUT holds,
  // so each case controls which fields exist.
  quorvel::testing::install_module("quorvel._bridge.executor", R"(
class O:
    pass
SEEN = []
OUT = {}
def run_test(meta, session, limit, keep_tmp, debug):
    SEEN.append((meta.args, limit, keep_tmp, debug.kw, debug))
    o = O()
    for k, v in OUT.items():
        setattr(o, k, v)
    return o
)");
  py::module_ ex = py::module_::import("quorvel._bridge.executor");
  types::TestItem item;
  item.node_id = types::NodeId("t.py::test_a");
  item.fn_name = types::SharedText("test_a");
  item.markers = types::MarkerSet::from({"skip", "slow"});
  ExecSettings settings;

  struct Case {
    const char* out;
    types::OutcomeKind kind;
    std::string message;
  };
  const std::string err_attrs = "'message': 'boom', 'file': 'f.py', 'lineno': 3, 'source_line': 'x', 'frames': []";
  // Status strings match exactly. 'weird' is read as an error using the error attributes. 'Passed'
  // is also read as an error, but the object has no message, so the read fails and the Error names
  // the node id and that AttributeError. A None lineno on a failure fails the same way.
  Case cases[] = {
      {"{'status': 'passed', 'no_message_lines': []}", types::OutcomeKind::Passed, ""},
      {"{'status': 'xpassed', 'strict': True}", types::OutcomeKind::XPassed, ""},
      {"{'status': 'error', 'message': 'boom', 'file': 'f.py', 'lineno': 3, 'source_line': 'x', 'frames': []}",
       types::OutcomeKind::Error, "boom"},
      {"{'status': 'weird', 'message': 'boom', 'file': 'f.py', 'lineno': 3, 'source_line': 'x', 'frames': []}",
       types::OutcomeKind::Error, "boom"},
      {"{'status': 'Passed', 'no_message_lines': []}", types::OutcomeKind::Error,
       "t.py::test_a — AttributeError: 'O' object has no attribute 'message'"},
      {"{'status': 'failed', 'message': 'm', 'file': 'f', 'lineno': None, 'source_line': '', 'left': '', "
       "'right': '', 'op': '', 'frames': [], 'field_diffs': []}",
       types::OutcomeKind::Error, "t.py::test_a — TypeError: 'NoneType' object cannot be interpreted as an integer"},
  };
  for (auto& c : cases) {
    ex.attr("OUT") = py::eval(c.out);
    auto outcome = run_test_with_session_obj(item, py::none(), 5, settings);
    ASSERT_TRUE(outcome.has_value()) << c.out;
    EXPECT_EQ(c.kind, outcome->kind()) << c.out;
    if (auto* d = outcome->diagnostic()) {
      EXPECT_EQ(c.message, d->message) << c.out;
    }
  }
  // The first call's record: the file comes from the node id, from_wire gets None because there is
  // no param_id, and markers arrive as a frozenset. The limit is 5, and keep_tmp defaults to
  // "cleanup".
  py::tuple seen = ex.attr("SEEN")[py::int_(0)];
  py::tuple args = seen[0];
  EXPECT_EQ("t.py", args[0].cast<std::string>());
  EXPECT_TRUE(py::eval("lambda a: a[3] == ('kind', None) and a[4] == frozenset({'skip', 'slow'})")(args).cast<bool>());
  EXPECT_EQ(5, seen[1].cast<int>());
  EXPECT_EQ("cleanup", seen[2].cast<std::string>());
  // Every test gets a debug context of its own.
  EXPECT_TRUE(py::eval("lambda s: len({id(x[4]) for x in s}) == len(s)")(ex.attr("SEEN")).cast<bool>());

  // Line numbers come back in the order given, including 0, with no limit passed.
  ex.attr("OUT") = py::eval("{'status': 'passed', 'no_message_lines': [3, 0]}");
  auto passed = run_test_with_session_obj(item, py::none(), std::nullopt, settings);
  auto* p = passed->template get_if<types::outcome::Passed>();
  ASSERT_TRUE(p && p->lines);
  EXPECT_EQ((std::vector<std::uint64_t>{3, 0}), *p->lines);

  // Once the executor raises KeyboardInterrupt, the result is no outcome at all rather than an
  // Error outcome.
  py::exec("import sys\nsys.modules['quorvel._bridge.executor'].run_test = lambda *a, **k: (_ for _ in "
           "()).throw(KeyboardInterrupt())");
  // The executor is looked up for every test: the next test already runs through the new one.
  EXPECT_FALSE(run_test_with_session_obj(item, py::none(), std::nullopt, settings).has_value());
}

TEST_F(BridgeTest, RunTestPassesDebugSettingsByNameAndSeesReplacedModules) {
  install_recording_call_modules();
  // Here debug is keyword-only, so the call works only if the bridge passes debug by name.
  quorvel::testing::install_module("quorvel._bridge.executor", R"(
class O:
    status = 'passed'
    no_message_lines = ()
SEEN = []
def run_test(meta, session, limit, keep_tmp, *, debug):
    SEEN.append((type(meta).__name__, meta.args, session, limit, keep_tmp, debug.kw))
    return O()
)");
  py::module_ ex = py::module_::import("quorvel._bridge.executor");
  types::TestItem item;
  item.node_id = types::NodeId("pkg/t.py::test_a[1-x]");
  item.fn_name = types::SharedText("test_a");
  item.param_id = "1-x";
  ExecSettings settings;
  settings.debug_mode = "always";
  settings.show_locals = true;
  settings.keep_tmp = "failed";
  auto first = run_test_with_session_obj(item, py::str("session"), 2, settings);
  ASSERT_TRUE(first && first->kind() == types::OutcomeKind::Passed);

  // A test replaces the meta module in sys.modules: the next test is described by the new one.
  quorvel::testing::install_module(
      "quorvel._bridge._test_meta",
      "class Other:\n    def __init__(self, *a):\n        self.args = a\nTestMeta = Other\n");
  settings.debug_mode.reset();
  settings.keep_tmp = "always";
  ASSERT_TRUE(run_test_with_session_obj(item, py::str("session"), std::nullopt, settings));

  // The first record has mode 'always' in the debug keywords, because debug_mode was set. After
  // the reset the mode key is absent, and the unset limit arrives as None. The session object is
  // passed through unchanged.
  auto check = py::eval(R"(lambda seen: seen == [
    ('TestMeta', ('pkg/t.py', 'test_a', 'pkg/t.py::test_a[1-x]', ('kind', '1-x'), frozenset()), 'session', 2,
     'failed', {'mode': 'always', 'show_locals': True, 'show_internals': False}),
    ('Other', ('pkg/t.py', 'test_a', 'pkg/t.py::test_a[1-x]', ('kind', '1-x'), frozenset()), 'session', None,
     'always', {'show_locals': True, 'show_internals': False}),
])");
  EXPECT_TRUE(check(ex.attr("SEEN")).cast<bool>()) << py::repr(ex.attr("SEEN")).cast<std::string>();
}

// The interrupt is reported once and then consumed, so a second check is false, and it leaves no
// KeyboardInterrupt pending in Python.
TEST(BridgeSignals, CtrlCIsSeenOnceAndLeavesNoPendingException) {
  quorvel::testing::ensure_python();
  py::module_ signal_module = py::module_::import("signal");
  // Python's own Ctrl+C handler, as in the host process; without it SIGINT would end this binary.
  py::object previous = signal_module.attr("signal")(SIGINT, signal_module.attr("default_int_handler"));
  EXPECT_FALSE(signal_interrupted());
  ::raise(SIGINT);
  EXPECT_TRUE(signal_interrupted());
  EXPECT_EQ(nullptr, PyErr_Occurred());
  EXPECT_FALSE(signal_interrupted());
  // The previous handler is put back so later tests in the binary keep the original SIGINT
  // behaviour.
  signal_module.attr("signal")(SIGINT, previous);
}
