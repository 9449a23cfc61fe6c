/*
 * Checks that reading Python test files as text, without importing them, yields query entries.
 * extract_test_entries lists top-level test functions and the test methods of classes whose names
 * start with Test, as name, source, lineno, async and mark fields. extract_mark_entries groups
 * marks by the files that use them. extract_test_and_mark_entries does both in one pass and can
 * also filter by a compiled query and a set of failed ids. Files that fail to parse, cannot be
 * read, or must be imported to be read correctly go into an optional out-vector instead of the
 * results, and merge_fixture_deps adds a uses field to test entries from run records.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "query/collect.h"
#include "query/compile.h"
#include "query/extract.h"
#include "query/test_entry.h"
#include "temp_tree.h"

using namespace quorvel::query;

namespace {

using Fields = std::map<std::string, std::string>;

// Copies the fields into a std::map, sorted by key, so an expectation compares contents whatever
// order the producer set them in, and a missing field stays distinct from an empty one.
Fields fields(const QueryEntry& entry) { return {entry.fields.begin(), entry.fields.end()}; }

std::vector<std::string> names(const std::vector<QueryEntry>& entries) {
  std::vector<std::string> out;
  // Precondition: every entry has a name field, since get's result is dereferenced directly.
  for (const auto& e : entries) out.push_back(*e.get("name"));
  return out;
}

// Sets each pair through QueryEntry::set in list order; used to build entries and run records for
// merge_fixture_deps by hand.
QueryEntry entry(std::initializer_list<std::pair<const char*, const char*>> init) {
  QueryEntry e;
  for (auto& [k, v] : init) e.set(k, v);
  return e;
}

}  // namespace

TEST(QueryTestEntries, OnlyTopLevelTestsAndMethodsOfTestClasses) {
  TempTree tree;
  const auto path = tree.add("test_a.py", "import quorvel, other\nimport quorvel as qor\n"
                                          "def test_a(): pass\n"
                                          "class TestB:\n"
                                          "    def test_c(self): pass\n"
                                          "    def setup_data(self): pass\n"
                                          "    class TestNested:\n"
                                          "        def test_deep(self): pass\n"
                                          "def test_(): pass\n"
                                          "def testing_x(): pass\n"
                                          "def Test_x(): pass\n"
                                          "class Tests:\n"
                                          "    async def test_d(self): pass\n"
                                          "class MyTest:\n"
                                          "    def test_e(self): pass\n"
                                          "def test_outer():\n"
                                          "    def test_inner(): pass\n"
                                          "@quorvel.mark.slow\n"
                                          "@qor.mark.db()\n"
                                          "@quorvel.mark.slow\n"
                                          "@quorvel.mark.parametrize('a', [1])\n"
                                          "async def test_marked(a): pass\n");
  const std::string p = path.string();
  auto tests = extract_test_entries({path}, quorvel::prescan::Trust::Proving);
  // Entries come out in source order; test_ counts even though nothing follows the prefix, and the
  // async method of Tests is listed like a plain one.
  EXPECT_EQ((std::vector<std::string>{p + "::test_a", p + "::TestB::test_c", p + "::test_", p + "::Tests::test_d",
                                      p + "::test_outer", p + "::test_marked"}),
            names(tests));
  // With no decorators the mark field is still present, as an empty string.
  EXPECT_EQ((Fields{{"name", p + "::Tests::test_d"}, {"source", p}, {"lineno", "13"}, {"async", "true"}, {"mark", ""}}),
            fields(tests[3]));
  // lineno is the def line, not the first decorator's; the marks read slow,db because the qor
  // alias resolves to the same package, the repeated slow appears once in first-seen order, and
  // parametrize is not listed as a mark.
  EXPECT_EQ(
      (Fields{{"name", p + "::test_marked"}, {"source", p}, {"lineno", "22"}, {"async", "true"}, {"mark", "slow,db"}}),
      fields(tests[5]));
  // A plain def spells async as "false" rather than leaving the field out.
  EXPECT_EQ("false", *tests[0].get("async"));

  // A decorator of another package (or a name of quorvel's rebound) leaves the marks and whether
  // the test is async to the import: the file is listed from it, none of it from the reading.
  const auto other = tree.add("test_other.py", "import other\n@other.mark.x\ndef test_x(): pass\n");
  // Receives, in input order, the files that must be imported to be listed.
  std::vector<std::filesystem::path> to_import;
  // The whole file is deferred, so not even test_x is taken from the text.
  EXPECT_TRUE(extract_test_entries({other}, quorvel::prescan::Trust::Proving, &to_import).empty());
  EXPECT_EQ((std::vector<std::filesystem::path>{other}), to_import);
}

TEST(QueryTestEntries, OneRecordSpellsEveryField) {
  struct Case {
    std::optional<std::uint32_t> lineno;
    Fields expected;
  };
  // lineno 7 gives "7", 0 gives a present but empty field, and nullopt drops the field, so the
  // three records differ only in lineno.
  const Case cases[] = {
      {7, {{"name", "a.py::t"}, {"source", "a.py"}, {"lineno", "7"}, {"async", "true"}, {"mark", "db,slow"}}},
      // Line 0 is a line not known; a producer that never knows lines leaves the field out.
      {0, {{"name", "a.py::t"}, {"source", "a.py"}, {"lineno", ""}, {"async", "true"}, {"mark", "db,slow"}}},
      {std::nullopt, {{"name", "a.py::t"}, {"source", "a.py"}, {"async", "true"}, {"mark", "db,slow"}}},
  };
  // The other four fields stay fixed, so only lineno's spelling varies between cases.
  for (const Case& c : cases)
    EXPECT_EQ(c.expected,
              fields(test_entry(
                  {.name = "a.py::t", .source = "a.py", .lineno = c.lineno, .is_async = true, .marks = "db,slow"})));
}

TEST(QueryTestEntries, FilesThatDoNotParseOrCannotBeReadAddNothingAndAreNamed) {
  TempTree tree;
  // A syntax error in the parameter list makes the whole file unparsable.
  const auto broken = tree.add("test_broken.py", "def test_x(:\n");
  const auto good = tree.add("test_good.py", "def test_y(): pass\n");
  // Never created on disk, so reading it fails.
  const auto missing = tree / "test_missing.py";
  std::vector<std::filesystem::path> unreadable;
  // The same out-parameter that receives deferred files also collects files that yield nothing.
  auto tests = extract_test_entries({broken, missing, good}, quorvel::prescan::Trust::Proving, &unreadable);
  EXPECT_EQ(std::vector<std::string>{good.string() + "::test_y"}, names(tests));
  // Failed files are named in input order; good is absent because it parsed.
  EXPECT_EQ((std::vector<std::filesystem::path>{broken, missing}), unreadable);
  // With no registered marks and no readable file, no mark entry is made.
  auto marks = extract_mark_entries({broken, missing}, quorvel::prescan::Trust::Proving, {});
  EXPECT_TRUE(marks.empty());
}

TEST(QueryMarkEntries, RegisteredUsedAndClassOnlyMarks) {
  TempTree tree;
  // b is created and passed first, yet its path sorts after a's in used_in.
  const auto b = tree.add("b/test_b.py", "import quorvel as qor\n@qor.mark.slow\ndef test_b(): pass\n");
  const auto a = tree.add("a/test_a.py", "import quorvel\n"
                                         "@quorvel.mark.slow\n@quorvel.mark.slow\ndef test_a(): pass\n"
                                         "@quorvel.mark.on_class\nclass TestK:\n    def test_k(self): pass\n");
  // unused is registered but used nowhere; slow is both registered and used in two files.
  auto marks = extract_mark_entries({b, a}, quorvel::prescan::Trust::Proving, {"unused", "slow"});
  // Three marks, on_class, slow and unused: the registered list adds no second entry for slow.
  ASSERT_EQ(3u, marks.size());
  // Sorted by name; the files of a mark in byte order, each once; a class's mark is its tests'.
  EXPECT_EQ((Fields{{"name", "on_class"}, {"used_in", a.string()}}), fields(marks[0]));
  // a's two slow decorators give one listing of a, and a comes before b by byte order though b was
  // passed first.
  EXPECT_EQ((Fields{{"name", "slow"}, {"used_in", a.string() + "," + b.string()}}), fields(marks[1]));
  // A registered mark that no file uses still gets an entry, with an empty used_in.
  EXPECT_EQ((Fields{{"name", "unused"}, {"used_in", ""}}), fields(marks[2]));
}

TEST(QueryStaticEntries, OneParallelPassGivesWhatTheTwoPassesGive) {
  TempTree tree;
  std::vector<std::filesystem::path> files;
  for (int i = 0; i < 40; ++i) {
    std::string text = "import quorvel as qor\n";
    // Files 3, 10, 17, 24, 31 and 38 get a syntax error and must drop out of both results.
    if (i % 7 == 3) text += "def test_bad(:\n";
    // Marks m0 to m4 repeat every five files, so each is used in up to eight files; m1 is also
    // registered.
    text += "@qor.mark.m" + std::to_string(i % 5) + "\ndef test_" + std::to_string(i) + "(): pass\n";
    // Every file also has an async class method marked shared, covering class tests and method
    // marks.
    text += "class TestC:\n    @qor.mark.shared\n    async def test_method(self): pass\n";
    files.push_back(tree.add("test_" + std::to_string(i) + ".py", text));
  }
  const std::vector<std::string> registered = {"registered", "m1"};
  // Returns the test entries and the mark entries as a pair from one reading of the files.
  auto [tests, marks] = extract_test_and_mark_entries(files, quorvel::prescan::Trust::Proving, registered);
  auto fields_of = [](const std::vector<QueryEntry>& entries) {
    std::vector<Fields> out;
    for (const auto& e : entries) out.push_back(fields(e));
    return out;
  };
  // Each result must equal the separate call field for field and in the same order.
  EXPECT_EQ(fields_of(extract_test_entries(files, quorvel::prescan::Trust::Proving)), fields_of(tests));
  EXPECT_EQ(fields_of(extract_mark_entries(files, quorvel::prescan::Trust::Proving, registered)), fields_of(marks));
  // Guards against both sides being empty and so trivially equal.
  EXPECT_FALSE(tests.empty());
}

// The inspector's first view: a test is left out only where the text proves the filter does not
// select it.
TEST(QueryStaticEntries, TheFirstViewLeavesOutOnlyWhatTheTextProves) {
  TempTree tree;
  const auto file =
      tree.add("test_f.py", "import quorvel as qor\n@qor.mark.parametrize('n', [1, 3])\ndef test_n(n): pass\n"
                            "def test_a(): pass\n@qor.mark.slow\ndef test_s(): pass\n");
  // The slow mark on test_w is applied by a call inside a loop, which the text alone cannot
  // resolve.
  const auto looped = tree.add("test_l.py", "import quorvel as qor\ndef test_w(): pass\n"
                                            "for t in (test_w,):\n    qor.mark.slow(t)\n");
  // Runs the combined pass with an optional filter and failed-id set, and keeps only each name's
  // last path component, such as test_f.py::test_n.
  auto names = [&](const Expr* expr, const quorvel::types::NodeIdSet* failed) {
    std::vector<std::string> out;
    for (const auto& e :
         extract_test_and_mark_entries({file, looped}, quorvel::prescan::Trust::Proving, {}, expr, failed).first)
      out.push_back(std::filesystem::path(*e.get("name")).filename().string());
    return out;
  };
  const std::string f = file.string();
  // A failed case of a test whose cases the text does not name may be that test's.
  quorvel::types::NodeIdSet failed{f + "::test_n[3]", f + "::test_s"};
  // With only the failed set, test_n stays because its case ids are not spelled in the text,
  // test_s matches exactly, and test_a and test_w go since no failed id can be theirs.
  EXPECT_EQ((std::vector<std::string>{"test_f.py::test_n", "test_f.py::test_s"}), names(nullptr, &failed));
  // With no resource given, compile parses without checking predicates.
  auto slow = quorvel::query::compile("mark(slow)", std::nullopt);
  ASSERT_TRUE(slow);
  // The loop's mark is unknown: the test stays.
  EXPECT_EQ((std::vector<std::string>{"test_f.py::test_s", "test_l.py::test_w"}), names(&*slow, nullptr));
}

TEST(QueryFixtureDeps, MergedByTheIdCutAtItsFirstBracket) {
  // tests[3] has no name, tests[4] has no matching record, and test_q starts with an old uses
  // value.
  std::vector<QueryEntry> tests = {
      entry({{"name", "a.py::test_p"}}), entry({{"name", "a.py::test_q"}, {"uses", "old"}}),
      entry({{"name", "a.py::TestK::test_m"}}), entry({{"source", "a.py"}}), entry({{"name", "a.py::test_none"}})};
  // Each record's test_node_id is cut at its first '[', so a.py::test_q[x[y]] becomes
  // a.py::test_q.
  const std::vector<QueryEntry> records = {
      entry({{"test_node_id", "a.py::test_p[1]"}, {"fixture_names", "db,tmp"}}),
      entry({{"test_node_id", "a.py::test_p[2]"}, {"fixture_names", "other"}}),
      entry({{"test_node_id", "a.py::test_q"}}),  // no fixture names: skipped
      entry({{"test_node_id", "a.py::test_q[x[y]]"}, {"fixture_names", ""}}),
      entry({{"test_node_id", "a.py::TestK::test_m"}, {"fixture_names", "conn"}}),
  };
  // Both test_p records cut to a.py::test_p; the result keeps db,tmp from the first, not other
  // from the second.
  merge_fixture_deps(tests, records);
  EXPECT_EQ("db,tmp", *tests[0].get("uses"));
  // test_q's first record has no fixture_names and is skipped, so the value comes from the
  // test_q[x[y]] record, an empty string.
  EXPECT_EQ("", *tests[1].get("uses"));  // an earlier value is replaced
  EXPECT_EQ("conn", *tests[2].get("uses"));
  // An entry without a name is never matched and gains no uses field.
  EXPECT_EQ(nullptr, tests[3].get("uses"));
  // A test with no record is left without a uses field rather than given an empty one.
  EXPECT_EQ(nullptr, tests[4].get("uses"));
}
