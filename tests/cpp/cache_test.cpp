#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cache/atomic_write.h"
#include "cache/build_identity.h"
#include "cache/content_hash.h"
#include "cache/environ_key.h"
#include "cache/timing_cache.h"
#include "json/value.h"
#include "worker_result/item_json.h"

using namespace quorvel::cache;
using namespace quorvel::types;
namespace fs = std::filesystem;

namespace {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() / ("quorvel_cache_test_" + std::to_string(::getpid()) + "_" +
                                         std::to_string(counter++) + "_" + std::to_string(std::random_device{}()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TestItemPtr item(const std::string& node_id) {
  auto it = std::make_shared<TestItem>();
  it->node_id = NodeId(node_id);
  it->fn_name = SharedText(std::string(node_id.substr(node_id.rfind("::") + 2)));
  return it;
}

TestTiming timing(const std::string& id, double ms, OutcomeKind kind = OutcomeKind::Passed) {
  return TestTiming{NodeId(id), ms, kind};
}

TestCache parsed(const std::string& text) {
  auto c = TestCache::parse(text);
  EXPECT_TRUE(c) << text;
  return c ? std::move(*c) : TestCache::empty();
}

// The cache as a run reads it: holding on to the text, module entries unread until served.
std::optional<TestCache> kept(const std::string& text) {
  return TestCache::parse_kept(std::make_shared<const std::string>(text), {});
}

// Where two large texts part, for a failure message that does not print them whole.
std::string where_they_differ(const std::string& a, const std::string& b) {
  const auto at = static_cast<std::size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
  if (at == a.size() && at == b.size()) return "the same";
  return "they differ at byte " + std::to_string(at) + ": \"" + a.substr(at, 80) + "\" against \"" + b.substr(at, 80) +
         "\"";
}

// A minimal valid file holding the given timings entries.
std::string file_with(const std::string& timings) { return R"({"version": 2, "timings": {)" + timings + "}}"; }

}  // namespace

TEST(CacheFile, WritesSortedPrettyLayoutWithoutFinalNewline) {
  EXPECT_EQ("{\n  \"version\": 2,\n  \"timings\": {},\n  \"modules\": {}\n}", TestCache::empty().to_json());

  TestCache c = TestCache::empty();
  c.merge_timings(std::vector{timing("t.py::b", 12), timing("t.py::a", 0.25), timing("t.py::c", 1e21)}, {}, 3);
  c.record_timing_outcomes(std::vector{timing("t.py::b", 12, OutcomeKind::Flaky)});
  auto stored = std::make_shared<TestItem>();
  stored->node_id = NodeId("t.py::test_x");
  stored->fn_name = SharedText("test_x");
  stored->lineno = 4;
  c.update_module_cache("t.py", {1700000000, 31, 12345}, std::vector<TestItemPtr>{stored});

  const std::string expected = R"({
  "version": 2,
  "timings": {
    "t.py::a": {
      "duration_ms": 0.25,
      "age": 0,
      "last_outcome": null,
      "flaky_count": 0
    },
    "t.py::b": {
      "duration_ms": 12.0,
      "age": 0,
      "last_outcome": "flaky",
      "flaky_count": 1
    },
    "t.py::c": {
      "duration_ms": 1e+21,
      "age": 0,
      "last_outcome": null,
      "flaky_count": 0
    }
  },
  "modules": {
    "t.py": {
      "mtime_secs": 1700000000,
      "size": 31,
      "content_hash": 12345,
      "build": ")" + std::string(build_identity()) +
                               R"(",
      "items": [
        {
          "fn_name": "test_x",
          "lineno": 4,
          "markers": [],
          "param_id": null,
          "param_values": [],
          "is_async": false,
          "fixture_deps": [],
          "fixref_deps": [],
          "arranged": []
        }
      ]
    }
  }
})";
  EXPECT_EQ(expected, c.to_json());

  // What is written reads back to the same file.
  EXPECT_EQ(expected, parsed(expected).to_json());
}

TEST(CacheFile, NonFiniteDurationsStayReadable) {
  TestCache c = TestCache::empty();
  c.merge_timings(std::vector{timing("a::nan", std::nan("")), timing("a::inf", INFINITY)}, {}, 0);
  auto back = TestCache::parse(c.to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(0.0, back->timings().at("a::nan").duration_ms);
  EXPECT_EQ(std::numeric_limits<double>::max(), back->timings().at("a::inf").duration_ms);
}

TEST(CacheFile, UnreadableTextGivesNothing) {
  const std::string entry = R"({"duration_ms": 1.5, "age": 0})";
  const std::string bad[] = {
      R"({"version": 1, "timings": {}})",
      R"({"version": 3, "timings": {}})",
      R"({"version": 2, "timings": {}} x)",
      R"({"version": 2, "timings": {}}{})",
      R"({"version": 2, "version": 2, "timings": {}})",
      R"({"version": 2})",
      R"({"timings": {}})",
      R"({"version": "2", "timings": {}})",
      R"({"version": 2.0, "timings": {}})",
      R"([2, {}])",
      R"({"version": 2, "timings": []})",
      file_with(R"("a::b": {"duration_ms": 1, "age": 0, "age": 1})"),
      file_with(R"("a::b": {"duration_ms": 1, "age": 0, "flaky_count": 1, "flaky_count": 1})"),
      file_with(R"("a::b": {"age": 0})"),
      file_with(R"("a::b": {"duration_ms": 1})"),
      file_with(R"("a::b": {"duration_ms": null, "age": 0})"),
      file_with(R"("a::b": {"duration_ms": "1", "age": 0})"),
      file_with(R"("a::b": {"duration_ms": 1, "age": -1})"),
      file_with(R"("a::b": {"duration_ms": 1, "age": 4294967296})"),
      file_with(R"("a::b": {"duration_ms": 1, "age": 1.0})"),
      file_with(R"("a::b": {"duration_ms": 1, "age": 0, "last_outcome": 1})"),
      file_with(R"("a::b": {"duration_ms": 1, "age": 0, "flaky_count": null})"),
      file_with(R"("a::b": [1, 0])"),
      file_with("\"a::\xff\": " + entry),
      R"({"version": 2, "timings": {}, "modules": {"m.py": {"mtime_secs": 1}}})",
      R"({"version": 2, "timings": {}, "modules": {"m.py": {"mtime_secs": -1, "items": []}}})",
      R"({"version": 2, "timings": {}, "modules": {"m.py": {"mtime_secs": 1, "items": [{}]}}})",
      R"({"version": 2, "timings": {}, "modules": {"m.py": {"mtime_secs": 1, "mtime_secs": 1, "items": []}}})",
      R"({"version": 2, "timings": {}, "modules": null})",
      "",
      "{",
  };
  for (const std::string& text : bad) EXPECT_FALSE(TestCache::parse(text)) << text;
}

TEST(CacheFile, LenientReading) {
  // No modules; an entry without last_outcome and flaky_count; white space after the root.
  TestCache c = parsed(file_with(R"("a::b": {"duration_ms": 3, "age": 7})") + " \n\t");
  EXPECT_TRUE(c.modules().empty());
  const CacheEntry& e = c.timings().at("a::b");
  EXPECT_EQ(3.0, e.duration_ms);
  EXPECT_EQ(7u, e.age);
  EXPECT_FALSE(e.last_outcome);
  EXPECT_EQ(0u, e.flaky_count);
  EXPECT_FALSE(c.dirty());

  // Of a node id given twice the later entry wins; unknown keys are ignored anywhere.
  c = parsed(R"({"extra": [1, {"x": 1}], "version": 2, "timings": {
      "a::b": {"duration_ms": 1, "age": 1, "last_outcome": "passed"},
      "a::b": {"duration_ms": 2, "age": 2, "last_outcome": null, "note": "x", "flaky_count": 4}},
      "modules": {"m.py": {"mtime_secs": 1, "items": []}, "m.py": {"mtime_secs": 9, "items": []}}})");
  ASSERT_EQ(1u, c.timings().size());
  EXPECT_EQ(2.0, c.timings().at("a::b").duration_ms);
  EXPECT_FALSE(c.timings().at("a::b").last_outcome);
  EXPECT_EQ(4u, c.timings().at("a::b").flaky_count);
  EXPECT_EQ(9u, c.modules().at("m.py").mtime_secs);

  // Outcome names that are not recognised read as unknown.
  c = parsed(file_with(R"("a::b": {"duration_ms": 1, "age": 0, "last_outcome": "FAILED"})"));
  EXPECT_EQ(OutcomeKind::Unknown, c.timings().at("a::b").last_outcome);
}

// The cache decodes stored tests on its own, as the parser reads them; it must accept and
// refuse exactly what the stored-item reader of the worker records does, and read the same test.
TEST(CacheFile, StoredTestsReadAsTheItemReaderReadsThem) {
  const std::vector<std::string> items = {
      R"({"fn_name":"t","lineno":3,"markers":[],"param_values":[]})",
      R"({"fn_name":"t","lineno":3,"markers":["db","skip","db"],"param_values":[["a","1"]],"param_id":"1",)"
      R"("is_async":true,"fixture_deps":[["f","int"]],"fixref_deps":[["g",""]],"note":{"x":[1,[2]]}})",
      R"({"fn_name":"t","lineno":1,"markers":[],"param_values":[],"arranged":[{"value":"C","kind":"Type","x":[1]},["Name","n"]]})",
      R"(["t",3,[],null,[]])",
      R"(["t",3,["slow"],"id",[["a","b"]],false,[],[["x","y"]],[["Type","T"]]])",
      R"({"fn_name":"t","lineno":3,"param_values":[]})",
      R"({"fn_name":"t","lineno":3,"lineno":3,"markers":[],"param_values":[]})",
      R"({"fn_name":"t","lineno":-1,"markers":[],"param_values":[]})",
      R"({"fn_name":"t","lineno":3.0,"markers":[],"param_values":[]})",
      R"({"fn_name":"t","lineno":-0,"markers":[],"param_values":[]})",
      R"({"fn_name":"t","lineno":18446744073709551616,"markers":[],"param_values":[]})",
      R"({"fn_name":1,"lineno":3,"markers":[],"param_values":[]})",
      R"({"fn_name":"t","lineno":3,"markers":[1],"param_values":[]})",
      R"({"fn_name":"t","lineno":3,"markers":[[]],"param_values":[]})",
      R"({"fn_name":"t","lineno":3,"markers":[],"param_values":[],"is_async":null})",
      R"({"fn_name":"t","lineno":3,"markers":[],"param_values":[],"param_id":[]})",
      R"({"fn_name":"t","lineno":3,"markers":null,"param_values":[]})",
      R"({"fn_name":"t","lineno":3,"markers":[],"param_values":[["a"]]})",
      R"({"fn_name":"t","lineno":3,"markers":[],"param_values":[["a","b","c"]]})",
      R"({"fn_name":"t","lineno":3,"markers":[],"param_values":[{"a":"b"}]})",
      R"({"fn_name":"t","lineno":3,"markers":[],"param_values":[],"fixture_deps":[["a",1]]})",
      R"({"fn_name":"t","lineno":3,"markers":[],"param_values":[],"fixref_deps":{}})",
      R"(["t",3,[],null])",
      R"(["t",3,[],null,[],false,[],[],[],"extra"])",
      R"(["t",3,[],null,[],false,[],[],[],[]])",
      R"(["t",3,[],null,{}])",
      R"({"fn_name":"t","lineno":1,"markers":[],"param_values":[],"arranged":[{"kind":"name","value":"x"}]})",
      R"({"fn_name":"t","lineno":1,"markers":[],"param_values":[],"arranged":[{"kind":"Name"}]})",
      R"({"fn_name":"t","lineno":1,"markers":[],"param_values":[],"arranged":[{"kind":"Name","kind":"Name","value":"v"}]})",
      R"({"fn_name":"t","lineno":1,"markers":[],"param_values":[],"arranged":[["Name"]]})",
      R"({"fn_name":"t","lineno":1,"markers":[],"param_values":[],"arranged":[["Name","v","w"]]})",
      R"({"fn_name":"t","lineno":1,"markers":[],"param_values":[],"arranged":[["Name",["v"]]]})",
      R"({"fn_name":"t","lineno":1,"markers":[],"param_values":[],"arranged":["Name"]})",
      R"("t")",
      "null",
  };
  for (const std::string& text : items) {
    auto doc = quorvel::json::parse_json(text);
    ASSERT_TRUE(doc) << text;
    auto expected = quorvel::worker_result::read_stored_item(*doc);
    auto cache = TestCache::parse(R"({"version": 2, "timings": {}, "modules": {"m.py": {"mtime_secs": 1, "items": [)" +
                                  text + "]}}}");
    ASSERT_EQ(bool(expected), bool(cache)) << text;
    // Kept as text until served, the entry is checked as strictly and reads the same.
    auto lazy = kept(R"({"version": 2, "timings": {}, "modules": {"m.py": {"mtime_secs": 1, "size": 2, )"
                     R"("content_hash": 3, "build": ")" +
                     std::string(build_identity()) + R"(", "items": [)" + text + "]}}}");
    ASSERT_EQ(bool(expected), bool(lazy)) << text;
    if (!expected) continue;
    auto served = lazy->cached_module_items("m.py", {1, 2, 3});
    ASSERT_TRUE(served && served->size() == 1) << text;
    for (const TestItem* got_p : {cache->modules().at("m.py").items.at(0).get(), served->at(0).get()}) {
      const TestItem& got = *got_p;
      EXPECT_EQ(NodeId::make("m.py", expected->fn_name.view(), expected->param_id).view(), got.node_id.view()) << text;
      EXPECT_EQ(expected->fn_name, got.fn_name) << text;
      EXPECT_EQ(expected->lineno, got.lineno) << text;
      EXPECT_EQ(expected->markers.to_vec(), got.markers.to_vec()) << text;
      EXPECT_EQ(expected->param_id, got.param_id) << text;
      EXPECT_EQ(expected->param_values, got.param_values) << text;
      EXPECT_EQ(expected->is_async, got.is_async) << text;
      EXPECT_EQ(expected->fixture_deps, got.fixture_deps) << text;
      EXPECT_EQ(expected->fixref_deps, got.fixref_deps) << text;
      EXPECT_EQ(expected->arranged, got.arranged) << text;
    }
  }
}

// Stored tests in the writer's own layout are read without the general reader; whatever that
// reading accepts must come out as the general reader gives it, and a text it does not accept
// must still read as the general reader reads it. Each byte of the module entry is altered in a
// few ways, and the tests served from the altered file are compared with those of a full read.
TEST(CacheFile, StoredTestsInTheWritersLayoutReadAsTheGeneralReaderReadsThem) {
  auto make = [](std::string fn, std::uint64_t line) {
    auto it = std::make_shared<TestItem>();
    it->fn_name = SharedText(fn);
    it->lineno = line;
    return it;
  };
  std::vector<TestItemPtr> items;
  items.push_back(make("test_plain", 1));
  for (int n = 0; n < 2; ++n) {
    auto it = make("test_case", 7);
    it->param_id = std::to_string(n);
    it->param_values = {{"n", std::to_string(n)}, {"s", "x y"}};
    items.push_back(it);
  }
  auto rich = make("test_rich", 12);
  rich->markers = MarkerSet::from({"skip", "slow", "timeout"});
  rich->is_async = true;
  rich->fixture_deps = {{"db", "Db"}, {"tmp", ""}};
  rich->fixref_deps = {{"cfg", "conf"}};
  rich->arranged = {{ArrangedEntry::Kind::Type, "Base"}, {ArrangedEntry::Kind::Name, "helper"}};
  items.push_back(rich);
  auto escaped = make("test_\"q\"", 3);
  escaped->param_id = "caf\u00e9";
  escaped->param_values = {{"v", "tab\there"}};
  items.push_back(escaped);

  TestCache source = TestCache::empty();
  const FileStamp stamp{100, 40, 5};
  source.update_module_cache("m.py", stamp, items);
  const std::string text = source.to_json();
  const std::size_t entry_at = text.find("\"m.py\": {");
  ASSERT_NE(std::string::npos, entry_at);

  auto fields = [](const TestItem& it) {
    std::string out = std::string(it.node_id.view()) + "|" + std::string(it.fn_name.view()) + "|" +
                      std::to_string(it.lineno) + "|" + it.markers.join(",") + "|" + it.param_id.value_or("-") + "|" +
                      (it.is_async ? "async" : "sync");
    for (const auto& p : it.param_values) out += "|p:" + p.name + "=" + p.value;
    for (const auto& p : it.fixture_deps) out += "|f:" + p.first + "=" + p.second;
    for (const auto& p : it.fixref_deps) out += "|r:" + p.first + "=" + p.second;
    for (const auto& a : it.arranged)
      out += std::string("|a:") + (a.kind == ArrangedEntry::Kind::Type ? "T" : "N") + a.value;
    return out;
  };
  auto all = [&](const std::vector<TestItemPtr>& list) {
    std::vector<std::string> out;
    for (const auto& it : list) out.push_back(fields(*it));
    return out;
  };

  std::vector<TestItemPtr> expected_items;
  for (const auto& it : items) {
    auto copy = std::make_shared<TestItem>(*it);
    copy->node_id = NodeId::make("m.py", it->fn_name.view(), it->param_id);
    expected_items.push_back(copy);
  }
  auto whole = kept(text);
  ASSERT_TRUE(whole);
  auto served = whole->cached_module_items("m.py", stamp);
  ASSERT_TRUE(served);
  EXPECT_EQ(all(expected_items), all(*served));
  // The writer's own layout is taken as it is, escapes only leave it to the general reader.
  const std::string plain_entry = module_entry_text(whole->modules().at("m.py"));
  source.update_module_cache("plain.py", stamp, std::vector(items.begin(), items.end() - 1));
  const std::string plain = module_entry_text(source.modules().at("plain.py"));
  ASSERT_TRUE(read_laid_out_items("plain.py", plain));
  EXPECT_EQ(items.size() - 1, read_laid_out_items("plain.py", plain)->size());
  EXPECT_FALSE(read_laid_out_items("m.py", plain_entry));

  std::size_t compared = 0;
  for (std::size_t at = entry_at; at < text.size(); ++at) {
    for (const std::string& with : {std::string(), std::string(" "), std::string("0"), std::string("\"")}) {
      std::string altered = text;
      altered.replace(at, 1, with);
      auto general = TestCache::parse(altered);
      auto lazy = kept(altered);
      ASSERT_EQ(bool(general), bool(lazy)) << at;
      if (!general) continue;
      auto module = general->modules().find("m.py");
      auto got = lazy->cached_module_items("m.py", stamp);
      if (module == general->modules().end() || module->second.size != stamp.size ||
          module->second.content_hash != stamp.content_hash || module->second.mtime_secs != stamp.mtime_secs ||
          module->second.build != build_identity()) {
        EXPECT_FALSE(got) << at;
        continue;
      }
      ASSERT_TRUE(got) << at;
      EXPECT_EQ(all(module->second.items), all(*got)) << "altered at " << at << " with '" << with << "'";
      ++compared;
      // Whatever the layout reading still takes of the entry alone reads as the general reader has it.
      std::string entry = altered.substr(altered.find('{', entry_at));
      const std::size_t entry_end = entry.rfind("\n  }\n}");
      if (entry_end == std::string::npos) continue;
      entry.resize(entry_end);
      if (auto direct = read_laid_out_items("m.py", entry)) {
        EXPECT_EQ(all(module->second.items), all(*direct)) << "altered at " << at << " with '" << with << "'";
      }
    }
  }
  EXPECT_GT(compared, 100u);

  // A large module is read in parts side by side: they join up as one read, and a test that only
  // the general reader takes (an escape) anywhere among them hands the whole entry over to it.
  std::vector<TestItemPtr> many;
  for (int n = 0; n < 4000; ++n) {
    auto it = make(n % 3 == 0 ? "test_other" : "test_case", static_cast<std::uint64_t>(n));
    it->param_id = std::to_string(n);
    it->param_values = {{"n", std::to_string(n)}};
    many.push_back(it);
  }
  for (int escaped_at : {-1, 0, 1999, 3999}) {
    auto list = many;
    if (escaped_at >= 0) {
      auto it = std::make_shared<TestItem>(*list[static_cast<std::size_t>(escaped_at)]);
      it->param_values = {{"n", "a\"b"}};
      list[static_cast<std::size_t>(escaped_at)] = it;
    }
    TestCache large = TestCache::empty();
    large.update_module_cache("big.py", stamp, list);
    const std::string big = large.to_json();
    ASSERT_GT(big.size(), std::size_t{512} << 10);
    auto general = TestCache::parse(big);
    auto lazy = kept(big);
    ASSERT_TRUE(general && lazy);
    auto got = lazy->cached_module_items("big.py", stamp);
    ASSERT_TRUE(got);
    EXPECT_EQ(all(general->modules().at("big.py").items), all(*got)) << escaped_at;
    EXPECT_EQ(list.size(), got->size());
    EXPECT_EQ(escaped_at < 0, bool(read_laid_out_items("big.py", module_entry_text(lazy->modules().at("big.py")))));
  }
}

TEST(CacheFile, NestingAndSyntaxLimitsHoldInSkippedValues) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The root object is the first level: 126 more fit, 127 do not.
  EXPECT_TRUE(TestCache::parse(R"({"extra": )" + nested(126) + R"(, "version": 2, "timings": {}})"));
  EXPECT_FALSE(TestCache::parse(R"({"extra": )" + nested(127) + R"(, "version": 2, "timings": {}})"));
  EXPECT_FALSE(TestCache::parse(file_with(R"("a::b": {"duration_ms": 1, "age": 0, "x": )" + nested(126) + "}")));
  const std::string bad[] = {
      R"({"extra": [1,], "version": 2, "timings": {}})",
      "{\"extra\": \"\xc3\", \"version\": 2, \"timings\": {}}",
      R"({"extra": "\ud800", "version": 2, "timings": {}})",
      R"({"extra": 01, "version": 2, "timings": {}})",
      R"({"version": 2, "timings": {"a::b": {"duration_ms": 1, "age": 0, "last_outcome": {}}}})",
      R"({"version": 2, "timings": {"a::b": {"duration_ms": 1, "age": 0, "last_outcome": ["failed"]}}})",
      R"({"version": 2, "timings": {"a::b": {"duration_ms": [1], "age": 0}}})",
      R"({"version": 2, "timings": {"a::b": 1}})",
      R"({"version": {}, "timings": {}})",
      R"({"version": 2, "timings": {}, "modules": {"m.py": {"mtime_secs": 1, "items": {}}}})",
      R"({"version": 2, "timings": {}, "modules": {"m.py": {"mtime_secs": 1, "items": [1]}}})",
      R"({"version": 2, "timings": {}, "modules": {"m.py": []}})",
      "2",
  };
  for (const std::string& text : bad) EXPECT_FALSE(TestCache::parse(text)) << text;
  // A byte order mark before the root, and an outcome in its one-key object form.
  TestCache c =
      parsed("\xef\xbb\xbf" + file_with(R"("a::b": {"duration_ms": 1, "age": 0, "last_outcome": {"error": null}})"));
  EXPECT_EQ(OutcomeKind::Error, c.timings().at("a::b").last_outcome);
}

// The writer's text of a file large enough to be read in parts side by side: 40 modules of 100
// tests (module m stamped {1700000000 + m, 10, 20}), their timings (a seventh of them failed),
// and a module without tests.
std::string large_file_text() {
  TestCache c = TestCache::empty();
  std::vector<TestTiming> timings;
  for (int m = 0; m < 40; ++m) {
    const std::string path = "tests/test_" + std::to_string(m) + ".py";
    std::vector<TestItemPtr> items;
    for (int t = 0; t < 100; ++t) {
      auto it = item(path + "::test_" + std::to_string(t));
      std::const_pointer_cast<TestItem>(it)->lineno = static_cast<std::uint64_t>(t + 1);
      items.push_back(it);
      timings.push_back(timing(it->node_id.str(), m + t / 8.0, t % 7 == 3 ? OutcomeKind::Failed : OutcomeKind::Passed));
    }
    c.update_module_cache(path, {1700000000u + m, 10, 20}, items);
  }
  c.update_module_cache("tests/test_empty.py", {1, 0, 0}, {});
  c.merge_timings(timings, {}, 3);
  c.record_timing_outcomes(timings);
  return c.to_json();
}

// A large file is read in parts side by side; whatever its layout, the result must be the one
// a single read gives.
TEST(CacheFile, LargeFilesReadAsAWhole) {
  const std::string text = large_file_text();
  ASSERT_GT(text.size(), std::size_t{1} << 20);
  // Written in pieces, it is still one text in the two-space layout.
  EXPECT_EQ(text, nlohmann::ordered_json::parse(text).dump(2));

  TestCache back = parsed(text);
  EXPECT_EQ(text, back.to_json());
  const TestItem& last = *back.modules().at("tests/test_39.py").items.at(99);
  EXPECT_EQ("tests/test_39.py::test_99", last.node_id.view());
  EXPECT_EQ(100u, last.lineno);

  // The same records in other layouts: the maps in the other order, and every member on one line.
  const auto modules_at = text.find("\n  \"modules\": {");
  const auto timings_at = text.find("\n  \"timings\": {");
  ASSERT_NE(std::string::npos, modules_at);
  const std::string swapped = text.substr(0, timings_at) + text.substr(modules_at, text.size() - 2 - modules_at) + "," +
                              text.substr(timings_at, modules_at - 1 - timings_at) + "\n}";
  EXPECT_EQ(text, parsed(swapped).to_json());
  std::string flat;
  for (char ch : text)
    if (ch != '\n') flat.push_back(ch);
  EXPECT_EQ(text, parsed(flat).to_json());

  // Of a node id given twice far apart, the later entry wins.
  std::string twice = text;
  twice.insert(twice.find("\n    \"tests/") + 1,
               "    \"tests/test_39.py::test_99\": {\"duration_ms\": 0.5, \"age\": 3},\n");
  EXPECT_EQ(39.0 + 99 / 8.0, parsed(twice).timings().at("tests/test_39.py::test_99").duration_ms);

  // Damage anywhere leaves the whole file unread, even where the tests are kept as text.
  for (std::size_t at : {text.size() / 3, text.size() / 2, text.size() - 40}) {
    std::string damaged = text;
    damaged[damaged.find("\"lineno\"", at) + 1] = '\xff';
    EXPECT_FALSE(TestCache::parse(damaged)) << at;
    EXPECT_FALSE(kept(damaged)) << at;
  }

  // Read in parts and kept as text, it is written back byte for byte and serves what it stored.
  auto lazy = kept(text);
  ASSERT_TRUE(lazy);
  EXPECT_EQ(text, lazy->to_json());
  auto served = lazy->cached_module_items("tests/test_39.py", {1700000039u, 10, 20});
  ASSERT_TRUE(served);
  ASSERT_EQ(100u, served->size());
  EXPECT_EQ("tests/test_39.py::test_99", served->back()->node_id.view());
  EXPECT_EQ(100u, served->back()->lineno);
}

// Entries kept as text are checked against the writer's layout where they stand (past the
// file's first part); what that check does not take is read by the general reader, so the file
// reads, or stays unread, as a single read decides, and gives the same records.
TEST(CacheFile, EntriesKeptAsTextReadAsTheGeneralReaderReadsThem) {
  const std::string text = large_file_text();
  const std::string head = "\n    \"tests/test_39.py\": {";
  const std::size_t module = text.find(head);
  ASSERT_NE(std::string::npos, module);
  const std::size_t fields = module + head.size();
  const std::size_t last_test = text.find("\"lineno\": 100", module);
  ASSERT_NE(std::string::npos, last_test);
  const std::string key5 = "\"tests/test_5.py\": {";
  // A timing entry some way into the map, and its fields.
  const std::string id = "tests/test_35.py::test_50";
  const std::size_t timing = text.find("\"" + id + "\": {");
  ASSERT_NE(std::string::npos, timing);
  ASSERT_GT(timing, text.size() / 8);
  const std::size_t age = text.find("\"age\": 0", timing);
  const std::size_t outcome = text.find("\"last_outcome\": \"passed\"", timing);
  auto with = [&](std::size_t at, std::size_t length, const std::string& by) {
    std::string out = text;
    out.replace(at, length, by);
    return out;
  };
  struct Case {
    const char* what;
    std::string text;
    bool readable;
  };
  const Case cases[] = {
      {"as written", text, true},
      {"white space after the file's object", text + "\n\t", true},
      {"an unknown field in a module entry", with(fields, 0, "\n      \"note\": [1, {\"a\": null}],"), true},
      {"a module key with an escape", with(text.find(key5), key5.size(), "\"tests/test_\\u0035.py\": {"), true},
      {"a field after the modules map", with(text.size() - 2, 0, ",\n  \"note\": 1"), true},
      {"a node id with an escape", with(timing + 1, 5, "\\u0074ests"), true},
      {"an outcome in its object form", with(outcome + 16, 8, "{\"passed\": null}"), true},
      {"a timing entry on one line", with(age - 7, 7, ""), true},
      {"text after the file's object", text + "x", false},
      {"a negative line number", with(last_test, 14, "\"lineno\": -100"), false},
      {"an entry's tests not closed", with(text.find("\n      ]\n    }", module), 8, ""), false},
      {"a negative age", with(age, 8, "\"age\": -1"), false},
      {"an age beyond 32 bits", with(age, 8, "\"age\": 4294967296"), false},
      {"a duration given as text", with(text.find("\"duration_ms\": ", timing) + 15, 0, "\"1\" "), false},
  };
  const TestCache whole = parsed(text);
  for (const Case& k : cases) {
    auto lazy = kept(k.text);
    EXPECT_EQ(k.readable, lazy.has_value()) << k.what;
    EXPECT_EQ(k.readable, TestCache::parse(k.text).has_value()) << k.what;
    if (!lazy) continue;
    EXPECT_EQ(41u, lazy->modules().size()) << k.what;
    EXPECT_TRUE(lazy->modules().contains("tests/test_5.py")) << k.what;
    auto served = lazy->cached_module_items("tests/test_39.py", {1700000039u, 10, 20});
    ASSERT_TRUE(served) << k.what;
    ASSERT_EQ(100u, served->size()) << k.what;
    EXPECT_EQ("tests/test_39.py::test_99", served->back()->node_id.view()) << k.what;
    ASSERT_EQ(whole.timings().size(), lazy->timings().size()) << k.what;
    for (const auto& [key, entry] : whole.timings()) {
      const CacheEntry& got = lazy->timings().at(key);
      EXPECT_EQ(entry.duration_ms, got.duration_ms) << key;
      EXPECT_EQ(entry.age, got.age) << key;
      EXPECT_EQ(entry.last_outcome, got.last_outcome) << key;
      EXPECT_EQ(entry.flaky_count, got.flaky_count) << key;
    }
    EXPECT_EQ(whole.last_failed_ids(), lazy->last_failed_ids()) << k.what;
  }
  // Kept as text, the file as written goes back byte for byte.
  EXPECT_EQ(text, kept(text)->to_json());
}

// A run changes few entries; the others go back to the file exactly as they were read, in
// whatever layout, and the file still reads as the records it holds.
TEST(CacheFile, EntriesARunLeavesAloneAreWrittenBackAsRead) {
  const std::string untouched_timing = R"({"age":2,"duration_ms":1.50,"flaky_count":1,"last_outcome":"failed"})";
  const std::string untouched_module =
      R"({"items":[["test_b",7,["slow"],null,[]]],"content_hash":5,"size":4,"mtime_secs":3})";
  const std::string text = R"({"modules":{"b.py":)" + untouched_module + R"(},"version":2,"timings":{"a.py::test_a":)" +
                           R"({"duration_ms":9,"age":0},"b.py::test_b":)" + untouched_timing + "}}";
  auto c = kept(text);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->dirty());
  c->merge_timings(std::vector{timing("a.py::test_a", 4, OutcomeKind::Failed)}, {}, 3);
  c->record_timing_outcomes(std::vector{timing("a.py::test_a", 4, OutcomeKind::Failed)});
  ASSERT_TRUE(c->dirty());
  const std::string out = c->to_json();
  EXPECT_NE(std::string::npos, out.find("\"b.py::test_b\": " + untouched_timing)) << out;
  EXPECT_NE(std::string::npos, out.find("\"b.py\": " + untouched_module)) << out;
  // The entry that changed is laid out as the writer lays out every entry.
  EXPECT_NE(std::string::npos, out.find("\"a.py::test_a\": {\n      \"duration_ms\": 4.0,")) << out;

  // The same records as a cache that read everything and wrote it in its own layout.
  TestCache eager = parsed(text);
  eager.merge_timings(std::vector{timing("a.py::test_a", 4, OutcomeKind::Failed)}, {}, 3);
  eager.record_timing_outcomes(std::vector{timing("a.py::test_a", 4, OutcomeKind::Failed)});
  EXPECT_EQ(eager.to_json(), parsed(out).to_json());

  // Aged, an entry is no longer as read and is written anew.
  auto again = kept(out);
  ASSERT_TRUE(again);
  again->merge_timings({}, std::vector{item("b.py::test_b")}, 9);
  EXPECT_EQ(std::string::npos, again->to_json().find(untouched_timing));
  EXPECT_EQ(3u, parsed(again->to_json()).timings().at("b.py::test_b").age);
}

// A run that changes a few entries of a large file writes the rest back as the stretches of text
// they were read as; the file must come out exactly as if every entry had been read and written
// anew, wherever the changed, new and dropped entries stand.
TEST(CacheFile, ChangesAmongEntriesAsReadGiveTheFileAFullWriteGives) {
  TempDir tmp;
  const std::string a = (tmp.path() / "a.py").string();
  const std::string b = (tmp.path() / "b.py").string();
  write_file(a, "");
  write_file(b, "");
  TestCache full = TestCache::empty();
  std::vector<TestTiming> timings;
  for (const std::string& path : {a, b})
    for (int t = 0; t < 3000; ++t) timings.push_back(timing(path + "::test_" + std::to_string(t), t / 7.0));
  full.merge_timings(timings, {}, 3);
  full.record_timing_outcomes(timings);
  full.update_module_cache(b, {1, 0, 0}, std::vector{item(b + "::test_0")});
  const std::string text = full.to_json();
  ASSERT_GT(text.size(), std::size_t{1} << 20);  // read in parts side by side

  const std::string first = a + "::test_0", last = b + "::test_999", middle = a + "::test_2000";
  struct Case {
    const char* what;
    std::vector<TestTiming> timed;
    std::vector<TestItemPtr> collected;  // with a.py collected in full: every other test of a.py goes
  };
  std::vector<TestItemPtr> all_of_a;
  for (int t = 0; t < 3000; ++t) all_of_a.push_back(item(a + "::test_" + std::to_string(t)));
  std::vector<TestItemPtr> some_of_a(all_of_a.begin(), all_of_a.begin() + 1500);
  std::vector<TestTiming> every_test_of_a;
  for (int t = 0; t < 3000; ++t) every_test_of_a.push_back(timing(a + "::test_" + std::to_string(t), t / 3.0));
  const Case cases[] = {
      {"nothing", {}, all_of_a},
      {"the first entry", {timing(first, 9, OutcomeKind::Failed)}, all_of_a},
      {"the last entry", {timing(last, 9, OutcomeKind::Failed)}, all_of_a},
      {"entries side by side and far apart",
       {timing(middle, 1), timing(a + "::test_2001", 2), timing(first, 3), timing(last, 4)},
       all_of_a},
      {"new entries before, among and after the others",
       {timing(tmp.path().string() + "/0.py::t", 1), timing(a + "::test_2000x", 2), timing(b + "::z", 3)},
       all_of_a},
      {"dropped entries", {timing(middle, 5)}, some_of_a},
      {"every entry of a file", every_test_of_a, all_of_a},
  };
  for (const Case& k : cases) {
    auto lazy = kept(text);
    ASSERT_TRUE(lazy) << k.what;
    TestCache eager = parsed(text);
    for (TestCache* c : {&*lazy, &eager}) {
      c->invalidate({a}, k.collected);
      c->merge_timings(k.timed, {}, 3);
      c->record_timing_outcomes(k.timed);
    }
    const std::string out = lazy->to_json();
    EXPECT_EQ("the same", where_they_differ(eager.to_json(), out)) << k.what;
    // The last failures are known without asking the file again.
    auto read_back = parsed(out);
    EXPECT_EQ(read_back.last_failed_ids(), lazy->last_failed_ids()) << k.what;
  }

  // Not in the writer's order (a key given twice, keys out of order): the same file a full write gives.
  std::string twice = text;
  twice.insert(twice.find("\n    \"", twice.size() / 2), "\n    \"" + last + "\": {\"duration_ms\": 0.5, \"age\": 3},");
  std::string swapped = text;
  const auto one = swapped.find("\n    \"" + a + "::test_1\": ");
  const auto two = swapped.find("\n    \"" + a + "::test_10\": ");
  const auto end = swapped.find("\n    \"" + a + "::test_100\": ");
  swapped = swapped.substr(0, one) + swapped.substr(two, end - two - 1) + "," + swapped.substr(one, two - one - 1) +
            swapped.substr(end - 1);
  for (const std::string& odd : {twice, swapped}) {
    auto lazy = kept(odd);
    ASSERT_TRUE(lazy);
    TestCache eager = parsed(odd);
    for (TestCache* c : {&*lazy, &eager}) c->merge_timings(std::vector{timing(middle, 5)}, {}, 3);
    EXPECT_EQ("the same", where_they_differ(eager.to_json(), lazy->to_json()));
  }
}

// Tests read ahead side by side are what reading the entry when asked gives, and only while the
// entry and the file's stamp are those they were read for.
TEST(ModuleCache, TestsReadAheadAreServedAsReadingServesThem) {
  TestCache first = TestCache::empty();
  std::vector<std::pair<std::string, FileStamp>> files;
  for (int m = 0; m < 4; ++m) {
    const std::string path = "m" + std::to_string(m) + ".py";
    auto it = item(path + "::test_" + std::to_string(m));
    std::const_pointer_cast<TestItem>(it)->lineno = static_cast<std::uint64_t>(10 + m);
    files.emplace_back(path, FileStamp{100, 40, static_cast<std::uint64_t>(m)});
    first.update_module_cache(path, files.back().second, std::vector{it});
  }
  const std::string text = first.to_json();
  auto fields = [](const std::optional<std::vector<TestItemPtr>>& items) {
    std::vector<std::string> out;
    if (items)
      for (const auto& it : *items) out.push_back(std::string(it->node_id.view()) + ":" + std::to_string(it->lineno));
    return out;
  };

  auto c = kept(text);
  ASSERT_TRUE(c);
  auto asked = files;
  asked[1].second.content_hash = 99;  // the file changed since: not read ahead, and not served
  c->read_ahead(asked);
  c->update_module_cache("m2.py", files[2].second, std::vector{item("m2.py::test_new")});
  for (const auto& [path, stamp] : files) {
    auto reference = kept(text);
    if (path == "m2.py") reference->update_module_cache(path, stamp, std::vector{item("m2.py::test_new")});
    EXPECT_EQ(fields(reference->cached_module_items(path, stamp)), fields(c->cached_module_items(path, stamp))) << path;
    // Asked again, or for another time: as reading gives.
    EXPECT_EQ(fields(reference->cached_module_items(path, stamp)), fields(c->cached_module_items(path, stamp))) << path;
    FileStamp later = stamp;
    ++later.mtime_secs;
    EXPECT_FALSE(c->cached_module_items(path, later)) << path;
  }
  EXPECT_EQ(std::vector<std::string>{"m0.py::test_0:10"}, fields(c->cached_module_items("m0.py", files[0].second)));
}

TEST(ModuleCache, StoringWhatIsStoredChangesNothing) {
  TestCache first = TestCache::empty();
  const FileStamp stamp{100, 40, 7};
  auto a = item("t.py::test_a");
  std::const_pointer_cast<TestItem>(a)->lineno = 3;
  first.update_module_cache("t.py", stamp, std::vector<TestItemPtr>{a});
  auto c = kept(first.to_json());
  ASSERT_TRUE(c);
  auto served = c->cached_module_items("t.py", stamp);
  ASSERT_TRUE(served);
  // A module imported again with the same tests (it defines fixtures, say): nothing to write.
  c->update_module_cache("t.py", stamp, *served);
  c->update_module_cache("t.py", stamp, std::vector<TestItemPtr>{a});
  EXPECT_FALSE(c->dirty());
  // Any difference is stored.
  auto moved = std::make_shared<TestItem>(*a);
  moved->lineno = 4;
  struct Case {
    const char* what;
    FileStamp stamp;
    std::vector<TestItemPtr> items;
  };
  for (const Case& k : {Case{"line", stamp, {moved}}, Case{"stamp", {101, 40, 7}, {a}}, Case{"tests", stamp, {}}}) {
    auto changed = kept(first.to_json());
    changed->update_module_cache("t.py", k.stamp, k.items);
    EXPECT_TRUE(changed->dirty()) << k.what;
    EXPECT_EQ(k.items.size(), parsed(changed->to_json()).cached_module_items("t.py", k.stamp)->size()) << k.what;
  }
}

TEST(ModuleCache, AnEntryHoldsWhileTheVariablesItsImportReadAreAsTheyWere) {
  // The digests' key is made in a directory of the test's, not the user's.
  TempDir keys;
  ::setenv("XDG_CACHE_HOME", keys.path().c_str(), 1);
  constexpr const char* kSet = "QUORVEL_TEST_CACHE_SET";
  constexpr const char* kUnset = "QUORVEL_TEST_CACHE_UNSET";
  ::setenv(kSet, "s3cret-value", 1);
  ::unsetenv(kUnset);
  TestCache first = TestCache::empty();
  const FileStamp stamp{100, 40, 7};
  first.update_module_cache(
      "t.py", stamp, std::vector{item("t.py::test_a")},
      {environment_dependency(kSet, "s3cret-value"), environment_dependency(kUnset, std::nullopt)});
  const std::string text = first.to_json();
  // Neither the value, nor its length, nor a digest anyone could make without the user's key is
  // written: it may be a secret.
  EXPECT_EQ(std::string::npos, text.find("s3cret"));
  EXPECT_EQ(std::string::npos, text.find(std::to_string(content_hash("s3cret-value"))));
  EXPECT_NE(std::string::npos, text.find(std::to_string(environ_digest(*user_environ_key(), kSet, "s3cret-value"))));
  EXPECT_NE(std::string::npos,
            text.find(std::string("\"environ\": [\n        [\n          \"") + kSet + "\",\n          "));
  EXPECT_NE(std::string::npos, text.find(std::string("[\n          \"") + kUnset + "\"\n        ]"));
  struct Case {
    const char* what;
    std::function<void()> change;
    bool served;
  };
  const std::vector<Case> cases{
      {"as stored", [] {}, true},
      {"the set one changed", [&] { ::setenv(kSet, "other", 1); }, false},
      {"the set one unset", [&] { ::unsetenv(kSet); }, false},
      {"the set one empty", [&] { ::setenv(kSet, "", 1); }, false},
      {"the unset one set", [&] { ::setenv(kUnset, "", 1); }, false},
  };
  for (const Case& k : cases) {
    ::setenv(kSet, "s3cret-value", 1);
    ::unsetenv(kUnset);
    k.change();
    // Read by the writer's layout and by the general reader alike.
    EXPECT_EQ(k.served, bool(kept(text)->cached_module_items("t.py", stamp))) << k.what;
    EXPECT_EQ(k.served, bool(parsed(text).cached_module_items("t.py", stamp))) << k.what;
  }
  ::unsetenv(kSet);
  ::unsetenv(kUnset);
}

// A copy of the environment read every variable, set or not: the entry holds while the same
// names are set, whatever their values (the values a walk read are recorded one by one).
TEST(ModuleCache, AnEntryThatWalkedTheEnvironmentHoldsWhileTheSameNamesAreSet) {
  TempDir keys;
  ::setenv("XDG_CACHE_HOME", keys.path().c_str(), 1);
  constexpr const char* kAdded = "QUORVEL_TEST_CACHE_ADDED";
  constexpr const char* kPresent = "QUORVEL_TEST_CACHE_PRESENT";
  ::unsetenv(kAdded);
  ::setenv(kPresent, "one", 1);
  const SourceDependency walk = dependency_now(environment_dependency(std::string(kWholeEnvironment), std::nullopt));
  ASSERT_TRUE(walk.size);
  TestCache cache = TestCache::empty();
  const FileStamp stamp{100, 40, 7};
  cache.update_module_cache("t.py", stamp, std::vector{item("t.py::test_a")}, {walk});
  const std::string text = cache.to_json();
  EXPECT_TRUE(kept(text)->cached_module_items("t.py", stamp));
  ::setenv(kPresent, "two", 1);
  EXPECT_TRUE(kept(text)->cached_module_items("t.py", stamp));
  ::setenv(kAdded, "", 1);
  EXPECT_FALSE(kept(text)->cached_module_items("t.py", stamp));
  EXPECT_FALSE(parsed(text).cached_module_items("t.py", stamp));
  ::unsetenv(kAdded);
  ::unsetenv(kPresent);
  EXPECT_FALSE(kept(text)->cached_module_items("t.py", stamp));
}

TEST(CacheLoadSave, CreatesDirectoryAndFileOnlyWhenDirty) {
  TempDir tmp;
  TestCache c = TestCache::load(tmp.path());
  EXPECT_TRUE(c.timings().empty());
  EXPECT_FALSE(c.dirty());
  c.save(tmp.path());
  EXPECT_FALSE(fs::exists(tmp.path() / ".quorvel_cache"));

  c.merge_timings(std::vector{timing("t.py::a", 5)}, {}, 3);
  c.save(tmp.path());
  const fs::path file = cache_file_path(tmp.path());
  EXPECT_EQ(c.to_json(), read_file(file));
  // The temporary file was renamed into place; nothing else is left in the directory.
  EXPECT_EQ(1, std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()));

  TestCache back = TestCache::load(tmp.path());
  EXPECT_EQ(5.0, back.timings().at("t.py::a").duration_ms);
  EXPECT_FALSE(back.dirty());
}

TEST(CacheLoadSave, SameContentSavesIdenticalBytes) {
  TempDir one, two;
  std::vector<TestTiming> timings;
  for (int i = 0; i < 50; ++i) timings.push_back(timing("m.py::t" + std::to_string(i), i * 1.5));
  TestCache a = TestCache::empty();
  a.merge_timings(timings, {}, 1);
  std::reverse(timings.begin(), timings.end());
  TestCache b = TestCache::empty();
  b.merge_timings(timings, {}, 1);
  a.save(one.path());
  b.save(two.path());
  EXPECT_EQ(read_file(cache_file_path(one.path())), read_file(cache_file_path(two.path())));

  a.save(one.path());
  EXPECT_EQ(read_file(cache_file_path(one.path())), read_file(cache_file_path(two.path())));
}

TEST(CacheLoadSave, UnreadableFileGivesEmptyCacheAndIsReplaced) {
  const std::string bad[] = {
      R"({"version": 1, "timings": {}})",
      file_with(R"("a::b": {"duration_ms": 1, "age": 0})") + "trailing",
      file_with(R"("a::b": {"duration_ms": 1, "age": 0, "age": 0})"),
      // A broken stored test, though the run may never ask for the module's tests.
      R"({"version": 2, "timings": {"a::b": {"duration_ms": 1, "age": 0}}, "modules": {"m.py": {"mtime_secs": 1, )"
      R"("size": 1, "content_hash": 1, "items": [{"fn_name": 1, "lineno": 3, "markers": [], "param_values": []}]}}})",
      "\xff\xfe{}",
  };
  for (const std::string& text : bad) {
    TempDir tmp;
    write_file(cache_file_path(tmp.path()), text);
    TestCache c = TestCache::load(tmp.path());
    EXPECT_TRUE(c.timings().empty()) << text;
    EXPECT_FALSE(c.dirty());
    c.merge_timings(std::vector{timing("t.py::a", 1)}, {}, 0);
    c.save(tmp.path());
    EXPECT_TRUE(TestCache::parse(read_file(cache_file_path(tmp.path())))) << text;
  }

  // A pipe where the file belongs has no writer: reading it must not wait for one.
  TempDir tmp;
  fs::create_directories(cache_file_path(tmp.path()).parent_path());
  ASSERT_EQ(0, ::mkfifo(cache_file_path(tmp.path()).c_str(), 0600));
  EXPECT_TRUE(TestCache::load(tmp.path()).timings().empty());
}

// A run that changes nothing leaves the file alone: not written again, not even with the
// same bytes.
TEST(CacheLoadSave, ARunThatChangesNothingDoesNotWriteTheFile) {
  TempDir tmp;
  const std::string path = (tmp.path() / "t.py").string();
  write_file(path, "");
  TestCache first = TestCache::empty();
  first.merge_timings(std::vector{timing(path + "::a", 1, OutcomeKind::Failed), timing(path + "::b", 2)}, {}, 3);
  first.record_timing_outcomes(std::vector{timing(path + "::a", 1, OutcomeKind::Failed)});
  const FileStamp stamp{5, 0, 0};
  first.update_module_cache(path, stamp, std::vector{item(path + "::a"), item(path + "::b")});
  first.save(tmp.path());
  const fs::path file = cache_file_path(tmp.path());
  const std::string before = read_file(file);
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(file, long_ago);
  struct stat st_before {};
  ASSERT_EQ(0, ::stat(file.c_str(), &st_before));

  // Everything a run asks and stores, with nothing that differs from what is stored.
  TestCache run = TestCache::load(tmp.path());
  run.invalidate_modules();
  auto served = run.cached_module_items(path, stamp);
  ASSERT_TRUE(served);
  run.update_module_cache(path, stamp, *served);
  run.invalidate({path}, *served);
  EXPECT_EQ(NodeIdSet{path + "::a"}, run.last_failed_ids());
  run.merge_timings({}, {}, 3);
  run.record_timing_outcomes({});
  EXPECT_FALSE(run.dirty());
  run.save(tmp.path());

  struct stat st_after {};
  ASSERT_EQ(0, ::stat(file.c_str(), &st_after));
  EXPECT_EQ(st_before.st_ino, st_after.st_ino);
  EXPECT_EQ(long_ago, fs::last_write_time(file));
  EXPECT_EQ(before, read_file(file));
}

// A file cut short (a disk that filled up, a hand edit) is no cache at all, wherever the cut
// falls: nothing of it is served, and it is replaced only by a run that has something to write.
TEST(CacheLoadSave, ATruncatedFileIsReadAsNoCache) {
  TestCache full = TestCache::empty();
  std::vector<TestTiming> timings;
  for (int t = 0; t < 6000; ++t) timings.push_back(timing("m.py::test_" + std::to_string(t), t, OutcomeKind::Failed));
  full.merge_timings(timings, {}, 3);
  full.record_timing_outcomes(timings);
  full.update_module_cache("m.py", {1, 0, 0}, std::vector{item("m.py::test_0")});
  const std::string text = full.to_json();
  for (std::size_t keep : {std::size_t{0}, std::size_t{1}, text.size() / 3, text.size() - 300, text.size() - 1}) {
    TempDir tmp;
    const fs::path file = cache_file_path(tmp.path());
    write_file(file, text.substr(0, keep));
    TestCache c = TestCache::load(tmp.path());
    EXPECT_TRUE(c.timings().empty()) << keep;
    EXPECT_TRUE(c.modules().empty()) << keep;
    EXPECT_TRUE(c.last_failed_ids().empty()) << keep;
    c.save(tmp.path());
    EXPECT_EQ(text.substr(0, keep), read_file(file)) << keep;
    c.merge_timings(std::vector{timing("m.py::test_1", 1)}, {}, 3);
    c.save(tmp.path());
    auto written = TestCache::parse(read_file(file));
    ASSERT_TRUE(written) << keep;
    EXPECT_EQ(1u, written->timings().size()) << keep;
  }
}

TEST(CacheLoadSave, WriteFailuresAreSilentAndLeaveNoTemporaryFile) {
  TestCache c = TestCache::empty();
  c.merge_timings(std::vector{timing("t.py::a", 1)}, {}, 0);

  // The cache directory cannot be created: the root is a file.
  TempDir tmp;
  write_file(tmp.path() / "root", "x");
  c.save(tmp.path() / "root");
  EXPECT_EQ("x", read_file(tmp.path() / "root"));

  // The rename cannot replace a directory standing where the file belongs.
  TempDir tmp2;
  const fs::path file = cache_file_path(tmp2.path());
  fs::create_directories(file);
  c.save(tmp2.path());
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_EQ(1, std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()));
}

TEST(CacheLoadSave, ConcurrentSavesLeaveOneWholeFile) {
  TempDir tmp;
  std::vector<TestCache> caches;
  std::set<std::string> texts;
  for (int i = 0; i < 8; ++i) {
    TestCache c = TestCache::empty();
    std::vector<TestTiming> timings;
    for (int j = 0; j <= 200 * i; ++j) timings.push_back(timing("m.py::t" + std::to_string(j), i));
    c.merge_timings(timings, {}, 0);
    texts.insert(c.to_json());
    caches.push_back(std::move(c));
  }
  std::vector<std::thread> writers;
  for (const TestCache& c : caches)
    writers.emplace_back([&c, &tmp] {
      for (int k = 0; k < 10; ++k) c.save(tmp.path());
    });
  for (auto& w : writers) w.join();
  const fs::path file = cache_file_path(tmp.path());
  EXPECT_TRUE(texts.contains(read_file(file)));
  EXPECT_EQ(1, std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()));
}

// Two runs read the same file; the one that saves last makes its own changes on what the other
// saved meanwhile, and leaves every other entry as that file holds it.
TEST(CacheLoadSave, ASaveMakesOnlyItsRunsChangesOnAFileSavedSinceItWasRead) {
  TempDir tmp;
  const std::string a = (tmp.path() / "a.py").string();
  const std::string b = (tmp.path() / "b.py").string();
  const std::string gone = (tmp.path() / "gone.py").string();
  for (const auto& f : {a, b}) write_file(f, "");
  {
    TestCache start = TestCache::empty();
    start.merge_timings(std::vector{timing(a + "::t1", 1), timing(a + "::t2", 1), timing(a + "::t3", 1),
                                    timing(b + "::u", 1), timing(gone + "::x", 1)},
                        {}, 5);
    start.record_timing_outcomes(std::vector{timing(a + "::t3", 1, OutcomeKind::Failed)});
    for (const auto& m : {a, b, gone}) start.update_module_cache(m, {1, 0, 0}, std::vector{item(m + "::t1")});
    start.save(tmp.path());
  }
  TestCache one = TestCache::load(tmp.path());
  TestCache two = TestCache::load(tmp.path());

  // The other run: b's test fails, b's module is stored anew, a's third test is timed.
  two.update_module_cache(b, {2, 0, 0}, std::vector{item(b + "::u")});
  two.merge_and_save(tmp.path(), std::vector{timing(b + "::u", 7, OutcomeKind::Failed), timing(a + "::t3", 9)},
                     std::vector{item(b + "::u"), item(a + "::t3")}, 5);

  // This run collected a.py in full (t2 is gone from it), finds gone.py gone, stores a.py's
  // module, times t1 and selects t3 without timing it (it stopped at the failure limit).
  one.invalidate_modules();
  one.invalidate({a}, std::vector{item(a + "::t1"), item(a + "::t3"), item(b + "::u")});
  one.update_module_cache(a, {3, 0, 0}, std::vector{item(a + "::t1"), item(a + "::t3")});
  one.merge_and_save(tmp.path(), std::vector{timing(a + "::t1", 4, OutcomeKind::Failed)},
                     std::vector{item(a + "::t1"), item(a + "::t3")}, 5);

  const TestCache saved = TestCache::load(tmp.path());
  std::set<std::string> ids;
  for (const auto& [id, entry] : saved.timings()) ids.insert(id);
  EXPECT_EQ((std::set<std::string>{a + "::t1", a + "::t3", b + "::u"}), ids);
  const auto& t = saved.timings();
  EXPECT_EQ(4.0, t.at(a + "::t1").duration_ms);
  EXPECT_EQ(OutcomeKind::Failed, t.at(a + "::t1").last_outcome);
  // Aged from what the other run left, not from this run's copy.
  EXPECT_EQ(9.0, t.at(a + "::t3").duration_ms);
  EXPECT_EQ(OutcomeKind::Passed, t.at(a + "::t3").last_outcome);
  EXPECT_EQ(1U, t.at(a + "::t3").age);
  EXPECT_EQ(7.0, t.at(b + "::u").duration_ms);
  EXPECT_EQ(OutcomeKind::Failed, t.at(b + "::u").last_outcome);
  EXPECT_EQ((NodeIdSet{a + "::t1", b + "::u"}), saved.last_failed_ids());
  EXPECT_EQ(2U, saved.modules().size());
  EXPECT_TRUE(saved.cached_module_items(a, {3, 0, 0}));
  EXPECT_TRUE(saved.cached_module_items(b, {2, 0, 0}));
  // The layout is the writer's, as if one run had made both runs' changes.
  EXPECT_EQ(saved.to_json(), read_file(cache_file_path(tmp.path())));
  EXPECT_EQ(1, std::distance(fs::directory_iterator(tmp.path() / ".quorvel_cache"), fs::directory_iterator()));
}

TEST(CacheLoadSave, ASaveRemovesStaleTemporaryFilesOfKilledSaves) {
  TempDir tmp;
  const fs::path dir = tmp.path() / ".quorvel_cache";
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  struct Entry {
    const char* name;
    bool old;
    bool kept;
  };
  const std::vector<Entry> entries = {
      {".timings.json.4242.0badf00d.tmp", true, false},
      {".timings.json.4242.0badf00d.tmp.bak", true, true},  // not a name a save makes
      {".timings.json.x.0badf00d.tmp", true, true},
      {".other.json.4242.0badf00d.tmp", true, true},
      {".timings.json.4343.12345678.tmp", false, true},  // maybe a concurrent save's
  };
  for (const auto& e : entries) {
    write_file(dir / e.name, "{");
    if (e.old) fs::last_write_time(dir / e.name, hour_ago);
  }
  TestCache c = TestCache::empty();
  c.merge_timings(std::vector{timing("t.py::a", 1)}, {}, 0);
  c.save(tmp.path());
  for (const auto& e : entries) EXPECT_EQ(e.kept, fs::exists(dir / e.name)) << e.name;
  EXPECT_TRUE(fs::exists(cache_file_path(tmp.path())));
}

// The names in a directory, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicWrite, RoomMadeAheadIsOverwrittenToExactlyTheBytesWritten) {
  // Room larger, smaller and as large as the bytes, for the file written or for another one.
  struct Case {
    std::size_t room;
    bool same_file;
  };
  const std::string bytes = std::string(300'000, 'x') + "end";
  for (const Case& c :
       {Case{5'000'000, true}, Case{1'000, true}, Case{bytes.size(), true}, Case{0, true}, Case{5'000'000, false}}) {
    TempDir tmp;
    const fs::path file = tmp.path() / "timings.json";
    write_file(file, "old");
    prepare_atomic_write(c.same_file ? file : tmp.path() / "other.json", c.room);
    ASSERT_TRUE(write_file_atomically(file, bytes)) << c.room;
    EXPECT_EQ(bytes, read_file(file)) << c.room;
    // The mode a new file gets, as without the room.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(static_cast<fs::perms>(0666 & ~mask), fs::status(file).permissions()) << c.room;
    drop_prepared_writes();
    EXPECT_EQ(std::vector<std::string>{"timings.json"}, names_in(tmp.path())) << c.room;
  }
}

TEST(AtomicWrite, RoomNoWriteTookLeavesNothingBehind) {
  TempDir tmp;
  const fs::path file = tmp.path() / "timings.json";
  write_file(file, "old");
  prepare_atomic_write(file, 50'000'000);
  // A second preparation replaces the first, which is stopped and dropped.
  prepare_atomic_write(file, 1'000);
  drop_prepared_writes();
  EXPECT_EQ(std::vector<std::string>{"timings.json"}, names_in(tmp.path()));
  EXPECT_EQ("old", read_file(file));
  // A directory that cannot hold one (gone) makes none, and the write goes on without.
  prepare_atomic_write(tmp.path() / "gone" / "timings.json", 1'000);
  EXPECT_FALSE(write_file_atomically(tmp.path() / "gone" / "timings.json", "x"));
  drop_prepared_writes();
}

TEST(MergeTimings, TimedTestsGetAgeZeroAndUntimedSelectedOnesAgeOut) {
  TestCache c = parsed(file_with(R"(
      "a::old": {"duration_ms": 1, "age": 5, "last_outcome": "failed", "flaky_count": 2},
      "a::idle": {"duration_ms": 1, "age": 0},
      "b::other": {"duration_ms": 1, "age": 4})"));
  // The run's tests: a::old and a::idle; b::other was not selected.
  const std::vector selected{item("a::old"), item("a::idle")};
  // A test timed again: duration replaced (the later of two timings), age 0, the rest kept.
  c.merge_timings(std::vector{timing("a::old", 7), timing("a::old", 8)}, selected, 2);
  const CacheEntry& e = c.timings().at("a::old");
  EXPECT_EQ(8.0, e.duration_ms);
  EXPECT_EQ(0u, e.age);
  EXPECT_EQ(OutcomeKind::Failed, e.last_outcome);
  EXPECT_EQ(2u, e.flaky_count);
  c.record_timing_outcomes(std::vector{timing("a::old", 8, OutcomeKind::Passed)});
  EXPECT_EQ(OutcomeKind::Passed, c.timings().at("a::old").last_outcome);
  EXPECT_EQ(2u, c.timings().at("a::old").flaky_count);

  // With cache_max_age 2 a selected, untimed entry survives two runs and goes in the third; an
  // entry of a test that was not selected keeps its age, even one beyond the limit.
  EXPECT_EQ(1u, c.timings().at("a::idle").age);
  c.merge_timings(std::vector{timing("a::old", 1)}, selected, 2);
  EXPECT_EQ(2u, c.timings().at("a::idle").age);
  c.merge_timings(std::vector{timing("a::old", 1)}, selected, 2);
  EXPECT_FALSE(c.timings().contains("a::idle"));
  EXPECT_EQ(4u, c.timings().at("b::other").age);

  // With 0 it goes at the first run without a timing.
  TestCache z = parsed(file_with(R"("a::x": {"duration_ms": 1, "age": 0})"));
  z.merge_timings(std::vector{timing("a::y", 1)}, std::vector{item("a::x"), item("a::y")}, 0);
  EXPECT_FALSE(z.timings().contains("a::x"));
  EXPECT_TRUE(z.timings().contains("a::y"));
}

TEST(MergeTimings, DirtyOnlyWhenTimedOrRemoved) {
  const std::string text = file_with(R"("a::x": {"duration_ms": 1, "age": 0})");
  struct Case {
    std::vector<TestTiming> timings;
    std::vector<TestItemPtr> selected;
    std::uint32_t max_age;
    bool dirty;
  };
  const Case cases[] = {
      {{}, {item("a::x")}, 5, false},                  // ageing alone is not written
      {{}, {item("a::x")}, 0, true},                   // a removal is
      {{}, {}, 0, false},                              // a test not selected is neither aged nor removed
      {{timing("a::x", 1)}, {item("a::x")}, 5, true},  // any timing is written
  };
  for (const Case& k : cases) {
    TestCache c = parsed(text);
    c.merge_timings(k.timings, k.selected, k.max_age);
    EXPECT_EQ(k.dirty, c.dirty()) << k.timings.size() << " " << k.selected.size() << " " << k.max_age;
  }
}

TEST(RecordTimingOutcomes, LastFailuresAndFlakyCounts) {
  TestCache c = parsed(file_with(R"(
      "a::passed": {"duration_ms": 1, "age": 0, "last_outcome": "failed"},
      "a::failed": {"duration_ms": 1, "age": 0},
      "a::error": {"duration_ms": 1, "age": 0},
      "a::timeout": {"duration_ms": 1, "age": 0},
      "a::flaky": {"duration_ms": 1, "age": 0, "last_outcome": "failed", "flaky_count": 4294967294},
      "a::xpassed": {"duration_ms": 1, "age": 0},
      "a::unrecorded": {"duration_ms": 1, "age": 0, "last_outcome": null})"));
  EXPECT_EQ((NodeIdSet{"a::passed", "a::flaky"}), c.last_failed_ids());

  std::vector<TestTiming> run = {
      timing("a::passed", 1, OutcomeKind::Passed),  timing("a::failed", 1, OutcomeKind::Failed),
      timing("a::error", 1, OutcomeKind::Error),    timing("a::timeout", 1, OutcomeKind::Timeout),
      timing("a::flaky", 1, OutcomeKind::Flaky),    timing("a::xpassed", 1, OutcomeKind::XPassed),
      timing("a::missing", 1, OutcomeKind::Failed),
  };
  c.record_timing_outcomes(run);
  EXPECT_TRUE(c.dirty());
  EXPECT_FALSE(c.timings().contains("a::missing"));
  EXPECT_EQ((NodeIdSet{"a::failed", "a::error", "a::timeout"}), c.last_failed_ids());
  EXPECT_EQ(4294967295u, c.timings().at("a::flaky").flaky_count);
  c.record_timing_outcomes(std::vector{timing("a::flaky", 1, OutcomeKind::Flaky)});
  EXPECT_EQ(4294967295u, c.timings().at("a::flaky").flaky_count);

  // Nothing to update leaves the cache clean.
  TestCache e = TestCache::empty();
  e.record_timing_outcomes(run);
  EXPECT_TRUE(e.timings().empty());
  EXPECT_FALSE(e.dirty());

  // Of a node id given twice, the later entry tells.
  const std::string failed = R"("a::t": {"duration_ms": 1, "age": 0, "last_outcome": "failed"})";
  const std::string passed = R"("a::t": {"duration_ms": 1, "age": 0, "last_outcome": "passed"})";
  EXPECT_EQ(NodeIdSet{}, parsed(file_with(failed + ", " + passed)).last_failed_ids());
  EXPECT_EQ(NodeIdSet{"a::t"}, parsed(file_with(passed + ", " + failed)).last_failed_ids());
  EXPECT_EQ(NodeIdSet{"a::t"}, kept(file_with(passed + ", " + failed))->last_failed_ids());
}

// A run's save merges and records in one go; the cache must come out as the two steps leave it,
// with tests timed twice, tests new to the cache, entries that age out and changed last failures.
TEST(MergeRun, GivesWhatMergingThenRecordingGives) {
  const std::string text = file_with(R"(
      "a::kept": {"duration_ms": 1, "age": 0, "last_outcome": "failed"},
      "a::old": {"duration_ms": 2, "age": 3, "last_outcome": "error"},
      "a::twice": {"duration_ms": 3, "age": 1, "flaky_count": 2},
      "b::unselected": {"duration_ms": 4, "age": 3, "last_outcome": "failed"})");
  const std::vector<TestTiming> run = {
      timing("a::kept", 5, OutcomeKind::Passed),  timing("a::twice", 6, OutcomeKind::Failed),
      timing("a::new", 7, OutcomeKind::Flaky),    timing("a::twice", 8, OutcomeKind::Flaky),
      timing("a::new2", 9, OutcomeKind::Timeout),
  };
  const std::vector<TestItemPtr> selected = {item("a::kept"), item("a::old"), item("a::twice"), item("a::new"),
                                             item("a::new2")};
  for (bool asked_before : {false, true}) {
    auto two_steps = kept(text);
    auto one_go = kept(text);
    ASSERT_TRUE(two_steps && one_go);
    if (asked_before) {
      two_steps->last_failed_ids();
      one_go->last_failed_ids();
    }
    two_steps->merge_timings(run, selected, 3);
    two_steps->record_timing_outcomes(run);
    one_go->merge_run(run, selected, 3);
    EXPECT_EQ(two_steps->to_json(), one_go->to_json());
    EXPECT_EQ(two_steps->dirty(), one_go->dirty());
    EXPECT_EQ(two_steps->last_failed_ids(), one_go->last_failed_ids());
    EXPECT_EQ((NodeIdSet{"a::new2", "b::unselected"}), one_go->last_failed_ids());
  }
}

TEST(Invalidate, DropsOnlyTestsThatNoLongerExist) {
  TempDir tmp;
  const std::string a = (tmp.path() / "a.py").string();  // collected in this run
  const std::string b = (tmp.path() / "b.py").string();  // exists, not collected (not selected)
  const std::string gone = (tmp.path() / "gone.py").string();
  const std::string empty = (tmp.path() / "empty.py").string();  // collected, no tests left
  for (const auto& f : {a, b, empty}) write_file(f, "");
  TestCache c = TestCache::empty();
  std::vector<TestTiming> timings;
  for (const std::string& id : {a + "::t1", a + "::t2", a + "::t1[x]", b + "::t", gone + "::t", empty + "::t"})
    timings.push_back(timing(id, 1));
  c.merge_timings(timings, {}, 0);
  c.update_module_cache(b, {1, 0, 0}, {});
  const std::string text = c.to_json();

  struct Case {
    const char* what;
    std::vector<TestItemPtr> items;
    std::set<std::string> kept;
  };
  const Case cases[] = {
      {"a test gone from a collected file, and the files that are gone or empty",
       {item(a + "::t1"), item(a + "::t1[x]")},
       {a + "::t1", a + "::t1[x]", b + "::t"}},
      {"a test given twice is one test", {item(a + "::t2"), item(a + "::t2")}, {a + "::t2", b + "::t"}},
      {"nothing collected", {}, {b + "::t"}},
  };
  for (const Case& k : cases) {
    TestCache run = parsed(text);
    run.invalidate({a, empty}, k.items);
    std::set<std::string> kept;
    for (const auto& [id, entry] : run.timings()) kept.insert(id);
    EXPECT_EQ(k.kept, kept) << k.what;
    EXPECT_TRUE(run.dirty()) << k.what;
    EXPECT_TRUE(run.modules().contains(b)) << k.what;
  }

  // Once dropped, nothing more goes: the cache stays clean.
  TestCache first = parsed(text);
  first.invalidate({a, empty}, cases[0].items);
  TestCache again = parsed(first.to_json());
  again.invalidate({a, empty}, cases[0].items);
  EXPECT_FALSE(again.dirty());
}

TEST(SumAndCountAndTimeout, UseCachedDurations) {
  TestCache c = parsed(file_with(R"(
      "a::t1200": {"duration_ms": 1200, "age": 0},
      "a::t1000": {"duration_ms": 1000, "age": 0},
      "a::t0": {"duration_ms": 0, "age": 0},
      "a::huge": {"duration_ms": 1e300, "age": 0},
      "a::negative": {"duration_ms": -5000, "age": 0})"));
  SumAndCount sc = c.sum_and_count(std::vector{item("a::t1200"), item("a::t0"), item("a::none")});
  EXPECT_EQ(1200.0, sc.sum_ms);
  EXPECT_EQ(2u, sc.count);
  sc = TestCache::empty().sum_and_count(std::vector{item("a::t1200")});
  EXPECT_EQ(0.0, sc.sum_ms);
  EXPECT_EQ(0u, sc.count);

  struct Case {
    const char* id;
    double multiplier;
    std::optional<std::uint64_t> secs;
  };
  const Case cases[] = {
      {"a::t1200", 2.0, 3},
      {"a::t1000", 1.0, 1},
      {"a::t1000", 1.001, 2},
      {"a::t0", 2.0, 1},
      {"a::negative", 1.0, 1},
      {"a::t1000", std::nan(""), 1},
      {"a::huge", 10.0, std::numeric_limits<std::uint64_t>::max()},
      {"a::t1000", INFINITY, std::numeric_limits<std::uint64_t>::max()},
      {"a::none", 2.0, std::nullopt},
  };
  for (const Case& k : cases)
    EXPECT_EQ(k.secs, c.suggested_timeout_secs(*item(k.id), k.multiplier)) << k.id << " x" << k.multiplier;
  EXPECT_EQ(std::nullopt, TestCache::empty().suggested_timeout_secs(*item("a::t0"), 1.0));
}

TEST(ModuleCache, StoredTestsComeBackWithRebuiltNodeIds) {
  TestCache c = TestCache::empty();
  auto plain = std::make_shared<TestItem>();
  plain->node_id = NodeId("old/t.py::test_a");
  plain->fn_name = SharedText("test_a");
  plain->lineno = 3;
  auto param = std::make_shared<TestItem>(*plain);
  param->param_id = "";
  auto param2 = std::make_shared<TestItem>(*plain);
  param2->param_id = "1-x";
  const FileStamp stamp{100, 40, 0xFEDCBA9876543210};
  c.update_module_cache("pkg/t.py", stamp, std::vector<TestItemPtr>{plain, param, param2});
  EXPECT_TRUE(c.dirty());

  // Through the file and back, so the stored form is what is handed out.
  TestCache back = parsed(c.to_json());
  auto items = back.cached_module_items("pkg/t.py", stamp);
  ASSERT_TRUE(items);
  ASSERT_EQ(3u, items->size());
  EXPECT_EQ("pkg/t.py::test_a", (*items)[0]->node_id.view());
  EXPECT_EQ("pkg/t.py::test_a[]", (*items)[1]->node_id.view());
  EXPECT_EQ("pkg/t.py::test_a[1-x]", (*items)[2]->node_id.view());
  EXPECT_EQ(3u, (*items)[2]->lineno);
  EXPECT_FALSE(back.dirty());

  // Any part of the stamp that differs: the file is not the one the tests were stored for.
  for (const FileStamp& other : {FileStamp{101, 40, stamp.content_hash}, FileStamp{100, 41, stamp.content_hash},
                                 FileStamp{100, 40, stamp.content_hash ^ 1}})
    EXPECT_FALSE(back.cached_module_items("pkg/t.py", other)) << other.mtime_secs << " " << other.size;
  EXPECT_FALSE(back.cached_module_items("other.py", stamp));

  // A new collection replaces the whole entry.
  const FileStamp later{101, 12, 7};
  back.update_module_cache("pkg/t.py", later, std::vector<TestItemPtr>{plain});
  EXPECT_FALSE(back.cached_module_items("pkg/t.py", stamp));
  ASSERT_EQ(1u, back.cached_module_items("pkg/t.py", later)->size());
}

// An entry holds while every file its import may run is as stored: present with the same bytes,
// or still absent. Read back by every reader (whole, kept as text, in the writer's layout or not).
TEST(ModuleCache, EntriesAreServedOnlyWhileTheFilesTheirImportRunsAreAsStored) {
  TempDir dir;
  const fs::path helper = dir.path() / "helpers.py";
  const fs::path init = dir.path() / "__init__.py";
  write_file(helper, "X = 1\n");
  const FileStamp stamp{100, 40, 7};
  TestCache c = TestCache::empty();
  c.update_module_cache("t.py", stamp, std::vector{item("t.py::test_a")},
                        {source_dependency(init.string()), source_dependency(helper.string())});
  const std::string text = c.to_json();
  // Every element of the records on its own line, as every other array of the file.
  ASSERT_NE(std::string::npos,
            text.find("\"deps\": [\n        [\n          \"" + init.string() +
                      "\"\n        ],\n        [\n          \"" + helper.string() + "\",\n          6,\n          "))
      << text;
  // The general reader's way: the same entry with each record's fields on one line.
  std::string flat = text;
  for (const std::string_view deeper : {"\n          ", "\n        ]"})
    for (std::size_t at; (at = flat.find(deeper)) != std::string::npos;) flat.replace(at, deeper.size() - 1, " ");
  for (const std::string& form : {text, flat}) {
    ASSERT_EQ(text, parsed(form).to_json());
    auto served = [&] { return kept(form)->cached_module_items("t.py", stamp).has_value(); };
    EXPECT_TRUE(served());
    write_file(helper, "X = 2\n");  // as long as before, other bytes
    EXPECT_FALSE(served());
    write_file(helper, "X = 1\n");
    EXPECT_TRUE(served());
    write_file(init, "");
    EXPECT_FALSE(served());
    fs::remove(init);
    fs::remove(helper);
    EXPECT_FALSE(served());
    write_file(helper, "X = 1\n");
  }
  // A pipe where a dependency belongs is not read (nobody may ever write to it): it counts as absent,
  // as collection, which takes only a regular file, counts it.
  const fs::path pipe = dir.path() / "conftest.py";
  ASSERT_EQ(0, ::mkfifo(pipe.c_str(), 0600));
  EXPECT_EQ(source_dependency((dir.path() / "absent.py").string()).size, source_dependency(pipe.string()).size);
  EXPECT_FALSE(source_dependency(pipe.string()).size);
  // A dependency that is not a path and a hash, or a list that is not one, leaves the file unread.
  for (const char* bad : {"[\"a\", 1]", "[1]", "\"a\"", "[\"a\", 1, 2, 3]"}) {
    std::string broken = text;
    const std::string record = "[\n          \"" + init.string() + "\"\n        ]";
    broken.replace(broken.find(record), record.size(), bad);
    EXPECT_FALSE(TestCache::parse(broken)) << bad;
  }
}

TEST(ModuleCache, EntriesWithoutSizeAndHashAreStaleAndTheirTimingsStay) {
  // As an earlier version wrote it: the time alone.
  TestCache c = parsed(R"({"version": 2, "timings": {"t.py::test_a": {"duration_ms": 5, "age": 0}},
      "modules": {"t.py": {"mtime_secs": 100, "items": [{"fn_name": "test_a", "lineno": 1, "markers": [],
      "param_id": null, "param_values": []}]}}})");
  ASSERT_EQ(1u, c.modules().at("t.py").items.size());
  for (const FileStamp& any : {FileStamp{100, 0, 0}, FileStamp{100, 1, content_hash("def test_a(): pass\n")}})
    EXPECT_FALSE(c.cached_module_items("t.py", any));
  EXPECT_TRUE(c.timings().contains("t.py::test_a"));
  // Written back as it was read: still stale.
  EXPECT_EQ(std::string::npos, c.to_json().find("\"size\""));
}

TEST(ModuleCache, ContentHashTellsEveryByte) {
  const std::string text = "def test_a():\n    assert 1 == 1\n";
  std::set<std::uint64_t> seen{content_hash(text)};
  // The same bytes give the same value; one byte changed anywhere, or one more or fewer, not.
  EXPECT_EQ(content_hash(text), content_hash(std::string(text)));
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string changed = text;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    EXPECT_TRUE(seen.insert(content_hash(changed)).second) << i;
    EXPECT_TRUE(seen.insert(content_hash(text.substr(0, i))).second) << i;
  }
  EXPECT_TRUE(seen.insert(content_hash(text + '\0')).second);
}

TEST(ModuleCache, ModificationTimesCompareInWholeSeconds) {
  TempDir tmp;
  const fs::path file = tmp.path() / "test_m.py";
  write_file(file, "def test_a(): pass\n");
  auto set_mtime = [&](long sec, long nsec) {
    struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, file.c_str(), times, 0));
  };

  set_mtime(1700000000, 200000000);
  auto stored_at = file_mtime_secs(file);
  ASSERT_EQ(1700000000u, stored_at);
  TestCache c = TestCache::empty();
  c.update_module_cache(file.string(), {*stored_at, 5, 6}, std::vector{item(file.string() + "::test_a")});

  set_mtime(1700000000, 900000000);  // touched again within the same second
  EXPECT_TRUE(c.cached_module_items(file.string(), {*file_mtime_secs(file), 5, 6}));
  set_mtime(1700000001, 0);
  EXPECT_FALSE(c.cached_module_items(file.string(), {*file_mtime_secs(file), 5, 6}));
  EXPECT_FALSE(file_mtime_secs(tmp.path() / "missing.py"));
}

TEST(ModuleCache, DeletedModuleLosesItsEntry) {
  TempDir tmp;
  const fs::path kept = tmp.path() / "kept.py";
  const fs::path gone = tmp.path() / "gone.py";
  write_file(kept, "");
  TestCache c = TestCache::empty();
  c.update_module_cache(kept.string(), {1, 0, 0}, {});
  c.update_module_cache(gone.string(), {1, 0, 0}, {});

  TestCache loaded = parsed(c.to_json());
  loaded.invalidate_modules();
  EXPECT_TRUE(loaded.dirty());
  EXPECT_TRUE(loaded.modules().contains(kept.string()));
  EXPECT_FALSE(loaded.modules().contains(gone.string()));

  TestCache again = parsed(loaded.to_json());
  again.invalidate_modules();
  EXPECT_FALSE(again.dirty());
}

TEST(ModuleCache, OnlyEntriesOfTheRunningBuildAreServedAndTimingsStay) {
  auto file = [](const std::string& build_field) {
    return R"({"version": 2, "timings": {"t.py::test_a": {"duration_ms": 5, "age": 0}}, "modules": {"t.py": )"
           R"({"mtime_secs": 100, "size": 1, "content_hash": 2, )" +
           build_field + R"("items": [{"fn_name": "test_a", "lineno": 1, "markers": [], "param_values": []}]}}})";
  };
  const FileStamp stamp{100, 1, 2};
  const std::string ours = "\"build\": \"" + std::string(build_identity()) + "\", ";
  // As an earlier version wrote it (no build), as another build wrote it, as this one does.
  for (const std::string& other : {std::string(), std::string(R"("build": "4.0.0+0000000000000000", )")}) {
    for (bool keep_text : {false, true}) {
      auto c = keep_text ? kept(file(other)) : std::optional(parsed(file(other)));
      ASSERT_TRUE(c) << other;
      EXPECT_FALSE(c->cached_module_items("t.py", stamp)) << other;
      EXPECT_TRUE(c->timings().contains("t.py::test_a")) << other;
      // The import's tests replace the entry, under this build.
      c->update_module_cache("t.py", stamp, c->modules().at("t.py").items);
      EXPECT_TRUE(c->cached_module_items("t.py", stamp)) << other;
      EXPECT_NE(std::string::npos, c->to_json().find(ours.substr(0, ours.size() - 2))) << other;
    }
  }
  EXPECT_TRUE(kept(file(ours))->cached_module_items("t.py", stamp));
  EXPECT_TRUE(parsed(file(ours)).cached_module_items("t.py", stamp));
}
