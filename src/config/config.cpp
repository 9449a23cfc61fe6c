/*
 * Loads rootdir/pyproject.toml over the built-in defaults and ends the process on an invalid
 * table. try_load starts from the defaults and reads the file only when it is a regular file. A
 * missing file, text that is not UTF-8 or unparseable TOML all leave the defaults, the last two
 * with a warning, while legacy keys or an invalid table become a TableError. apply_table copies
 * each present key of a parsed table over the defaults, and load passes a TableError to
 * exit_on_table_error, which ends the process with status 4.
 */
#include "config/config.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "log/log.h"
#include "util/glob_chars.h"

#include "util/output.h"
#include "util/text.h"
#include "util/utf8.h"

namespace quorvel::config {

// Only the Fixed form carries its count across; the Auto form maps to Auto.
ExecutionMode ExecutionMode::from_workers(const WorkerCount& workers) {
  if (auto fixed = std::get_if<WorkerCount::Fixed>(&workers.v)) return ExecutionMode{Fixed{fixed->count}};
  return ExecutionMode{Auto{}};
}

// The test path "." set here is replaced by rootdir itself in try_load.
PathConfig PathConfig::default_config() {
  PathConfig p;
  p.testpaths = {"."};
  p.python_files = {"test_*.py", "*_test.py"};
  p.norecursedirs = {".git", "__pycache__", ".venv", "venv", ".tox", "dist", "build", "node_modules"};
  p.use_gitignore = true;
  return p;
}

namespace merge {

// Only the first colon splits, and everything after it is dropped. Example: {"slow: long tests", "
// fast "} gives names {"slow", "fast"} and undescribed {"fast"}. Duplicates are kept as given.
std::pair<std::vector<std::string>, std::vector<std::string>> parse_marker_descriptions(
    const std::vector<std::string>& entries) {
  auto trim = [](std::string_view s) { return std::string(util::trim(s)); };
  std::vector<std::string> names, undescribed;
  for (const auto& entry : entries) {
    auto colon = entry.find(':');
    if (colon != std::string::npos) {
      names.push_back(trim(std::string_view(entry).substr(0, colon)));
    } else {
      names.push_back(trim(entry));
      undescribed.push_back(names.back());
    }
  }
  return {std::move(names), std::move(undescribed)};
}

}  // namespace merge

namespace {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  // The stream opens a directory and then throws from its first read, and waits at a pipe for
  // a writer that may never come; only a regular file is read.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only a stream error counts as a failed read; reaching the end of the file does not.
    if (in.bad()) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Each key present in the table overwrites the current value and absent keys leave it alone.
// timeout, timeout_multiplier and plugin_settings are assigned unconditionally, so an absent key
// clears them; plugin_settings is moved out of t, which is why t is not const.
void apply_table(Config& c, pyproject::QuorvelConfig& t) {
  if (t.testpaths) {
    std::vector<std::filesystem::path> resolved;
    // std::filesystem's operator/ keeps an absolute entry as it is: "tests" under /proj becomes
    // /proj/tests, while "/abs/t" stays /abs/t.
    for (const auto& p : *t.testpaths) resolved.push_back(c.rootdir / std::filesystem::path(p));
    // The copy must come before the move; in the reverse order testpaths would receive an emptied
    // vector.
    c.paths.testpaths = resolved;
    c.paths.configured_testpaths = std::move(resolved);
  }
  if (t.python_files) c.paths.python_files = *t.python_files;
  if (t.norecursedirs) c.paths.norecursedirs = *t.norecursedirs;
  if (t.use_gitignore) c.paths.use_gitignore = *t.use_gitignore;
  if (t.doctest) c.doctest = *t.doctest;
  if (t.maxfail) c.maxfail = *t.maxfail;
  // serial = false leaves execution as it was rather than setting it to Auto.
  if (t.serial && *t.serial) c.execution = ExecutionMode{ExecutionMode::Serial{}};
  if (t.async_backend) c.features.async_backend = *t.async_backend;
  if (t.cache_max_age) c.features.cache_max_age = *t.cache_max_age;
  if (t.min_parallel_tests) c.min_parallel_tests = *t.min_parallel_tests;
  if (t.spawn_overhead_ms) c.spawn_overhead_ms = *t.spawn_overhead_ms;
  c.timeout = t.timeout;
  if (c.timeout == std::uint64_t{0}) c.timeout.reset();  // 0: no per-test limit, as if unset
  c.timeout_multiplier = t.timeout_multiplier;
  if (t.inspect_timeout) c.inspect_timeout = *t.inspect_timeout;
  if (t.verbosity) c.verbosity = *t.verbosity;
  if (t.plugins) c.features.plugins = *t.plugins;
  c.features.plugin_settings = std::move(t.plugin_settings);
  if (t.affected_base) c.filter.affected_base = *t.affected_base;
  if (t.markers) {
    auto [names, undescribed] = merge::parse_marker_descriptions(*t.markers);
    c.markers.names = std::move(names);
    c.markers.undescribed = std::move(undescribed);
  }
  if (t.auto_arrange) {
    // An integer is taken as it is; true maps to 70, the field's default, and false maps to 0.
    if (auto i = std::get_if<pyproject::AutoArrangeToml::Int>(&t.auto_arrange->v)) c.auto_arrange = i->value;
    else c.auto_arrange = std::get<pyproject::AutoArrangeToml::Bool>(t.auto_arrange->v).value ? 70 : 0;
  }
  if (t.schedule) c.filter.schedule = *t.schedule;
  if (t.retries) c.retries = *t.retries;
  if (t.retries_delay) c.retries_delay = *t.retries_delay;
  if (t.failed) c.filter.failed = *t.failed;
  if (t.keep_tmp) c.keep_tmp = *t.keep_tmp;
  if (t.tb) c.tb = *t.tb;
  if (t.show_locals) c.show_locals = *t.show_locals;
  if (t.show_internals) c.show_internals = *t.show_internals;
  if (t.color) c.color = *t.color;
  if (t.durations) c.durations = *t.durations;
  if (t.strict) c.markers.strict = *t.strict;
  // After `serial`: a table with both runs with the workers setting.
  if (t.workers) c.execution = ExecutionMode::from_workers(*t.workers);
}

}  // namespace

Result<Config, TableError> Config::try_load(const std::filesystem::path& rootdir, bool warn) {
  std::filesystem::path file = rootdir / "pyproject.toml";
  Config c;
  c.rootdir = rootdir;
  c.paths = PathConfig::default_config();
  // Without a table the test path is the root directory itself, and configured_testpaths stays
  // empty.
  c.paths.testpaths = {rootdir};

  auto text = read_file(file);
  // A missing or unreadable file is not an error: the defaults come back with no warning.
  if (!text) return c;
  if (!util::is_valid_utf8(*text)) {
    // TOML is UTF-8: such a file is no TOML, and its settings must not vanish without a word.
    if (warn)
      QLOG(Warn, "_quorvel::config", "pyproject.toml parse failed \u2014 running with default quorvel config",
           {log::field("path", file.native()), log::field("error", "the file is not valid UTF-8")});
    return c;
  }
  // Legacy keys are checked on the raw text before parsing, and finding them is an error rather
  // than a warning.
  if (auto legacy = pyproject::check_no_legacy_keys(*text); !legacy)
    return fail(TableError{file, legacy.error().display()});
  auto outcome = pyproject::parse_quorvel_config(*text);
  if (!outcome) return fail(TableError{file, outcome.error().display()});
  // Unparseable TOML only warns (when warn is set), and applying an empty table leaves the
  // defaults in place.
  if (auto invalid = std::get_if<pyproject::PyprojectOutcome::InvalidToml>(&outcome->v)) {
    if (warn)
      QLOG(Warn, "_quorvel::config", "pyproject.toml parse failed \u2014 running with default quorvel config",
           {log::field("path", file.native()), log::field("error", invalid->error)});
    pyproject::QuorvelConfig empty;
    apply_table(c, empty);
  } else if (auto parsed = std::get_if<pyproject::PyprojectOutcome::Parsed>(&outcome->v)) {
    apply_table(c, parsed->config);
  } else {
    pyproject::QuorvelConfig empty;
    apply_table(c, empty);
  }
  return c;
}

Config Config::load(const std::filesystem::path& rootdir, const std::function<void()>& before_exit) {
  auto loaded = try_load(rootdir);
  // exit_on_table_error never returns, so value() is reached only on success.
  if (!loaded) exit_on_table_error(loaded.error(), before_exit);
  return std::move(loaded).value();
}

void exit_on_table_error(const TableError& error, const std::function<void()>& before_exit) {
  if (before_exit) before_exit();
  std::string line = fmt::format("error: {}: {}\n", error.path.native(), error.message);
  util::write_stderr(line);
  // std::_Exit skips atexit handlers and stream flushing, so every C output stream is flushed by
  // hand first; without this, buffered output would be lost.
  std::fflush(nullptr);
  std::_Exit(4);
}

}  // namespace quorvel::config
