/*
 * Tests the configuration layer end to end. It covers parsing the [tool.quorvel] table from
 * pyproject text into an outcome or an error message, and validating doctest scope entry strings.
 * It checks loading a Config from a directory over built-in defaults and merging run, debug and
 * query command-line arguments over it. It also covers finding the root directory and detecting
 * configured plugins. Directory tests build files in a TempTree, and the Cwd helper switches the
 * working directory for one block and restores it afterwards. The table helpers prepend the
 * "[tool.quorvel]" header, so each case body holds only the table's contents.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "config/config.h"
#include "config/pyproject.h"
#include "config/rootdir.h"
#include "temp_tree.h"
#include "util/toml.h"

using namespace quorvel;
using namespace quorvel::config;
using namespace quorvel::config::pyproject;
namespace fs = std::filesystem;

namespace {

/// Changes the working directory for one scope.
struct Cwd {
  // Member initializers run before the constructor body, so the old directory is captured before
  // the switch. The destructor puts it back even when a fatal assertion returns early from the
  // test.
  fs::path before = fs::current_path();
  explicit Cwd(const fs::path& to) { fs::current_path(to); }
  ~Cwd() { fs::current_path(before); }
};

// Any ok result maps to "<accepted>", including the NoTable and InvalidToml outcomes. An expected
// message prefix therefore never matches a body that was wrongly accepted.
std::string table_error(const std::string& body) {
  auto r = parse_quorvel_config("[tool.quorvel]\n" + body);
  if (r.ok()) return "<accepted>";
  return r.error().display();
}

// Failures are recorded with non-fatal EXPECTs, so the test keeps running. A default QuorvelConfig
// is returned both for a parse error and for an ok outcome that is not Parsed, such as
// InvalidToml.
QuorvelConfig parsed(const std::string& body) {
  auto r = parse_quorvel_config("[tool.quorvel]\n" + body);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  auto* p = r.ok() ? std::get_if<PyprojectOutcome::Parsed>(&r->v) : nullptr;
  EXPECT_NE(nullptr, p);
  return p ? p->config : QuorvelConfig{};
}

types::NodeId id(std::string_view text) { return types::NodeId(text); }

// rfind starting at position 0 can only match at the very start, which makes this a prefix test.
// An empty prefix always matches.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

// Text with no tool.quorvel table yields NoTable. This includes "tool = 3", where tool is not a
// table at all. Malformed TOML, such as an unclosed header or a duplicate key, is reported as an
// ok InvalidToml outcome rather than as an error.
TEST(ConfigTable, OutcomesWithoutATable) {
  for (const char* text : {"", "[project]\nname = 'x'\n", "tool = 3\n", "[tool.other]\nx = 1\n"}) {
    auto r = parse_quorvel_config(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_TRUE(std::holds_alternative<PyprojectOutcome::NoTable>(r->v)) << text;
  }
  for (const char* text : {"[tool.quorvel\n", "a = 1\na = 2\n"}) {
    auto r = parse_quorvel_config(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_TRUE(std::holds_alternative<PyprojectOutcome::InvalidToml>(r->v)) << text;
  }
  // In an empty table every optional stays unset, while plugin_settings is present and empty; it
  // is dereferenced, so it must not be null.
  QuorvelConfig empty = parsed("");
  EXPECT_FALSE(empty.timeout || empty.workers || empty.doctest || empty.testpaths);
  EXPECT_TRUE(empty.plugin_settings->empty());
}

// The integer 2 is accepted for the floating-point timeout_multiplier. 4294967295 (2^32 - 1) is
// the largest cache_max_age. tb and verbosity accept a one-key table whose value is an empty table
// or an empty array. Capitalised "Auto" is accepted for workers. testpaths keeps its order and
// duplicates. A TOML date for async_backend becomes its text.
TEST(ConfigTable, ValuesAreReadByType) {
  QuorvelConfig c =
      parsed("timeout_multiplier = 2\ncache_max_age = 4294967295\nauto_arrange = 255\ntb = { line = {} }\n"
             "verbosity = { full = [] }\nworkers = \"Auto\"\ntestpaths = [\"b\", \"a\", \"b\"]\n"
             "async_backend = 1979-05-27\nplugin_settings = { acme = { level = 3, tags = [\"x\"] } }\n");
  EXPECT_EQ(2.0, c.timeout_multiplier);
  EXPECT_EQ(4294967295u, c.cache_max_age);
  ASSERT_TRUE(c.auto_arrange);
  EXPECT_EQ(255, std::get<AutoArrangeToml::Int>(c.auto_arrange->v).value);
  EXPECT_EQ(TbStyle::Line, c.tb);
  EXPECT_EQ(Verbosity::Full, c.verbosity);
  EXPECT_EQ(WorkerCount{WorkerCount::Auto{}}, c.workers);
  EXPECT_EQ((std::vector<std::string>{"b", "a", "b"}), c.testpaths);
  EXPECT_EQ("1979-05-27", c.async_backend);
  EXPECT_EQ(3, (*c.plugin_settings)["acme"]["level"].value<std::int64_t>());
  EXPECT_EQ("x", (*c.plugin_settings)["acme"]["tags"][0].value<std::string>());
  EXPECT_TRUE(std::get<AutoArrangeToml::Bool>(parsed("auto_arrange = true").auto_arrange->v).value);
  // A plain positive integer for workers becomes a fixed count.
  EXPECT_EQ(WorkerCount{WorkerCount::Fixed{4}}, parsed("workers = 4").workers);
}

TEST(ConfigTable, ErrorsNameTheValueAndKey) {
  struct Case {
    const char* body;
    const char* starts;
  };
  // Each expected string is only a prefix, so the unknown-field case checks just the start of a
  // longer key list. tb variant names are case-sensitive ("Line" fails). Zero and negative worker
  // counts share one message. 4294967296 is one past the cache_max_age limit. 256 is one past the
  // 255 accepted above, and 1.5 fits neither the integer nor the boolean form of auto_arrange.
  const Case cases[] = {
      {"strict = \"Abort\"", "unknown variant `Abort`, expected one of `abort`, `enforce`, `off` for key `strict`"},
      {"failed = \"last\"", "unknown variant `last`, expected `only` or `first` for key `failed`"},
      {"tb = { Line = {} }", "unknown variant `Line`, expected one of `detail`, `line`, `no` for key `tb`"},
      {"tb = {}", "expected a table with exactly one key naming the variant for key `tb`"},
      {"tb = { line = {}, no = {} }", "expected a table with exactly one key naming the variant for key `tb`"},
      {"tb = { line = 1 }", "invalid type: integer `1`, expected unit for key `tb`"},
      {"tb = 1", "invalid type: integer `1`, expected a string for key `tb`"},
      {"color = [\"auto\"]", "invalid type: sequence, expected a string for key `color`"},
      {"workers = 0", "worker count must be at least 1 for key `workers`"},
      {"workers = -2", "worker count must be at least 1 for key `workers`"},
      {"workers = \"4\"", "expected \"auto\", got \"4\" for key `workers`"},
      {"workers = 1979-05-27", "expected \"auto\", got \"1979-05-27\" for key `workers`"},
      {"workers = 2.5",
       "invalid type: floating point `2.5`, expected \"auto\" or a positive integer for key `workers`"},
      {"workers = true", "invalid type: boolean `true`, expected \"auto\" or a positive integer for key `workers`"},
      {"timeout = 2.5", "invalid type: floating point `2.5`, expected a non-negative integer for key `timeout`"},
      {"timeout = -1", "invalid value: integer `-1`, expected a non-negative integer for key `timeout`"},
      {"cache_max_age = 4294967296",
       "invalid value: integer `4294967296`, expected an integer from 0 to 4294967295 for key `cache_max_age`"},
      {"auto_arrange = 256", "data did not match any variant of untagged enum AutoArrangeToml for key `auto_arrange`"},
      {"auto_arrange = 1.5", "data did not match any variant of untagged enum AutoArrangeToml for key `auto_arrange`"},
      {"serial = \"yes\"", "invalid type: string \"yes\", expected a boolean for key `serial`"},
      {"markers = [\"a\", 1]", "invalid type: integer `1`, expected a string for key `markers`"},
      {"Timeout = 1", "unknown field `Timeout`, expected one of `testpaths`, `python_files`,"},
      {"plugin_settings = 3", "invalid type: integer `3`, expected a map for key `plugin_settings`"},
  };
  for (const auto& c : cases) {
    std::string err = table_error(c.body);
    EXPECT_TRUE(starts_with(err, c.starts)) << c.body << "\n  got: " << err;
  }
  // The undeclared-key error lists all 32 keys in order and carries no key path.
  std::string unknown = table_error("bogus = 1");
  // Finding the two names adjacent shows the list follows a fixed declared order.
  EXPECT_NE(std::string::npos, unknown.find("`doctest`, `inspect_timeout`"));
  // The error is raised for the table as a whole, so it has no key path suffix.
  EXPECT_EQ(std::string::npos, unknown.find("for key"));
  // The first bad key in document order is reported.
  EXPECT_TRUE(starts_with(table_error("workers = 0\naaa = 1"), "worker count must be at least 1"));
}

// tool.quorvel given as a string or an array is rejected. The array message reports a length
// against 32 elements, so a sequence would be matched to fields by position.
TEST(ConfigTable, TableShapeAndLegacyKey) {
  auto as_string = parse_quorvel_config("[tool]\nquorvel = \"x\"\n");
  ASSERT_FALSE(as_string.ok());
  EXPECT_TRUE(starts_with(as_string.error().display(), "invalid type: string \"x\", expected struct QuorvelConfig"));
  auto short_array = parse_quorvel_config("[tool]\nquorvel = [1, 2]\n");
  ASSERT_FALSE(short_array.ok());
  EXPECT_TRUE(
      starts_with(short_array.error().display(), "invalid length 2, expected struct QuorvelConfig with 32 elements"));

  std::string legacy = "[tool.quorvel]\ndoctest_modules = true\nbogus = 1\n";
  // doctest_modules is refused even though the unknown key bogus is also present, so this check
  // looks only for legacy keys.
  auto refused = check_no_legacy_keys(legacy);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ("`tool.quorvel.doctest_modules` is no longer supported; move settings under [tool.quorvel.doctest] instead",
            refused.error().display());
  // With a syntax error elsewhere, the later parse reports invalid TOML instead.
  EXPECT_TRUE(check_no_legacy_keys(legacy + "x = \n").ok());
  // The same text with a syntax error passes check_no_legacy_keys, while the full parse reports
  // InvalidToml as an ok outcome.
  EXPECT_TRUE(std::holds_alternative<PyprojectOutcome::InvalidToml>(parse_quorvel_config(legacy + "x = \n")->v));
}

TEST(DoctestSettings, ScopeAndSkip) {
  // An empty doctest table is present but leaves scope unset. An explicit empty list (checked
  // below) is distinct, giving an empty Entries value.
  QuorvelConfig empty = parsed("[tool.quorvel.doctest]\n");
  ASSERT_TRUE(empty.doctest);
  EXPECT_FALSE(empty.doctest->scope);
  EXPECT_TRUE(empty.doctest->skip.empty());

  QuorvelConfig pub = parsed("[tool.quorvel.doctest]\nscope = \"public\"\nskip = [\"src/pkg/\", \"m.py::f\"]\n");
  EXPECT_TRUE(std::holds_alternative<DoctestScope::Public>(pub.doctest->scope->v));
  EXPECT_EQ(2u, pub.doctest->skip.size());
  EXPECT_TRUE(std::get<DoctestScope::Entries>(parsed("doctest = { scope = [] }").doctest->scope->v).empty());

  struct Case {
    const char* body;
    const char* starts;
  };
  // Only lowercase "public" or a list is accepted, and "off" gets its own message. In a list, the
  // first invalid entry in order is reported: "/abs.py" comes before "..". Given as an array, the
  // doctest table needs two positional elements, one per field.
  const Case cases[] = {
      {"doctest = { scope = \"Public\" }",
       "expected \"public\" or a list, got scope = \"Public\" for key `doctest.scope`"},
      {"doctest = { scope = \"off\" }",
       "scope value 'off' is no longer supported; remove the whole [tool.quorvel.doctest] table to disable coverage "
       "for key `doctest.scope`"},
      {"doctest = { scope = true }",
       "invalid type: boolean `true`, expected \"public\" or a list of entry strings for key `doctest.scope`"},
      {"doctest = { scope = [\"ok.py\", \"/abs.py\", \"..\"] }",
       "entry '/abs.py' must be a rootdir-relative path, not absolute for key `doctest.scope`"},
      {"doctest = { skip = \"a/\" }", "invalid type: string \"a/\", expected a sequence for key `doctest.skip`"},
      {"doctest = { other = 1 }", "unknown field `other`, expected `scope` or `skip` for key `doctest`"},
      {"doctest = \"x\"", "invalid type: string \"x\", expected struct DoctestConfig for key `doctest`"},
      {"doctest = []", "invalid length 0, expected struct DoctestConfig with 2 elements for key `doctest`"},
  };
  for (const auto& c : cases) {
    std::string err = table_error(c.body);
    EXPECT_TRUE(starts_with(err, c.starts)) << c.body << "\n  got: " << err;
  }
}

TEST(DoctestSettings, EntryStrings) {
  struct Case {
    const char* text;
    const char* error;  // empty: accepted and rendered back unchanged
  };
  // An entry is accepted in three forms: a directory ending in "/", a file ending in lowercase
  // ".py", or a symbol "file.py::name" with at most two names after it. A leading "/" or "\" or a
  // drive letter makes an entry absolute. The string "." followed by "py" alone counts as a file,
  // and an empty string is ambiguous.
  const Case cases[] = {
      {"src/pkg/", ""},
      {"./", ""},
      {"src/pkg/mod.py", ""},
      {".py", ""},
      {"mod.py::build", ""},
      {"src/pkg/mod.py::Greeter::greet", ""},
      {"a\\..\\b.py", ""},
      {"/abs.py", "entry '/abs.py' must be a rootdir-relative path, not absolute"},
      {"\\abs.py", "entry '\\abs.py' must be a rootdir-relative path, not absolute"},
      {"C:/src/mod.py", "entry 'C:/src/mod.py' must be a rootdir-relative path, not absolute"},
      {"x:\\a", "entry 'x:\\a' must be a rootdir-relative path, not absolute"},
      {"src/../mod.py", "entry 'src/../mod.py' must not contain '..' components"},
      {"..", "entry '..' must not contain '..' components"},
      {"mod.py::", "entry 'mod.py::' has an empty segment after ::"},
      {"mod.py::A::::b", "entry 'mod.py::A::::b' has an empty segment after ::"},
      {"mod.py::A::b::c", "entry 'mod.py::A::b::c' has too many :: segments"},
      {"mod::f", "entry 'mod::f' \u2014 path before :: must end in .py (got 'mod')"},
      {"::f", "entry '::f' \u2014 path before :: must end in .py (got '')"},
      {"mod.PY::f", "entry 'mod.PY::f' \u2014 path before :: must end in .py (got 'mod.PY')"},
      {"src/pkg",
       "entry 'src/pkg' is ambiguous \u2014 add trailing / for a directory, .py for a file, or ::name for a symbol"},
      {"mod.PY",
       "entry 'mod.PY' is ambiguous \u2014 add trailing / for a directory, .py for a file, or ::name for a symbol"},
      {"", "entry '' is ambiguous \u2014 add trailing / for a directory, .py for a file, or ::name for a symbol"},
  };
  // *c.error tests for a non-empty message. Each accepted entry must render back to exactly the
  // text it was parsed from.
  for (const auto& c : cases) {
    auto e = parse_entry(c.text);
    if (*c.error) {
      ASSERT_FALSE(e.ok()) << c.text;
      EXPECT_EQ(c.error, e.error()) << c.text;
    } else {
      ASSERT_TRUE(e.ok()) << c.text << ": " << e.error();
      EXPECT_EQ(c.text, render_entry(*e));
    }
  }
  auto nested = parse_entry("src/pkg/mod.py::Greeter::greet");
  // A two-level symbol keeps the file path, the class and the method as separate fields.
  EXPECT_EQ((ScopeEntry{ScopeEntry::Nested{"src/pkg/mod.py", "Greeter", "greet"}}), *nested);
  EXPECT_TRUE(std::holds_alternative<ScopeEntry::Dir>(parse_entry("./")->v));
}

TEST(MergedConfig, DefaultsWithoutATable) {
  // With no pyproject.toml, testpaths is the root directory itself, python_files holds two
  // patterns and there are eight norecursedirs. default_config keeps the relative "." that the
  // load replaces with the root.
  TempTree dir;
  Config c = Config::load(dir.root());
  EXPECT_EQ(std::vector<fs::path>{dir.root()}, c.paths.testpaths);
  EXPECT_TRUE(c.paths.configured_testpaths.empty());
  EXPECT_EQ((std::vector<std::string>{"test_*.py", "*_test.py"}), c.paths.python_files);
  EXPECT_EQ(8u, c.paths.norecursedirs.size());
  EXPECT_TRUE(std::holds_alternative<ExecutionMode::Auto>(c.execution.v));
  EXPECT_EQ(250.0, c.spawn_overhead_ms);
  EXPECT_EQ(100u, c.min_parallel_tests);
  EXPECT_EQ(30u, c.inspect_timeout);
  EXPECT_EQ(70, c.auto_arrange);
  EXPECT_EQ(50u, c.features.cache_max_age);
  EXPECT_EQ("asyncio", c.features.async_backend);
  EXPECT_EQ("HEAD", c.filter.affected_base);
  EXPECT_EQ(ScheduleStrategy::LongestFirst, c.filter.schedule);
  EXPECT_EQ(fs::path("."), PathConfig::default_config().testpaths.front());

  // Unparseable TOML falls back to the defaults instead of failing the load.
  dir.add("pyproject.toml", "not [toml");
  EXPECT_EQ(std::vector<fs::path>{dir.root()}, Config::load(dir.root()).paths.testpaths);
  dir.add("pyproject.toml", std::string("[tool.quorvel]\ntimeout = \xff\n"));  // not UTF-8: defaults
  EXPECT_FALSE(Config::load(dir.root()).timeout);
}

TEST(MergedConfig, ADirectoryNamedPyprojectTomlIsAFileThatCannotBeRead) {
  TempTree dir;
  // A directory with the marker's name cannot be read as a file. The load falls back to defaults
  // and no plugins are seen, yet find_rootdir still stops there.
  fs::create_directory(dir.root() / "pyproject.toml");
  Config c = Config::load(dir.root());
  EXPECT_EQ(std::vector<fs::path>{dir.root()}, c.paths.testpaths);
  EXPECT_FALSE(c.timeout);
  EXPECT_FALSE(has_plugins_configured(dir.root()));
  EXPECT_EQ(dir.root(), find_rootdir(dir.root())) << "it still marks the root directory";
}

TEST(MergedConfig, TableOverridesDefaults) {
  TempTree dir;
  // Relative testpaths are joined to the root, and absolute ones are kept as written. workers = 4
  // wins over serial = true. Marker names are the trimmed text before the colon, and only entries
  // with no colon count as undescribed, so "db:" is described. The table's strict "off" survives
  // the load.
  dir.add("pyproject.toml",
          "[tool.quorvel]\ntestpaths = [\"tests\", \"/abs/it\"]\nserial = true\nworkers = 4\nauto_arrange = false\n"
          "markers = [\"slow: takes long\", \"  fast  \", \"db:\"]\nstrict = \"off\"\ntimeout = 10\n"
          "use_gitignore = false\n");
  Config c = Config::load(dir.root());
  std::vector<fs::path> expected{dir.root() / "tests", "/abs/it"};
  EXPECT_EQ(expected, c.paths.testpaths);
  EXPECT_EQ(expected, c.paths.configured_testpaths);
  EXPECT_EQ(ExecutionMode{ExecutionMode::Fixed{4}}, c.execution);
  EXPECT_EQ(0, c.auto_arrange);
  EXPECT_EQ((std::vector<std::string>{"slow", "fast", "db"}), c.markers.names);
  EXPECT_EQ(std::vector<std::string>{"fast"}, c.markers.undescribed);
  EXPECT_EQ(StrictMode::Off, c.markers.strict);
  EXPECT_EQ(std::optional<std::uint64_t>(10), c.timeout);
  EXPECT_FALSE(c.paths.use_gitignore);

  // serial without workers gives serial mode. An empty testpaths list stays empty and does not
  // fall back to the root.
  dir.add("pyproject.toml", "[tool.quorvel]\nserial = true\ntestpaths = []\n");
  Config serial = Config::load(dir.root());
  EXPECT_TRUE(std::holds_alternative<ExecutionMode::Serial>(serial.execution.v));
  EXPECT_TRUE(serial.paths.testpaths.empty());
  // serial = false lets workers = "auto" select automatic mode.
  dir.add("pyproject.toml", "[tool.quorvel]\nserial = false\nworkers = \"auto\"\n");
  EXPECT_TRUE(std::holds_alternative<ExecutionMode::Auto>(Config::load(dir.root()).execution.v));
}

TEST(MergedConfig, BadTableIsAnErrorWithThePath) {
  TempTree dir;
  fs::path file = dir.add("pyproject.toml", "[tool.quorvel]\nworkers = 0\n");
  // try_load returns the offending file's path together with the message, and legacy keys are
  // reported the same way.
  auto r = Config::try_load(dir.root());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(file, r.error().path);
  EXPECT_TRUE(starts_with(r.error().message, "worker count must be at least 1 for key `workers`"));
  dir.add("pyproject.toml", "[tool.quorvel]\ndoctest_modules = 1\n");
  EXPECT_TRUE(starts_with(Config::try_load(dir.root()).error().message, "`tool.quorvel.doctest_modules` is no longer"));
}

TEST(MergedConfigDeathTest, BadTableEndsTheProcessWithStatus4) {
  TempTree dir;
  fs::path file = dir.add("pyproject.toml", "[tool.quorvel]\nworkers = 0\n");
  // load does not return on a bad table. It exits with status 4 and writes "error: <path>:
  // <message>".
  EXPECT_EXIT(Config::load(dir.root()), ::testing::ExitedWithCode(4),
              "error: " + file.native() + ": worker count must be at least 1");
}

TEST(MergedConfig, MarkerDescriptions) {
  // Each entry is split at its first colon and trimmed. " " yields an empty name that counts as
  // undescribed, and "x" has no colon, so it is undescribed too.
  auto [names, undescribed] = merge::parse_marker_descriptions({"a:b:c", " ", "x"});
  EXPECT_EQ((std::vector<std::string>{"a", "", "x"}), names);
  EXPECT_EQ((std::vector<std::string>{"", "x"}), undescribed);
}

TEST(CommandLineMerge, RunArgsOverTheTable) {
  TempTree dir;
  dir.add("pyproject.toml", "[tool.quorvel]\nmaxfail = 5\nverbosity = \"full\"\nstrict = \"off\"\nshow_locals = true\n"
                            "affected_base = \"main\"\n[tool.quorvel.doctest]\nskip = [\"a/\"]\n");
  dir.add("src/a.py", "");
  fs::create_symlink(dir.root() / "src/a.py", dir.root() / "a.py");
  // a.py is a symlink to src/a.py, so the node id naming it is expected to resolve to the real
  // file.
  Config base = Config::load(dir.root());

  cli::RunArgs args;
  args.paths = {"tests", "/abs/x"};
  args.node_ids = {id("a.py::T::test_x"), id("missing.py::t"), id("tests/*.py::t")};
  args.targets = {"tests", "a.py::T::test_x", "/abs/x", "missing.py::t", "tests/*.py::t"};
  args.maxfail = 0;
  args.verbosity.verbose_count = 1;
  args.filter.affected = "";
  args.doctest_modules = true;
  args.workers = WorkerCount{WorkerCount::Fixed{3}};
  args.tips = true;
  // Command-line paths replace the table's paths and clear configured_testpaths. Each target keeps
  // its index in args.targets: the node ids are targets 1, 3 and 4, and the whole paths are
  // targets 0 and 2.
  Config c = Config::merge_run_args(base, args);
  // The pattern in a file part looks through the test paths it would alone (the root here).
  EXPECT_EQ((std::vector<fs::path>{dir.root() / "tests", "/abs/x", dir.root()}), c.paths.testpaths);
  EXPECT_TRUE(c.paths.configured_testpaths.empty());
  EXPECT_EQ((std::vector<std::size_t>{1, 3, 4}), c.filter.targets.node_ids);
  EXPECT_EQ((std::vector<std::pair<fs::path, std::size_t>>{{dir.root() / "tests", 0}, {"/abs/x", 2}}),
            c.filter.targets.whole_paths);
  EXPECT_TRUE(c.filter.explicit_targets);
  std::vector<std::string> ids;
  for (const auto& id : c.filter.node_ids) ids.push_back(id.str());
  // The existing symlinked file resolves to its target, the missing file stays as written, and the
  // glob pattern is joined to the root.
  EXPECT_EQ((std::vector<std::string>{(dir.root() / "src/a.py").native() + "::T::test_x", "missing.py::t",
                                      (dir.root() / "tests/*.py").native() + "::t"}),
            ids);
  EXPECT_EQ(5u, c.maxfail);  // --maxfail 0 keeps the table's limit
  // One -v gives Detailed. An empty affected value falls back to the table's affected_base.
  // doctest_modules turns on doctests with public scope and keeps the table's skip list.
  EXPECT_EQ(Verbosity::Detailed, c.verbosity);
  EXPECT_FALSE(c.markers.strict);  // off becomes none
  EXPECT_TRUE(c.show_locals);      // a false flag never clears the table's true
  EXPECT_EQ(std::optional<std::string>("main"), c.filter.affected);
  ASSERT_TRUE(c.doctest);
  EXPECT_TRUE(std::holds_alternative<DoctestScope::Public>(c.doctest->scope->v));
  EXPECT_EQ(1u, c.doctest->skip.size());
  EXPECT_EQ(ExecutionMode{ExecutionMode::Fixed{3}}, c.execution);
  EXPECT_TRUE(c.expand_tips);
  EXPECT_FALSE(c.expand_warnings);

  cli::RunArgs more;
  more.exitfirst = true;
  more.verbosity.verbose_count = 3;
  more.failed_filter.ff = true;
  more.filter.affected = "dev";
  more.strict = StrictMode::Enforce;
  more.warnings = true;
  Config d = Config::merge_run_args(base, more);
  // exitfirst forces a limit of 1, and three -v flags give Full. ff selects FailedMode::First, and
  // an explicit affected base or strict mode overrides the table.
  EXPECT_EQ(1u, d.maxfail);
  EXPECT_EQ(Verbosity::Full, d.verbosity);
  EXPECT_EQ(FailedMode::First, d.filter.failed);
  EXPECT_EQ(std::optional<std::string>("dev"), d.filter.affected);
  EXPECT_EQ(StrictMode::Enforce, d.markers.strict);
  EXPECT_FALSE(d.expand_tips);
  EXPECT_TRUE(d.expand_warnings);
  EXPECT_FALSE(d.filter.explicit_targets && d.paths.testpaths.size() != 1);
  // Without any -v the table's verbosity is kept.
  EXPECT_EQ(Verbosity::Full, Config::merge_run_args(base, cli::RunArgs{}).verbosity);
}

TEST(CommandLineMerge, DebugAndQueryArgs) {
  TempTree dir;
  dir.add("pyproject.toml", "[tool.quorvel]\ntb = \"line\"\ntimeout = 10\nmaxfail = 3\nstrict = \"off\"\n");
  Config base = Config::load(dir.root());

  // Debug defaults override the table: detailed tracebacks, no timeout, stop after one failure,
  // internals shown. Unlike the run merge, the table's strict "off" is kept.
  Config d = Config::merge_debug_args(base, cli::DebugArgs{});
  EXPECT_EQ(TbStyle::Detail, d.tb);
  EXPECT_FALSE(d.timeout);
  EXPECT_EQ(1u, d.maxfail);
  EXPECT_TRUE(d.show_internals);
  EXPECT_EQ(ExecutionMode{ExecutionMode::Debug{false}}, d.execution);
  EXPECT_EQ(StrictMode::Off, d.markers.strict);

  cli::DebugArgs always;
  always.always = true;
  always.tb = TbStyle::No;
  // always keeps the table's maxfail of 3 instead of forcing 1, and it is carried into
  // Debug{true}.
  Config a = Config::merge_debug_args(base, always);
  EXPECT_EQ(TbStyle::No, a.tb);
  EXPECT_EQ(3u, a.maxfail);
  EXPECT_EQ(ExecutionMode{ExecutionMode::Debug{true}}, a.execution);

  cli::QueryArgs q;
  q.paths = {"tests"};
  q.color = ColorMode::Never;
  // Query paths resolve against the root and count as explicit targets, but they produce no node
  // ids.
  Config qc = Config::merge_query_args(base, q);
  EXPECT_EQ(std::vector<fs::path>{dir.root() / "tests"}, qc.paths.testpaths);
  EXPECT_TRUE(qc.filter.explicit_targets);
  EXPECT_EQ(ColorMode::Never, qc.color);
  EXPECT_TRUE(qc.filter.node_ids.empty());
}

TEST(RootDir, NearestMarkerUpward) {
  TempTree dir;
  // pyproject.toml, setup.cfg and tox.ini act as markers, and the nearest one upward wins, so
  // p/sub is found before p.
  dir.add("p/pyproject.toml", "");
  dir.add("p/sub/setup.cfg", "");
  dir.add("p/tests/test_a.py", "");
  fs::create_directories(dir.root() / "p/deep/er");
  fs::create_directories(dir.root() / "q/tox.ini");  // a directory named like a marker counts
  fs::create_directories(dir.root() / "none/x");
  {
    Cwd cwd(dir.root() / "p/deep/er");
    // With no start the search begins in the working directory. A relative path that does not
    // exist is returned unchanged.
    EXPECT_EQ(dir.root() / "p", find_rootdir(std::nullopt));
    EXPECT_EQ(fs::path("nope/missing"), find_rootdir(fs::path("nope/missing")));  // walked as written
  }
  {
    Cwd cwd(dir.root() / "p/tests");
    // A relative file path is resolved against the working directory, and the search starts from
    // the file's directory.
    EXPECT_EQ(dir.root() / "p", find_rootdir(fs::path("test_a.py")));
  }
  EXPECT_EQ(dir.root() / "p", find_rootdir(dir.root() / "p/tests/test_a.py"));
  EXPECT_EQ(dir.root() / "p/sub", find_rootdir(dir.root() / "p/sub"));
  EXPECT_EQ(dir.root() / "q", find_rootdir(dir.root() / "q"));
  // Without a marker up to the root of the file system, the canonical start (unless a
  // marker happens to exist above the temporary directory).
  fs::path none = find_rootdir(dir.root() / "none/x/../x");
  // When no marker is found the result is the canonical start. The check allows for a marker that
  // may exist somewhere above the temporary directory.
  EXPECT_TRUE(none == dir.root() / "none/x" || !fs::equivalent(none, dir.root() / "none/x"));
}

TEST(RootDir, PluginsConfigured) {
  TempTree dir;
  struct Case {
    const char* text;
    bool expected;
  };
  // Only a non-empty array counts as configured, whatever its element types. Another invalid key,
  // such as workers = 0, does not affect the answer. A string value, a missing key and invalid
  // TOML all count as not configured.
  const Case cases[] = {
      {"[tool.quorvel]\nplugins = [\"acme\"]\n", true},
      {"[tool.quorvel]\nplugins = [1]\nworkers = 0\n", true},
      {"[tool.quorvel]\nplugins = []\n", false},
      {"[tool.quorvel]\nplugins = \"acme\"\n", false},
      {"[tool.quorvel]\n", false},
      {"not toml [", false},
  };
  // With no pyproject.toml at all, no plugins are reported.
  EXPECT_FALSE(has_plugins_configured(dir.root()));
  for (const auto& c : cases) {
    dir.add("pyproject.toml", c.text);
    EXPECT_EQ(c.expected, has_plugins_configured(dir.root())) << c.text;
  }
}
