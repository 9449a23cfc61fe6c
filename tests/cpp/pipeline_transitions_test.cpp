// The file phases, the metadata filter and the fixture-name message.

#include <gtest/gtest.h>

#include "pipeline/pipeline.h"
#include "pipeline/session_start.h"
#include "pipeline/transitions/collected.h"
#include "pipeline/transitions/prescanned.h"
#include "temp_tree.h"

using namespace quorvel;
using namespace quorvel::pipeline;
namespace fs = std::filesystem;

namespace {

// Builds a pipeline whose shared state holds only the configuration loaded from root, placed in
// the requested phase so that one transition can be run from there.
Pipeline pipeline_at(const fs::path& root, PipelinePhase phase) {
  PipelineShared shared;
  shared.config = config::Config::load(root);
  return Pipeline{std::move(shared), std::move(phase)};
}

// Unwraps a step that must succeed with a move to the next phase; anything else is recorded as a
// failure before the variant is read.
Pipeline next_of(Step step) {
  EXPECT_TRUE(step.ok());
  auto& t = step.value();
  EXPECT_TRUE(std::holds_alternative<Transition::Next>(t.v));
  return std::move(std::get<Transition::Next>(t.v).pipeline);
}

// Prescan item with proven marks and a node id known to be the plain name, as the reading reports
// for an unparametrised test; cls makes it a method of that class.
prescan::PrescanItem test(std::string name, std::vector<std::string> marks = {},
                          std::optional<std::string> cls = std::nullopt, bool is_async = false) {
  prescan::PrescanItem item;
  item.name = std::move(name);
  item.marks = std::move(marks);
  item.id_is_name = true;
  item.class_name = std::move(cls);
  item.is_async = is_async;
  return item;
}

}  // namespace

TEST(FilePhases, CollectFilesRefusesAnInvalidPattern) {
  TempTree t;
  t.add("tests/test_a.py", "def test_a(): pass\n");
  t.add("tests/conftest.py");
  // From the empty phase, collecting files sorts test modules and conftest files into separate
  // lists in shared state.
  auto p = next_of(pipeline_at(t.root(), PipelinePhase{PipelinePhase::Empty{}}).collect_files());
  EXPECT_TRUE(std::holds_alternative<PipelinePhase::FilesCollected>(p.phase.v));
  EXPECT_EQ((std::vector<fs::path>{t / "tests/test_a.py"}), p.shared.test_files);
  EXPECT_EQ((std::vector<fs::path>{t / "tests/conftest.py"}), p.shared.conftests);

  auto bad = pipeline_at(t.root(), PipelinePhase{PipelinePhase::Empty{}});
  // An unclosed bracket class cannot be compiled as a glob.
  bad.shared.config.paths.python_files = {"[x"};
  ::testing::internal::CaptureStderr();
  // The failure arrives as a successful step whose transition is an exit, not as a step error; the
  // code is 4, with one stderr message ending in a newline.
  auto step = std::move(bad).collect_files();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(step.ok());
  ASSERT_TRUE(std::holds_alternative<Transition::Exit>(step->v));
  EXPECT_EQ(4, std::get<Transition::Exit>(step->v).code);
  // rfind from position 0 can only match at the start, so this checks that the message begins with
  // the prefix.
  EXPECT_EQ(0u, err.rfind("error: invalid glob pattern in python_files: ", 0)) << err;
  EXPECT_EQ('\n', err.back());
}

TEST(FilePhases, PrescanKeepsWhatCollectionMustSee) {
  TempTree t;
  auto plain = t.add("test_plain.py", "import quorvel as qor\nqor_mark = qor.mark.slow\ndef test_a(): pass\n");
  auto helpers = t.add("test_helpers.py", "def helper(): pass\n");
  auto broken = t.add("test_broken.py", "def test_a(:\n");
  auto dynamic = t.add("test_dyn.py", "def __getattr__(name): pass\ndef test_b(): pass\n");
  auto p = pipeline_at(t.root(), PipelinePhase{PipelinePhase::FilesCollected{}});
  // plain is listed twice, and helpers has no test function.
  p.shared.test_files = {plain, helpers, broken, dynamic, plain};
  p = next_of(std::move(p).prescan());
  auto& pre = std::get<PipelinePhase::Prescanned>(p.phase.v);
  // Five paths give four modules: helpers is dropped because it shows no test, the duplicate plain
  // is kept, and the list order is preserved.
  ASSERT_EQ(4u, pre.modules.size());
  struct Expect {
    fs::path path;
    std::size_t items;
    bool always_keep;
  };
  // The unparseable file keeps no items and the module defining __getattr__ keeps its one item;
  // both are always kept, because only the import can tell what they hold.
  Expect expected[] = {{plain, 1, false}, {broken, 0, true}, {dynamic, 1, true}, {plain, 1, false}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(expected[i].path, pre.modules[i].path);
    EXPECT_EQ(expected[i].items, pre.modules[i].items.size()) << i;
    EXPECT_EQ(expected[i].always_keep, pre.modules[i].always_keep) << i;
  }
  EXPECT_EQ((std::vector<std::string>{"slow"}), pre.modules[0].items[0].marks);  // the module's, proven
  // With at least one readable test, the prescan also sets a positive estimate in shared state.
  ASSERT_TRUE(p.shared.prescan_estimate);
  EXPECT_GT(*p.shared.prescan_estimate, 0.0);

  auto none = pipeline_at(t.root(), PipelinePhase{PipelinePhase::FilesCollected{}});
  none.shared.test_files = {broken, helpers};
  none = next_of(std::move(none).prescan());
  // With only an unparseable file and one without tests, no estimate is made.
  EXPECT_FALSE(none.shared.prescan_estimate);
}

TEST(MetadataFilter, JudgesAFileByItsPrescannedTests) {
  const fs::path a = "/p/tests/a.py";
  // test_x carries db and slow; test_m is an async method of TestK marked db, so its id includes
  // the class.
  std::vector<prescan::PrescanItem> items = {test("test_x", {"db", "slow"}), test("test_m", {"db"}, "TestK", true)};
  struct Case {
    const char* expression;
    bool kept;
  };
  Case cases[] = {
      {"mark(=db)", true},  // module marks count for every test
      {"mark(=slow) & mark(=db)", true},
      {"name(='/p/tests/a.py::TestK::test_m')", true},  // a method's id carries its class
      {"name(/\\[/)", false},                           // not parametrised: no case id
      {"async() & name(test_m)", true},
      {"mark(=web)", false},
      {"((", true},  // reported after collection, not here
  };
  // Each expression gets fresh inputs with only the expression set, so no failed-only or node-id
  // rule takes part.
  for (auto& c : cases) {
    transitions::MetadataFilterInputs in;
    in.expression = c.expression;
    EXPECT_EQ(c.kept, transitions::file_passes_all_filters(a, items, in)) << c.expression;
  }
  // Marks or async that the reading does not prove keep the file for either half of a split.
  std::vector<prescan::PrescanItem> unproven = {test("test_u", {"db"})};
  // With marks and async unknown, an expression and its negation both keep the file, since neither
  // can be ruled out before import.
  unproven[0].marks.reset();
  unproven[0].is_async.reset();
  unproven[0].id_is_name = true;
  for (const char* expression :
       {"mark(=web)", "!mark(=web)", "async()", "!async()", "uses(db)", "name(test_u) & mark(y)"}) {
    transitions::MetadataFilterInputs in;
    in.expression = expression;
    EXPECT_TRUE(transitions::file_passes_all_filters(a, unproven, in)) << expression;
  }
  transitions::MetadataFilterInputs decided;
  decided.expression = "name(nowhere) & mark(web)";  // false & unknown
  // A known false on one side of & decides the whole, whatever the unknown side would give.
  EXPECT_FALSE(transitions::file_passes_all_filters(a, unproven, decided));

  // A parametrised test's node id ends in a case's id that only the import makes.
  std::vector<prescan::PrescanItem> parametrised = {test("test_p")};
  // id_is_name false means the node id gains a case suffix at import, so a regex on the id is
  // undecided either way.
  parametrised[0].id_is_name = false;
  for (const char* expression : {"name(/\\[3\\]/)", "!name(/\\[3\\]/)"}) {
    transitions::MetadataFilterInputs in;
    in.expression = expression;
    EXPECT_TRUE(transitions::file_passes_all_filters(a, parametrised, in)) << expression;
  }

  transitions::MetadataFilterInputs failed;
  // Asking for failed tests only, with no record of failures set, does not drop the file.
  failed.failed_only = true;
  EXPECT_TRUE(transitions::file_passes_all_filters(a, items, failed));  // nothing failed last time
  // The failed case id test_x[2] belongs to test_x in a.py, so a.py is kept and b.py is not.
  const filter::LastFailed case_failed{"/p/tests/a.py::test_x[2]"};
  failed.failed_ids = &case_failed;
  EXPECT_TRUE(transitions::file_passes_all_filters(a, items, failed));
  EXPECT_FALSE(transitions::file_passes_all_filters("/p/tests/b.py", items, failed));
  // test_xy only shares a prefix with test_x, and that is not enough to keep the file.
  const filter::LastFailed longer_name_failed{"/p/tests/a.py::test_xy"};
  failed.failed_ids = &longer_name_failed;
  EXPECT_FALSE(transitions::file_passes_all_filters(a, items, failed));

  transitions::MetadataFilterInputs ids;
  // Node ids are given: a.py is kept because the targets name its whole path, and b.py is kept
  // only when one of its items is the named test_y.
  ids.has_node_ids = true;
  ids.node_ids = {"/p/tests/b.py::test_y"};
  ids.targets.whole_paths = {{"/p/tests/a.py", 0}};
  EXPECT_TRUE(transitions::file_passes_all_filters(a, items, ids));  // a path given whole
  EXPECT_FALSE(transitions::file_passes_all_filters("/p/tests/b.py", items, ids));
  EXPECT_TRUE(transitions::file_passes_all_filters("/p/tests/b.py", {test("test_y")}, ids));
}

TEST(MetadataFilter, WithoutFiltersEveryFileIsKept) {
  auto p = pipeline_at("/p", PipelinePhase{PipelinePhase::Prescanned{
                                 {PrescanModule{"/p/a.py", {}, false}, PrescanModule{"/p/b.py", {}, true}}}});
  // With no filter configured, every prescanned file passes in order, and a conftest outside the
  // root is left in place.
  p.shared.conftests = {"/elsewhere/conftest.py"};
  p = next_of(std::move(p).filter_metadata());
  EXPECT_EQ((std::vector<fs::path>{"/p/a.py", "/p/b.py"}), std::get<PipelinePhase::MetadataFiltered>(p.phase.v).files);
  EXPECT_EQ((std::vector<fs::path>{"/elsewhere/conftest.py"}), p.shared.conftests);

  auto narrowed =
      pipeline_at("/p", PipelinePhase{PipelinePhase::Prescanned{{PrescanModule{"/p/a.py", {test("test_a")}, false},
                                                                 PrescanModule{"/p/sub/b.py", {}, true}}}});
  // The node id names a test in sub/b.py and the targets name a.py as a whole path, so both files
  // pass.
  narrowed.shared.conftests = {"/p/conftest.py", "/p/other/conftest.py", "/p/sub/conftest.py"};
  narrowed.shared.config.filter.node_ids = {types::NodeId("/p/sub/b.py::test_b")};
  narrowed.shared.config.filter.targets = {{{"/p/a.py", 0}}, {1}};
  narrowed = next_of(std::move(narrowed).filter_metadata());
  EXPECT_EQ((std::vector<fs::path>{"/p/a.py", "/p/sub/b.py"}),
            std::get<PipelinePhase::MetadataFiltered>(narrowed.phase.v).files);
  // Every conftest stays: one beside only the files left out may replace quorvel's names.
  EXPECT_EQ((std::vector<fs::path>{"/p/conftest.py", "/p/other/conftest.py", "/p/sub/conftest.py"}),
            narrowed.shared.conftests);
}

TEST(FixtureNames, SuggestTheClosestKnownName) {
  std::vector<std::pair<types::NodeId, std::string>> unknown = {{types::NodeId("tests/a.py::test_x"), "clinet"},
                                                                {types::NodeId("tests/a.py::test_y"), "zzzzzz"}};
  // Each unknown fixture gets one indented line naming its test. A close known name adds a
  // suggestion and a distant one adds none. The lines are joined without a trailing newline.
  EXPECT_EQ("  tests/a.py::test_x - fixture 'clinet' not found (did you mean 'client'?)\n"
            "  tests/a.py::test_y - fixture 'zzzzzz' not found",
            transitions::format_fixture_errors(unknown, {"server", "client"}));
}
