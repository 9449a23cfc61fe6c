/*
 * Checks how collected tests are selected: glob detection, node-id prefix matching, filtering by
 * node ids and path targets in target order, reporting of unmatched targets, pre-collection file
 * checks, last-failed ordering, marker validation and grouping into module and package tasks. The
 * helpers build shared TestItems from id strings and turn results back into id lists for
 * comparison.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "filter/grouping.h"
#include "filter/last_failed.h"
#include "filter/markers.h"
#include "filter/node_ids.h"
#include "util/glob_chars.h"

using namespace quorvel::filter;
using quorvel::types::MarkerSet;
using quorvel::types::NodeId;
using quorvel::types::TargetPositions;
using quorvel::types::TestItem;
using quorvel::types::TestItemPtr;

namespace {

// Builds one item carrying only a node id and markers.
TestItemPtr item(std::string_view id, std::vector<std::string> markers = {}) {
  auto t = std::make_shared<TestItem>();
  t->node_id = NodeId(id);
  t->markers = MarkerSet::from(std::move(markers));
  return t;
}

std::vector<TestItemPtr> items(std::initializer_list<const char*> ids) {
  std::vector<TestItemPtr> out;
  for (auto id : ids) out.push_back(item(id));
  return out;
}

std::vector<std::string> ids(const std::vector<TestItemPtr>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i->node_id.str());
  return out;
}

std::vector<NodeId> selectors(std::initializer_list<const char*> texts) {
  std::vector<NodeId> out;
  for (auto t : texts) out.emplace_back(std::string_view(t));
  return out;
}

}  // namespace

TEST(Filter, GlobCharsAndPrefixes) {
  EXPECT_TRUE(quorvel::util::contains_glob_chars("tests/*.py::t"));
  EXPECT_TRUE(quorvel::util::contains_glob_chars("a.py::t?"));
  // Brackets leave a selector literal, in a case id and in a file name alike.
  EXPECT_FALSE(quorvel::util::contains_glob_chars("a.py::t[1]"));
  EXPECT_FALSE(quorvel::util::contains_glob_chars("a.py::t[a b:c]"));
  EXPECT_FALSE(quorvel::util::contains_glob_chars("t[ab].py::t"));
  EXPECT_TRUE(quorvel::util::contains_glob_chars("a.py::t[*]"));
  EXPECT_FALSE(quorvel::util::contains_glob_chars("a.py::t]{x}"));
  EXPECT_FALSE(quorvel::util::contains_glob_chars("\\\\?\\C:\\a.py::t"));
  EXPECT_TRUE(quorvel::util::contains_glob_chars("\\\\?\\C:\\*.py"));

  struct Case {
    const char* candidate;
    const char* selector;
    bool both;
    bool expected;
  };
  // A candidate matches when it equals the selector or continues it at "[" or "::", never mid-name
  // as with test_xy. With the third argument true the match also runs the other way, so test_x
  // matches the selector test_x[3], but it still misses test_xy.
  for (auto c : std::vector<Case>{
           {"a.py::test_x", "a.py::test_x", false, true},
           {"a.py::test_x[1]", "a.py::test_x", false, true},
           {"a.py::test_x::inner", "a.py::test_x", false, true},
           {"a.py::test_xy", "a.py::test_x", false, false},
           {"a.py::test_x", "a.py::test_x[3]", false, false},
           {"a.py::test_x", "a.py::test_x[3]", true, true},
           {"a.py::TestC::test_m", "a.py::TestC", true, true},
           {"a.py::test_x", "a.py::test_xy", true, false},
       })
    EXPECT_EQ(c.expected, matches_node_id_prefix(c.candidate, c.selector, c.both))
        << c.candidate << " / " << c.selector;

  // Each bracket becomes a one-character class, so a glob reads "a[1]" literally.
  EXPECT_EQ("a[[]1[]]", escape_node_id_brackets("a[1]"));
}

TEST(Filter, FilterByNodeIds) {
  auto all =
      items({"/r/tests/a.py::test_x", "/r/tests/a.py::test_x[1]", "/r/tests/a.py::test_x[2]", "/r/tests/a.py::test_xy",
             "/r/tests/sub/c.py::test_x", "/r/tests/b.py::test_y", "/r/tests/b.py::test_z"});
  struct Case {
    std::vector<NodeId> selectors;
    TargetPositions targets;
    std::vector<std::string> expected;
  };
  // Each case holds selectors, path targets with their positions plus the selectors' positions,
  // and the expected ids, and results follow those positions. In the sixth case test_x[2] at 0
  // leads, and the pattern at 1 adds its matches from every file in collection order. b.py at 2
  // then adds only test_y, and a.py at 3 adds nothing new.
  const std::vector<Case> cases = {
      {{}, {}, ids(all)},
      {selectors({"/r/tests/a.py::test_x"}),
       {},
       {"/r/tests/a.py::test_x", "/r/tests/a.py::test_x[1]", "/r/tests/a.py::test_x[2]"}},
      // A parametrised case is literal: exactly that case.
      {selectors({"/r/tests/a.py::test_x[1]"}), {}, {"/r/tests/a.py::test_x[1]"}},
      // "*" crosses "/".
      {selectors({"/r/tests/*.py::test_x"}), {}, {"/r/tests/a.py::test_x", "/r/tests/sub/c.py::test_x"}},
      // A path given whole keeps all of its files; the selector adds test_y of b.py, each in the
      // order of its target.
      {selectors({"/r/tests/b.py::test_y"}),
       {{{"/r/tests/a.py", 1}, {"/r/tests/sub", 2}}, {0}},
       {"/r/tests/b.py::test_y", "/r/tests/a.py::test_x", "/r/tests/a.py::test_x[1]", "/r/tests/a.py::test_x[2]",
        "/r/tests/a.py::test_xy", "/r/tests/sub/c.py::test_x"}},
      // A path holding a selector's file keeps all of it, and a pattern beside a path selects in
      // every file; each test once, at its first target.
      {selectors({"/r/tests/a.py::test_x[2]", "/r/*.py::{test_x*,test_z}"}),
       {{{"/r/tests/b.py", 2}, {"/r/tests/a.py", 3}}, {0, 1}},
       {"/r/tests/a.py::test_x[2]", "/r/tests/a.py::test_x", "/r/tests/a.py::test_x[1]", "/r/tests/a.py::test_xy",
        "/r/tests/sub/c.py::test_x", "/r/tests/b.py::test_z", "/r/tests/b.py::test_y"}},
      // Whole components: /r/tests/s holds no file of /r/tests/sub.
      {selectors({"/r/tests/b.py::test_z"}), {{{"/r/tests/s", 0}}, {1}}, {"/r/tests/b.py::test_z"}},
      // An invalid glob selects nothing.
      {selectors({"/r/tests/{a.py::*"}), {}, {}},
  };
  // Standard error is captured across all cases so the single warning can be checked after the
  // loop.
  testing::internal::CaptureStderr();
  for (const auto& c : cases) EXPECT_EQ(c.expected, ids(filter_by_node_ids(all, c.selectors, c.targets)));
  // The invalid glob is named once on standard error, not silently dropped.
  const std::string warned = testing::internal::GetCapturedStderr();
  // The warning must start the output and be its only line.
  EXPECT_EQ(0u, warned.rfind("warning: invalid glob pattern '/r/tests/{a.py::*': ", 0)) << warned;
  EXPECT_EQ(1, std::count(warned.begin(), warned.end(), '\n')) << warned;

  // A case id that names no case is unmatched like any other id; patterns never are.
  EXPECT_EQ(std::vector<NodeId>(selectors({"/r/tests/a.py::test_nope", "/r/tests/a.py::test_q[1]",
                                           "/r/tests/a.py::test_x[3]", "/r/tests/b.py::test_y[1]"})),
            unmatched_literal_targets(
                selectors({"/r/tests/a.py::test_x", "/r/tests/a.py::test_nope", "/r/tests/a.py::test_q[1]",
                           "/r/tests/a.py::test_x[2]", "/r/tests/a.py::test_x[3]", "/r/tests/b.py::test_y[1]",
                           "/r/*.py::nope", "/r/tests/a.py::test_x[*]"}),
                all));
  // With no items every literal target is unmatched, a bare path as well as a node id. Above,
  // unmatched ids come back in input order, including the case id of an existing test, and
  // patterns never come back.
  EXPECT_EQ(2u, unmatched_literal_targets(selectors({"/r/a.py::t", "/r/b.py"}), {}).size());
}

TEST(Filter, RenderUnmatchedTargets) {
  const std::string tail = "\nA node ID that matches no test is a usage error, not an empty run.\n"
                           "Nothing ran. See docs/user/reference/exit-codes.md.\n";
  struct Case {
    const char* target;
    const char* root;
    const char* shown;
  };
  // A node id under the root, on whole components and with or without the root's trailing slash,
  // is shown relative to it. Ids elsewhere, under the root "/", naming the root itself, or bare
  // paths without "::" stay absolute.
  for (auto c : std::vector<Case>{
           {"/r/tests/a.py::test_nope", "/r", "tests/a.py::test_nope"},
           {"/r/tests/a.py::test_nope", "/r/", "tests/a.py::test_nope"},
           {"/elsewhere/a.py::t", "/r", "/elsewhere/a.py::t"},
           {"/rx/a.py::t", "/r", "/rx/a.py::t"},
           {"/r/a.py::t", "/", "/r/a.py::t"},
           {"/r::t", "/r", "/r::t"},
           {"/r/tests/a.py", "/r", "/r/tests/a.py"},
       })
    EXPECT_EQ(std::string("error: no such test\n  ") + c.shown + "\n" + tail,
              render_unmatched_targets(selectors({c.target}), c.root))
        << c.target;
}

// Decides from prescanned test names and classes whether a file may hold a selected test. A case
// id or a class matches its test, and a pattern whose case part the prescan cannot check passes
// when its name part fits. A path target covering the file, itself or its directory, keeps it
// whatever the selectors say.
TEST(Filter, FileMatchesNodeIds) {
  const std::vector<PrescannedTest> tests = {{"test_x", std::nullopt}, {"test_m", "TestC"}};
  struct Case {
    std::vector<std::string> selectors;
    TargetPositions targets;
    bool expected;
  };
  for (const auto& c : std::vector<Case>{
           {{}, {}, true},
           {{"t/a.py::test_x[3]"}, {}, true},
           {{"t/a.py::TestC"}, {}, true},
           {{"t/a.py::TestC::test_m"}, {}, true},
           {{"t/a.py::test_y"}, {}, false},
           {{"t/*.py::test_?"}, {}, true},
           {{"t/*.py::nope"}, {}, false},
           {{"t/a.py::test_x[1*"}, {}, true},  // a pattern over case ids the reading has not seen
           {{"t/a.py::test_y[1*"}, {}, false},
           {{"t/b.py::test_y"}, {{{"t/a.py", 1}}, {0}}, true},  // a.py came by a path argument
           {{"t/b.py::test_y"}, {{{"t", 1}}, {0}}, true},       // so did the directory
           {{"t/b.py::test_y"}, {{{"t/b.py", 1}}, {0}}, false},
           {{"t/a.py::test_y"}, {{{"t/a.py", 1}}, {0}}, true},  // a path beside a node id of its file
       })
    EXPECT_EQ(c.expected, file_matches_node_ids("t/a.py", tests, c.selectors, c.targets)) << c.selectors.size();
  // Without prescanned tests a file matches no selector, even one naming it.
  EXPECT_FALSE(file_matches_node_ids("t/a.py", {}, {"t/a.py::test_x"}, {}));
}

// Both functions keep collection order rather than the order of the failed list. Ids that name no
// item are ignored, and an empty list leaves the order unchanged.
TEST(Filter, LastFailed) {
  auto all = items({"a::1", "a::2", "b::1", "b::2"});
  EXPECT_EQ((std::vector<std::string>{"a::2", "b::2"}), ids(filter_last_failed(all, {"b::2", "a::2", "zzz"})));
  EXPECT_EQ((std::vector<std::string>{"a::2", "b::2", "a::1", "b::1"}), ids(sort_failed_first(all, {"b::2", "a::2"})));
  EXPECT_TRUE(filter_last_failed(all, {"zzz"}).empty());
  EXPECT_EQ(ids(all), ids(sort_failed_first(all, {})));
}

// Only unregistered markers are reported, each error naming the marker and the test, with a hint.
// skip, xfail, timeout and inprocess pass unregistered; without registrations, known fails as
// well.
TEST(Filter, ValidateMarkers) {
  std::vector<TestItemPtr> all = {item("a.py::t1", {"skip", "xfail", "timeout", "inprocess", "known"}),
                                  item("a.py::t2", {"slow"})};
  auto errors = validate_markers(all, {"known"});
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ("unknown marker 'slow' on a.py::t2\nHint: register it in pyproject.toml:\n  [tool.quorvel]\n"
            "  markers = [\"slow: <description>\"]",
            errors[0].to_string());
  EXPECT_EQ(2u, validate_markers(all, {}).size());
}

TEST(Filter, Grouping) {
  // A module's tests join its group whether they follow one another or not, and a path written
  // with a doubled separator is the same module.
  auto all = items({"/p/sub/test_a.py::t1", "/q/test_c.py::t1", "/p/sub/test_a.py::t2", "/p/sub/test_a.py::t3",
                    "/p//sub/test_a.py::t4", "/p/test_b.py::t1", "/pkg/test_d.py::t1", "noid"});
  // Groups are ordered by first appearance, and the doubled-separator spelling merges under the
  // path first seen. The item without :: lands in a group with an empty path.
  auto modules = group_by_module(all);
  ASSERT_EQ(5u, modules.size());
  EXPECT_EQ("/p/sub/test_a.py", modules[0].path);
  EXPECT_EQ((std::vector<std::string>{"/p/sub/test_a.py::t1", "/p/sub/test_a.py::t2", "/p/sub/test_a.py::t3",
                                      "/p//sub/test_a.py::t4"}),
            ids(modules[0].items));
  EXPECT_EQ((std::vector<std::string>{"/q/test_c.py::t1"}), ids(modules[1].items));
  EXPECT_EQ("", modules[4].path);

  // With no package directories, every module becomes its own task without a package.
  auto alone = group_by_package(modules, {});
  ASSERT_EQ(5u, alone.size());
  EXPECT_EQ("/q/test_c.py", alone[1].modules[0].path);
  EXPECT_FALSE(alone[1].package);

  // Modules under /p, /p/sub included, form one task under /p, placed after the loose ones. /pk is
  // no component of /pkg, so test_d stays alone.
  auto tasks = group_by_package(modules, {"/p", "/p/sub", "/pk"});
  ASSERT_EQ(4u, tasks.size());
  EXPECT_EQ("/q/test_c.py", tasks[0].modules[0].path);
  EXPECT_EQ("/pkg/test_d.py", tasks[1].modules[0].path);
  EXPECT_EQ("", tasks[2].modules[0].path);
  ASSERT_TRUE(tasks[3].package);
  EXPECT_EQ("/p", *tasks[3].package);
  EXPECT_EQ((std::vector<std::string>{"/p/sub/test_a.py::t1", "/p/sub/test_a.py::t2", "/p/sub/test_a.py::t3",
                                      "/p//sub/test_a.py::t4", "/p/test_b.py::t1"}),
            ids(tasks[3].items()));
}
