/*
 * Pins down the wire form of the task line sent to a worker: field order, which optional keys
 * appear, and how served modules, markers, escapes and plugin settings are written. Items from
 * make_item are wrapped into WorkerTask modules. serialize_task fills a string, while
 * write_task_line sends the same line through a TaskWriter. RecordingWriter is that writer here:
 * it keeps the bytes and counts flushes. The shared fragments are serialized separately and placed
 * into the task as text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <toml++/toml.h>

#include "worker_result/plugin_settings.h"
#include "worker_result/wire.h"

using namespace quorvel::worker_result;
using namespace quorvel::json;
using namespace quorvel::types;

namespace {

// The node id comes from NodeId::make; the expected lines show it as path::fn, with [param]
// appended when a param id is given.
TestItem make_item(std::string path, std::string fn, std::optional<std::string> param,
                   std::vector<std::string> markers) {
  TestItem item;
  item.node_id = NodeId::make(path, fn, param);
  item.fn_name = SharedText(fn);
  item.param_id = std::move(param);
  item.markers = MarkerSet::from(std::move(markers));
  return item;
}

// Stands in for the worker's stdin: write appends to written, flush only counts, and closed sets
// what is_closed reports, so a test can make the writer look closed without a process.
class RecordingWriter : public TaskWriter {
 public:
  bool closed = false;
  std::string written;
  int flushes = 0;
  bool is_closed() const override { return closed; }
  quorvel::Result<quorvel::Ok> write(std::string_view bytes) override {
    written += bytes;
    return quorvel::Ok{};
  }
  quorvel::Result<quorvel::Ok> flush() override {
    ++flushes;
    return quorvel::Ok{};
  }
};

}  // namespace

TEST(TaskLine, ExactCompactLine) {
  TestItem plain = make_item("tests/t.py", "test_a", std::nullopt, {});
  // The markers go in as custom, timeout, skip; the expected line shows MarkerSet writing them as
  // skip, timeout, custom.
  TestItem marked = make_item("tests/t.py", "test_b", "1-2", {"custom", "timeout", "skip"});
  WorkerTask task;
  task.modules.push_back({"tests/t.py", {WorkerTaskItem::from(plain), WorkerTaskItem::from(marked)}});
  // Empty fragments still produce [] and a plugins object with empty modules and settings, as the
  // expected line shows.
  task.conftest_paths = serialize_conftest_paths({});
  task.fixture_modules = serialize_fixture_modules({});
  task.plugins = serialize_plugins({}, toml::table{});
  task.keep_tmp = "cleanup";
  task.rootdir = "/r";

  std::string line;
  serialize_task(task, line);
  // With no limit and every flag unset, timeout_secs is written as null, while show_locals and the
  // later optional keys are left out entirely.
  EXPECT_EQ(
      R"({"protocol_version":12,"modules":[{"module_path":"tests/t.py","items":[)"
      R"({"fn_name":"test_a","param_id":null,"node_id":"tests/t.py::test_a","markers":[]},)"
      R"({"fn_name":"test_b","param_id":"1-2","node_id":"tests/t.py::test_b[1-2]","markers":["skip","timeout","custom"]}]}],)"
      R"("conftest_paths":[],"fixture_modules":[],"plugins":{"modules":[],"settings":{}},)"
      R"("timeout_secs":null,"keep_tmp":"cleanup","rootdir":"/r"})",
      line);

  task.timeout_secs = 30;
  task.show_locals = true;
  task.show_internals = true;
  task.exact_roads = true;
  task.maxfail = 2;
  task.import_first = quorvel::types::SharedText(R"({"collected":["a.py"],"served":[]})");
  line.clear();
  serialize_task(task, line);
  // The optional keys follow rootdir in a fixed order, and import_first is spliced in as raw JSON
  // rather than quoted as a string.
  EXPECT_NE(std::string::npos, line.find(R"("timeout_secs":30,"keep_tmp":"cleanup","rootdir":"/r","show_locals":true,)"
                                         R"("show_internals":true,"exact_roads":true,"maxfail":2,)"
                                         R"("import_first":{"collected":["a.py"],"served":[]}})"));
  task.import_first = {};

  // A served module: `true` when its items are all the module cache gave, their names otherwise.
  std::vector<TestItemPtr> served{std::make_shared<TestItem>(plain), std::make_shared<TestItem>(marked)};
  task.modules[0].served = &served;
  line.clear();
  serialize_task(task, line);
  EXPECT_NE(std::string::npos, line.find(R"("markers":["skip","timeout","custom"]}],"served":true}],)"));
  // A third item makes the served list differ from the module's two items, so names with their
  // param ids are written instead of true.
  served.push_back(std::make_shared<TestItem>(make_item("tests/t.py", "test_c", std::nullopt, {})));
  line.clear();
  serialize_task(task, line);
  EXPECT_NE(std::string::npos, line.find(R"(}],"served":[["test_a",null],["test_b","1-2"],["test_c",null]]}],)"));
  task.modules[0].served = nullptr;

  // Off is written as absent, never as false.
  task.show_locals = false;
  // Both false and an empty optional count as off, and a maxfail of 0 is left out like the flags.
  task.show_internals = std::nullopt;
  task.exact_roads = false;
  task.maxfail = 0;
  line.clear();
  serialize_task(task, line);
  EXPECT_EQ(std::string::npos, line.find("show_"));
  EXPECT_EQ(std::string::npos, line.find("exact_roads"));
  EXPECT_EQ(std::string::npos, line.find("maxfail"));
}

TEST(TaskLine, EscapesKeepTheTaskOnOneLine) {
  // Quotes, a backslash, tab, newline and a control character must all come out escaped, so that
  // no raw newline lands inside the line.
  TestItem odd = make_item("dir \"q\"\\x.py", "test_\t\n", std::nullopt, {"\x1f"});
  WorkerTask task;
  task.modules.push_back({odd.module_path(), {WorkerTaskItem::from(odd)}});
  task.rootdir = "/röot";
  RecordingWriter writer;
  ASSERT_TRUE(write_task_line(task, writer));
  EXPECT_EQ(1, writer.flushes);
  ASSERT_FALSE(writer.written.empty());
  EXPECT_EQ('\n', writer.written.back());
  // The only newline is the last byte, so the whole task stays on one line.
  EXPECT_EQ(writer.written.size() - 1, writer.written.find('\n'));
  EXPECT_NE(std::string::npos, writer.written.find(R"("module_path":"dir \"q\"\\x.py")"));
  EXPECT_NE(std::string::npos, writer.written.find(R"("fn_name":"test_\t\n")"));
  EXPECT_NE(std::string::npos, writer.written.find(R"("markers":["\u001f"])"));
  EXPECT_NE(std::string::npos, writer.written.find("\"rootdir\":\"/röot\""));
  // The line is valid JSON even when built without the run's fragments.
  EXPECT_TRUE(is_json(writer.written));

  writer.closed = true;
  writer.written.clear();
  auto closed = write_task_line(task, writer);
  ASSERT_FALSE(closed);
  EXPECT_EQ("worker stdin is already closed", closed.error().message);
  // A closed writer is refused before any byte is written.
  EXPECT_TRUE(writer.written.empty());
}

TEST(TaskLine, SharedFragments) {
  EXPECT_EQ(R"(["a/conftest.py","b c/conftest.py"])",
            serialize_conftest_paths({"a/conftest.py", "b c/conftest.py"}).view());

  // The fixture entry {"db", 3} does not appear in the fragment; only module and anchor are
  // written.
  FixtureModule fm{"pkg/__fixtures__.py", "pkg", {{"db", 3}}};
  EXPECT_EQ(R"([{"module":"pkg/__fixtures__.py","anchor":"pkg"}])", serialize_fixture_modules({fm}).view());

  // The tables are given out of order to show that keys are sorted at every depth, including the
  // inline table inside the list.
  auto settings = toml::parse(R"(
    [b]
    z = 1
    a = "x"
    [a]
    f = 1.5
    inf = inf
    ninf = -inf
    nan = nan
    flag = true
    list = [1, "two", { y = 1, x = 2 }]
    when = 1979-05-27T07:32:00Z
  )");
  // Plugin modules keep their given order, unlike settings keys. Non-finite floats become
  // Infinity, -Infinity and NaN, and the datetime becomes a string.
  EXPECT_EQ(
      R"({"modules":["p1","p0"],"settings":{"a":{"f":1.5,"flag":true,"inf":Infinity,)"
      R"("list":[1,"two",{"x":2,"y":1}],"nan":NaN,"ninf":-Infinity,"when":"1979-05-27T07:32:00Z"},"b":{"a":"x","z":1}}})",
      serialize_plugins({"p1", "p0"}, settings).view());
}
