// Per-file collection, fixture-module registration and the collection profile.

#include <gtest/gtest.h>

#include <pybind11/embed.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>

#include "cache/content_hash.h"
#include "cache/timing_cache.h"
#include "embedded_python.h"
#include "log_capture.h"
#include "pipeline/collection/collect.h"
#include "pipeline/collection/profile.h"
#include "pipeline/collection/registration.h"
#include "pipeline/execution/pipeline_cache.h"
#include "temp_tree.h"

namespace py = pybind11;
using namespace quorvel;
using namespace quorvel::pipeline::collection;
namespace fs = std::filesystem;

namespace {

// Loads the config at root and appends each declared entry, made absolute under root, to the
// configured testpaths.
config::Config config_at(const fs::path& root, std::vector<std::string> declared = {}) {
  config::Config c = config::Config::load(root);
  for (auto& d : declared) c.paths.configured_testpaths.push_back(root / d);
  return c;
}

// std::get throws bad_variant_access when the error holds another alternative, which fails the
// calling test.
types::CollectError::Message message_of(const types::CollectError& e) {
  return std::get<types::CollectError::Message>(e.v);
}

}  // namespace

TEST(TestRoot, FollowsTheLayoutOrTheDeclaredTestpaths) {
  TempTree t;
  t.add("pyproject.toml");
  t.add("suite/unit/test_a.py", "def test_a(): pass\n");
  t.add("suite/web/test_b.py", "def test_b(): pass\n");
  t.add("docs/readme.txt");

  struct Case {
    std::vector<std::string> declared;
    std::string root;
  };
  Case cases[] = {
      {{}, "suite"},                           // deepest directory over every test file
      {{"suite/unit", "docs"}, "suite/unit"},  // a declared directory without tests is dropped
      {{"docs"}, "docs"},                      // ... unless no declared directory holds any
      {{"suite/web/test_b.py"}, "suite/web"},  // a declared file stands for its directory
  };
  for (auto& c : cases) {
    auto root = compute_test_root(config_at(t.root(), c.declared));
    // testpaths_declared follows whether any path was declared, not whether one was kept.
    ASSERT_TRUE(root.path) << c.root;
    EXPECT_EQ(t / c.root, *root.path) << c.root;
    EXPECT_EQ(!c.declared.empty(), root.testpaths_declared);
  }
}

// An outside directory is used as is when it is the only candidate; once a candidate lies inside
// the root, the result is clamped to the root itself.
TEST(TestRoot, ClampsToTheRootOnlyWhenSomeCandidateIsInside) {
  TempTree outside;
  outside.add("a/test_x.py", "def test_x(): pass\n");
  TempTree t;
  t.add("tests/test_y.py", "def test_y(): pass\n");

  config::Config only_outside = config_at(t.root());
  only_outside.paths.configured_testpaths = {outside / "a"};
  EXPECT_EQ(outside / "a", *compute_test_root(only_outside).path);

  config::Config mixed = config_at(t.root(), {"tests"});
  mixed.paths.configured_testpaths.push_back(outside / "a");
  EXPECT_EQ(t.root(), *compute_test_root(mixed).path);
}

// The chain lists every directory from the test root down to the given one, root first and both
// ends included.
TEST(RegistrationChain, FromTheTestRootDown) {
  TestRoot root{fs::path("/p/tests"), false};
  EXPECT_EQ((std::vector<fs::path>{"/p/tests", "/p/tests/a", "/p/tests/a/b"}),
            registration_chain("/p/tests/a/b", root));
  // A trailing slash names the root itself, so the chain is just the root.
  EXPECT_EQ((std::vector<fs::path>{"/p/tests"}), registration_chain("/p/tests/", root));
  EXPECT_EQ((std::vector<fs::path>{"/p/other"}), registration_chain("/p/other", root));
  // /p/testsuite begins with the text /p/tests but is not inside it, so containment is judged by
  // path components; like /p/other it gives a chain of itself alone.
  EXPECT_EQ((std::vector<fs::path>{"/p/testsuite"}), registration_chain("/p/testsuite", root));
  // With no test root known, the chain is the directory alone.
  EXPECT_EQ((std::vector<fs::path>{"/p/tests/a"}), registration_chain("/p/tests/a", TestRoot{}));
}

TEST(ProcessDeclarations, BelongAtTheTestRoot) {
  // Only lifetime "process" is checked: db and conn produce errors below the root, while cache, a
  // package fixture, does not.
  std::vector<StaticDeclaration> declared = {{"db", "process", 3}, {"cache", "package", 7}, {"conn", "process", 9}};
  FixtureHome at_root{"/p/tests/__fixtures__.py", "/p/tests", FixtureHome::Local{}, false};
  // A home whose anchor is the test root itself may declare process fixtures.
  EXPECT_TRUE(check_process_declarations(at_root, TestRoot{fs::path("/p/tests"), false}, declared).empty());

  FixtureHome below{"/p/tests/api/__fixtures__.py", "/p/tests/api", FixtureHome::Local{}, false};
  struct Case {
    TestRoot root;
    std::string description;
  };
  // The hint's wording depends on whether the root came from the layout, from declared testpaths,
  // or is unknown.
  Case cases[] = {
      {TestRoot{fs::path("/p/tests"), false}, "/p/tests (derived from your test layout \u2014 no testpaths declared)"},
      {TestRoot{fs::path("/p/tests"), true}, "/p/tests (the deepest directory covering your declared testpaths)"},
      {TestRoot{}, "the root of your test tree"},
  };
  for (auto& c : cases) {
    auto errors = check_process_declarations(below, c.root, declared);
    ASSERT_EQ(2u, errors.size());
    EXPECT_EQ(
        "db in /p/tests/api/__fixtures__.py declares lifetime=\"process\", but /p/tests/api is not a rootdir package.\n"
        "process is the tier that does not constrain the scheduler, so anchoring it below the root attaches it to no "
        "boundary at all.\n"
        "Hint: move the declaration to " +
            c.description +
            ", or drop to lifetime=\"package\" to scope it to /p/tests/api, or lifetime=\"module\" for per-file.",
        message_of(errors[0]).message);
    // rfind with start 0 returns 0 only when the message begins with the text, so this is a prefix
    // check.
    EXPECT_EQ(0u, message_of(errors[1]).message.rfind("conn in ", 0));
  }
}

TEST(InprocessCheck, OneErrorPerMarkedTestUnderAPackageFixture) {
  auto item = [](const char* id, bool inprocess) {
    auto t = std::make_shared<types::TestItem>();
    t->node_id = types::NodeId(id);
    if (inprocess) t->markers = types::MarkerSet::from({"inprocess"});
    return types::TestItemPtr(t);
  };
  // The first home declares nothing; the db home and the __init__.py at /p/tests each declare one
  // package-lifetime fixture with its line.
  std::vector<types::FixtureModule> modules = {
      {"/p/tests/__fixtures__.py", "/p/tests", {}},
      {"/p/tests/db/__fixtures__.py", "/p/tests/db", {{"pool", 4}}},
      {"/p/tests/__init__.py", "/p/tests", {{"conn", 2}}},
  };
  // test_x's error names /p/tests/db, the deeper of its two declaring homes, and test_z's names
  // /p/tests; test_y is unmarked and test_w lies outside /p/tests.
  auto errors = reject_inprocess_inside_package(
      {item("/p/tests/db/test_a.py::test_x", true), item("/p/tests/db/test_a.py::test_y", false),
       item("/p/tests/web/test_b.py::test_z", true), item("/p/other/test_c.py::test_w", true)},
      modules);
  ASSERT_EQ(2u, errors.size());
  EXPECT_EQ(
      "/p/tests/db/test_a.py::test_x is marked @qor.mark.inprocess but sits inside /p/tests/db, which declares a "
      "lifetime=\"package\" fixture.\n"
      "inprocess tests run on the main process while the rest of the package runs on a worker, so the package fixture "
      "would be built once in each \u2014 the exactly-once guarantee cannot hold.\n"
      "Hint: drop the inprocess mark, or move the fixture to lifetime=\"module\".",
      message_of(errors[0]).message);
  EXPECT_EQ(0u, message_of(errors[1]).message.rfind("/p/tests/web/test_b.py::test_z is marked", 0));
  EXPECT_NE(std::string::npos, message_of(errors[1]).message.find("sits inside /p/tests, which"));
  // A home that declares no package fixture never triggers the check.
  EXPECT_TRUE(reject_inprocess_inside_package({item("/p/tests/db/t.py::x", true)}, {modules[0]}).empty());
}

TEST(CollectionProfile, SummaryAndSlowestFiles) {
  // Each file gives its path, its pre-scan time and its collection time in microseconds, followed
  // by the total and the pre-scan step's time. Worked through: prescan 100ms is 8.1% of 1234ms;
  // collection is the files' 0+900+0ms; other is 1234-100-900 = 234ms; b.py's own 30+900 = 930ms
  // is 75.4%.
  CollectionProfile example{{{"a.py", 40000, 0}, {"b.py", 30000, 900000}, {"c.py", 30000, 0}}, 1234000, 100000};
  EXPECT_EQ("Collection profile (3 files, 1234ms total):\n"
            "  prescan:    100ms (8.1%)\n"
            "  collection: 900ms (72.9%)\n"
            "  other:      234ms (19.0%)\n"
            "\nSlowest files:\n"
            "  b.py    930ms (75.4%)\n"
            "  a.py    40ms (3.2%)\n"
            "  c.py    30ms (2.4%)\n",
            format_collection_profile(example));

  // With six files only the five slowest are listed: by own time 2 (6us), 5, 6, then the tie of 3
  // and 4 in input order, and 1 is dropped. A zero total prints 0.0% instead of dividing by zero.
  CollectionProfile six{{{"1", 1, 0}, {"2", 6, 0}, {"3", 3, 0}, {"4", 3, 0}, {"5", 5, 0}, {"6", 4, 0}}, 0};
  std::string text = format_collection_profile(six);
  EXPECT_NE(std::string::npos, text.find("Slowest files:\n  2    0ms (0.0%)\n  5    0ms (0.0%)\n  6    0ms (0.0%)\n"
                                         "  3    0ms (0.0%)\n  4    0ms (0.0%)\n"))
      << text;
  EXPECT_EQ(std::string::npos, text.find("  1 "));

  // Files pre-scanned together on the pool overlap: their own times add up to more than the
  // step's wall-clock time, which is what the share counts.
  CollectionProfile overlapping{
      {{"a.py", 150000, 0, true}, {"b.py", 150000, 20000}, {"c.py", 150000, 0, true}}, 200000, 160000};
  // Own pre-scan times sum to 450ms, but the prescan line shows the step's 160ms; other is
  // 200-160-20 = 20ms. The fourth field marks a file as skipped.
  EXPECT_EQ(0u, format_collection_profile(overlapping)
                    .rfind("Collection profile (3 files, 200ms total):\n"
                           "  prescan:    160ms (80.0%)\n"
                           "  collection: 20ms (10.0%)\n"
                           "  other:      20ms (10.0%)\n",
                           0))
      << format_collection_profile(overlapping);
  // A total measured a little short never makes "other" negative.
  CollectionProfile short_total{{{"a.py", 0, 30000}}, 100000, 80000};
  // 100 - 80 - 30 leaves -10ms, which prints as 0ms.
  EXPECT_NE(std::string::npos, format_collection_profile(short_total).find("  other:      0ms (0.0%)\n"));

  // With a file marked skipped the lazy/eager count line appears, and with every file at zero time
  // no slowest-files section follows.
  CollectionProfile idle{{{"a.py", 0, 0, true}, {"b.py", 0, 0}}, 0};
  EXPECT_EQ("Collection profile (2 files, 0ms total):\n"
            "  prescan:    0ms (0.0%)\n"
            "  collection: 0ms (0.0%)\n"
            "  other:      0ms (0.0%)\n"
            "  lazy: 1 files skipped, eager: 1 files imported\n",
            format_collection_profile(idle));
}

// ---- per-file collection against stand-ins of the Python half ----

namespace {

constexpr const char* kStandIns = R"(
import sys, types
for name in ("quorvel", "quorvel._bridge"):
    if name not in sys.modules:
        m = types.ModuleType(name); m.__path__ = []; sys.modules[name] = m

def module(name, source):
    m = types.ModuleType(name)
    exec(source, m.__dict__)
    sys.modules[name] = m

module("quorvel._bridge.importer", '''
EVENTS = []
class Item:
    lineno = 1; markers = []; param_id = None; param_values = []; is_async = False
    fixture_deps = []; fixref_deps = []; arranged = []
    def __init__(self, name): self.fn_name = name
def collect_module(path, session, collect_violations):
    EVENTS.append(("import", path.rsplit("/", 1)[1], collect_violations))
    return ([Item("test_one"), Item("test_two")], [])
def register_module_source_fixtures_for_module(*, registry, fixture_module_path, anchor_package_path):
    EVENTS.append(("register", fixture_module_path.rsplit("/", 1)[1], None))
    if "/pkg/" in fixture_module_path:
        raise RuntimeError("pkg fails")
''')

class Registry:
    def module_source_declarations(self, path):
        return [("db", "package", 2)]

class Session:
    registry = Registry()
    # What a test asking for no fixture reaches now: the stand-in's tests were collected with none.
    refs = []
    def plugin_anchor_dirs(self):
        return []
    def fixture_refs(self, module_path, name_lists):
        sys.modules["quorvel._bridge.importer"].EVENTS.append(("fixture_refs", module_path.rsplit("/", 1)[1], None))
        return [list(self.refs) for _ in name_lists]
    def environ_read_before(self, module_paths):
        return [[] for _ in module_paths]

module("quorvel._bridge.conftest_loader", '''
def create_session(paths, rootdir):
    return (SESSION, [], None)
''')
sys.modules["quorvel._bridge.conftest_loader"].SESSION = Session()
)";

// The module entries of a timing cache, kept in memory.
struct MapCache final : ModuleCache {
  // Entries are keyed by path; a hit needs the whole stored stamp to equal the one asked about.
  std::map<std::string, std::pair<cache::FileStamp, std::vector<types::TestItemPtr>>> entries;
  // Counted so a test can show the cache was never consulted.
  int lookups = 0;
  std::optional<std::vector<types::TestItemPtr>> cached_module_items(const std::string& path,
                                                                     const cache::FileStamp& stamp) override {
    ++lookups;
    auto it = entries.find(path);
    if (it == entries.end() || it->second.first != stamp) return std::nullopt;
    return it->second.second;
  }
  void update_module_cache(const std::string& path, const cache::FileStamp& stamp,
                           const std::vector<types::TestItemPtr>& items,
                           std::vector<cache::SourceDependency> /*deps*/) override {
    entries[path] = {stamp, items};
  }
};

// The stamp collection gives a file as it is now.
cache::FileStamp stamp_of(const fs::path& file) {
  // Builds the stamp from the file's mtime in seconds, its byte count and its content hash, so an
  // entry stored with it matches the file as it is; the mtime optional is dereferenced, so the
  // file must exist.
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return {*cache::file_mtime_secs(file), bytes.size(), cache::content_hash(bytes)};
}

// Renders each recorded event as "kind file", adding " strict" when its third element is true;
// register events carry None and show no flag. EVENTS is cleared after reading, so each call
// returns only what happened since the previous one.
std::vector<std::string> events() {
  std::vector<std::string> out;
  py::module_ imp = py::module_::import("quorvel._bridge.importer");
  for (auto e : imp.attr("EVENTS")) {
    auto t = e.cast<py::tuple>();
    out.push_back(t[0].cast<std::string>() + " " + t[1].cast<std::string>() +
                  (t[2].is_none()      ? ""
                   : t[2].cast<bool>() ? " strict"
                                       : ""));
  }
  imp.attr("EVENTS").attr("clear")();
  return out;
}

std::vector<std::string> ids(const CollectionOutput& out) {
  std::vector<std::string> v;
  for (auto& i : out.items) v.emplace_back(i->node_id.view());
  return v;
}

}  // namespace

// Each test gets a fresh temporary tree with a package-lifetime fixture home in tests/, a file
// with two tests, one that declares its own fixture and one without any test function, all
// backdated ten seconds.
class PerFileCollection : public ::testing::Test {
 protected:
  void SetUp() override {
    quorvel::testing::ensure_python();
    py::exec(kStandIns);
    auto created = bridge::FixtureSession::create({}, tree.root().string());
    ASSERT_TRUE(created.ok());
    session = std::move(created->first);
    tree.add("tests/__fixtures__.py", "import quorvel as qor\n@qor.fixture(lifetime='package')\ndef db():\n    pass\n");
    plain = tree.add("tests/test_plain.py", "def test_one(): pass\ndef test_two(): pass\n");
    with_fixture = tree.add("tests/test_fix.py",
                            "import quorvel as qor\n@qor.fixture()\ndef local(): pass\ndef test_one(): pass\n");
    empty = tree.add("tests/test_helpers.py", "import quorvel\ndef helper(): pass\n");
    // Written a while ago: a file changed in the current second is never cached.
    for (const auto& f : {plain, with_fixture, empty}) set_mtime(f, std::chrono::seconds(-10));
  }
  static void set_mtime(const fs::path& file, std::chrono::seconds from_now) {
    fs::last_write_time(file, fs::file_time_type::clock::now() + from_now);
  }
  TempTree tree;
  bridge::FixtureSession session;
  fs::path plain, with_fixture, empty;
};

TEST_F(PerFileCollection, UnchangedModulesWithoutFixturesComeFromTheCache) {
  config::Config c = config_at(tree.root());
  MapCache cache;
  auto first = collect_items({plain, with_fixture, empty}, c, session, cache, prescan::Trust::Proving);
  EXPECT_TRUE(first.errors.empty());
  // The directory's fixture module is registered once, before the first import; no-test files are never imported.
  EXPECT_EQ((std::vector<std::string>{"register __fixtures__.py", "import test_plain.py", "import test_fix.py"}),
            events());
  ASSERT_EQ(1u, first.fixture_modules.size());
  EXPECT_EQ(tree / "tests", first.fixture_modules[0].anchor);
  EXPECT_EQ((std::vector<types::PackageDeclaration>{{"db", 2}}), first.fixture_modules[0].package_declarations);
  EXPECT_EQ(2u, cache.entries.size());

  // On the second run test_plain.py is served from the cache after its fixture references are
  // checked, while test_fix.py, which defines a fixture, is imported again.
  auto second = collect_items({plain, with_fixture, empty}, c, session, cache, prescan::Trust::Proving);
  EXPECT_EQ((std::vector<std::string>{"register __fixtures__.py", "fixture_refs test_plain.py", "import test_fix.py"}),
            events());
  EXPECT_EQ(ids(first), ids(second));
  // No profile is built unless collection_profile is set.
  EXPECT_FALSE(second.profile);
}

TEST_F(PerFileCollection, CachedTestsCollectedAmongOtherFixturesAreImportedAgain) {
  config::Config c = config_at(tree.root());
  MapCache cache;
  fs::path more = tree.add("tests/test_more.py", "def test_one(): pass\n");
  set_mtime(more, std::chrono::seconds(-10));
  // The first run fills the cache; events() then drains what it recorded.
  collect_items({plain, more}, c, session, cache, prescan::Trust::Proving);
  events();
  // The fixtures of a directory are asked about once, whatever the number of its files.
  collect_items({plain, more}, c, session, cache, prescan::Trust::Proving);
  EXPECT_EQ((std::vector<std::string>{"register __fixtures__.py", "fixture_refs test_plain.py"}), events());

  // An automatic fixture appeared since the tests were stored: the modules are imported again
  // and their entries replaced.
  py::exec("sys.modules['quorvel._bridge.conftest_loader'].SESSION.refs = [('audit', 'autouse')]");
  auto again = collect_items({plain, more}, c, session, cache, prescan::Trust::Proving);
  EXPECT_EQ((std::vector<std::string>{"register __fixtures__.py", "fixture_refs test_plain.py", "import test_plain.py",
                                      "import test_more.py"}),
            events());
  EXPECT_EQ(4u, again.items.size());
}

TEST_F(PerFileCollection, FilesChangedInTheSecondTheyAreReadAreNeverCached) {
  config::Config c = config_at(tree.root());
  MapCache cache;
  // Not strictly older than the second of the read: a time ahead of the clock stands for the
  // current second (which a test cannot hold still) and is itself what a copy keeping times,
  // or a clock set back, can leave.
  set_mtime(plain, std::chrono::hours(1));
  cache.entries[plain.string()] = {stamp_of(plain), {}};  // as an earlier run without the check stored it
  auto first = collect_items({plain}, c, session, cache, prescan::Trust::Proving);
  auto second = collect_items({plain}, c, session, cache, prescan::Trust::Proving);
  EXPECT_EQ((std::vector<std::string>{"register __fixtures__.py", "import test_plain.py", "register __fixtures__.py",
                                      "import test_plain.py"}),
            events());
  EXPECT_EQ(2u, second.items.size());
  EXPECT_EQ(1u, cache.entries.size()) << "nothing new is stored";

  cache.entries.clear();
  // Two seconds back is enough for the module to be stored.
  set_mtime(plain, std::chrono::seconds(-2));
  collect_items({plain}, c, session, cache, prescan::Trust::Proving);
  events();
  EXPECT_EQ(1u, cache.entries.size());
}

TEST_F(PerFileCollection, AFileWhosePathHoldsTheNodeIdSeparatorIsAnError) {
  config::Config c = config_at(tree.root());
  MapCache cache;
  // The directory name holds "::"; the file is reported with a File error and not imported, while
  // test_plain.py still yields its two items.
  fs::path odd = tree.add("tests/a::b/test_x.py", "def test_x(): pass\n");
  auto out = collect_items({odd, plain}, c, session, cache, prescan::Trust::Proving);
  EXPECT_EQ((std::vector<std::string>{"register __fixtures__.py", "import test_plain.py"}), events());
  EXPECT_EQ(2u, out.items.size());
  ASSERT_EQ(1u, out.errors.size());
  auto* error = std::get_if<types::CollectError::File>(&out.errors[0].v);
  ASSERT_TRUE(error);
  EXPECT_EQ(odd, error->path);
  EXPECT_NE(std::string::npos, error->message.find("\"::\", which separates the file from the test"));
}

TEST_F(PerFileCollection, StrictModeImportsEverythingAndLeavesTheCacheAlone) {
  config::Config c = config_at(tree.root());
  // Enforce passes a true violations flag to collect_module, which events() shows as " strict".
  c.markers.strict = config::StrictMode::Enforce;
  c.collection_profile = true;
  MapCache cache;
  auto out = collect_items({plain, empty}, c, session, cache, prescan::Trust::Proving);
  EXPECT_EQ((std::vector<std::string>{"register __fixtures__.py", "import test_plain.py strict"}), events());
  // Strict collection neither reads nor writes the module cache.
  EXPECT_EQ(0, cache.lookups);
  EXPECT_TRUE(cache.entries.empty());
  ASSERT_TRUE(out.profile);
  ASSERT_EQ(2u, out.profile->files.size());
  EXPECT_EQ(plain.string(), out.profile->files[0].path);
  // test_helpers.py is listed in the profile but marked skipped, since it holds no tests and is
  // not imported.
  EXPECT_TRUE(out.profile->files[1].skipped);
}

TEST_F(PerFileCollection, ThePrescansVerdictIsTrustedInsteadOfScanningAgain) {
  config::Config c = config_at(tree.root());
  MapCache cache;
  // Verdicts that contradict the files show that collection decides by them, not by a new scan:
  // the empty module is imported, the plain one left out; a file without a verdict is scanned.
  ScanVerdicts verdicts;
  // Verdicts are keyed by the file's path string.
  verdicts[empty.string()].kind = ScanVerdict::Kind::Unparseable;
  verdicts[plain.string()].kind = ScanVerdict::Kind::NoTests;
  collect_items({plain, empty, with_fixture}, c, session, cache, prescan::Trust::Proving, &verdicts);
  EXPECT_EQ((std::vector<std::string>{"register __fixtures__.py", "import test_helpers.py", "import test_fix.py"}),
            events());

  // Strict mode reads each file's syntax tree, so it scans whatever the verdicts say.
  c.markers.strict = config::StrictMode::Enforce;
  collect_items({plain}, c, session, cache, prescan::Trust::Proving, &verdicts);
  // The NoTests verdict would have kept plain.py out; here it is imported with the strict flag.
  EXPECT_EQ((std::vector<std::string>{"register __fixtures__.py", "import test_plain.py strict"}), events());
}

TEST_F(PerFileCollection, UnregisteredMarkersAndUnparseableFixtureModules) {
  LogCapture logs;
  py::exec(R"(
import sys
imp = sys.modules["quorvel._bridge.importer"]
_collect = imp.collect_module
def marked(path, session, collect_violations):
    items, v = _collect(path, session, collect_violations)
    items[0].markers = ["slow"]
    return items, v
imp.collect_module = marked
)");
  tree.add("tests/sub/__fixtures__.py", "def broken(:\n");
  tree.add("tests/sub/__init__.py", "def broken(:\n");
  auto nested = tree.add("tests/sub/test_n.py", "def test_one(): pass\n");
  tree.add("tests/pkg/__init__.py", "import quorvel as qor\n@qor.fixture()\ndef f(): pass\n");
  auto in_pkg = tree.add("tests/pkg/test_p.py", "def test_one(): pass\n");
  config::Config c = config_at(tree.root());
  MapCache cache;
  auto out = collect_items({nested, in_pkg}, c, session, cache, prescan::Trust::Proving);
  // A broken __fixtures__.py is an error, a broken __init__.py a warning; markers wait for a clean collection.
  ASSERT_EQ(1u, out.errors.size());
  EXPECT_TRUE(out.imports_failed);
  EXPECT_EQ((tree / "tests/sub/__fixtures__.py").string() +
                " could not be parsed (syntax error or I/O error); fixtures in this file will not be registered",
            out.errors[0].to_string());
  // Both are fixture registration diagnostics: the unparseable __init__.py, with its path as
  // detail, and the pkg one carrying the exception type and text.
  ASSERT_EQ(2u, out.diagnostics.size());
  EXPECT_EQ("fixture registration", out.diagnostics[0].source.view());
  EXPECT_EQ((tree / "tests/sub/__init__.py").string(), out.diagnostics[0].detail);
  EXPECT_EQ((tree / "tests/pkg/__init__.py").string() +
                " could not be imported, so any fixtures it declares are not registered: RuntimeError: pkg fails",
            out.diagnostics[1].message);
  // A home whose import failed is still recorded for the workers.
  EXPECT_EQ(tree / "tests/pkg/__init__.py", out.fixture_modules.back().module);
  // Each unparseable file is logged exactly once by the pre-scan.
  for (const char* broken : {"tests/sub/__fixtures__.py", "tests/sub/__init__.py"})
    EXPECT_EQ(1u, logs.matching("prescan: file could not be parsed path=" + (tree / broken).string()).size()) << broken;

  // The marks are the run's to check, beside those of the files the selection left out.
  auto clean = collect_items({plain}, c, session, cache, prescan::Trust::Proving);
  // Even with the slow marker on its first item, the clean collection reports no error, so
  // checking markers is left to the caller.
  EXPECT_TRUE(clean.errors.empty());
  EXPECT_FALSE(clean.imports_failed);
  ASSERT_EQ(2u, clean.items.size());
  events();
}

TEST(PipelineCache, ReachesTheTimingCache) {
  auto cache = cache::TestCache::empty();
  pipeline::execution::PipelineCache modules(cache);
  auto item = std::make_shared<types::TestItem>();
  item->node_id = types::NodeId("/p/t.py::test_a");
  item->fn_name = types::SharedText("test_a");
  // The stamp's three numbers are mtime, size and hash, in the order stamp_of builds them;
  // updating marks the timing cache dirty.
  modules.update_module_cache("/p/t.py", {7, 10, 99}, {item}, {});
  EXPECT_TRUE(cache.dirty());
  // An mtime of 8 instead of 7 misses; the identical stamp hits and returns the stored item.
  EXPECT_FALSE(modules.cached_module_items("/p/t.py", {8, 10, 99}));
  auto hit = modules.cached_module_items("/p/t.py", {7, 10, 99});
  ASSERT_TRUE(hit);
  ASSERT_EQ(1u, hit->size());
  EXPECT_EQ("/p/t.py::test_a", (*hit)[0]->node_id.view());
  // A fresh cache reports no last-failed tests.
  EXPECT_TRUE(modules.last_failed_ids().empty());
}
