#pragma once
// The [tool.quorvel] table of pyproject.toml, read into its typed image.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/enums.h"
#include "util/result.h"
#include "util/toml_table.h"

namespace quorvel::config::pyproject {

/// One entry of the doctest `scope` or `skip` list: a directory, a file, or a symbol in one.
struct ScopeEntry {
  struct Dir {
    std::filesystem::path path;
    friend bool operator==(const Dir&, const Dir&) = default;
  };
  struct File {
    std::filesystem::path path;
    friend bool operator==(const File&, const File&) = default;
  };
  struct Symbol {
    std::filesystem::path file;
    std::string name;
    friend bool operator==(const Symbol&, const Symbol&) = default;
  };
  struct Nested {
    std::filesystem::path file;
    std::string class_name;
    std::string name;
    friend bool operator==(const Nested&, const Nested&) = default;
  };
  std::variant<Dir, File, Symbol, Nested> v;
  friend bool operator==(const ScopeEntry&, const ScopeEntry&) = default;
};

struct DoctestScope {
  struct Public {
    friend bool operator==(Public, Public) = default;
  };
  using Entries = std::vector<ScopeEntry>;
  std::variant<Public, Entries> v;
  friend bool operator==(const DoctestScope&, const DoctestScope&) = default;
};

struct DoctestConfig {
  std::optional<DoctestScope> scope;
  std::vector<ScopeEntry> skip;
  friend bool operator==(const DoctestConfig&, const DoctestConfig&) = default;
};

/// The entry as written in the table.
std::string render_entry(const ScopeEntry& entry);

/// Parses one entry string; the error is the message shown to the user.
Result<ScopeEntry, std::string> parse_entry(std::string_view text);

/// `auto_arrange`: an integer from 0 to 255, or a boolean (true stands for 70).
struct AutoArrangeToml {
  struct Int {
    std::uint8_t value;
  };
  struct Bool {
    bool value;
  };
  std::variant<Int, Bool> v;
};

/// The typed image of [tool.quorvel]; an absent key leaves its field unset.
struct QuorvelConfig {
  std::optional<std::vector<std::string>> testpaths;
  std::optional<std::vector<std::string>> python_files;
  std::optional<std::vector<std::string>> norecursedirs;
  std::optional<std::vector<std::string>> markers;
  std::optional<std::uint64_t> timeout;
  std::optional<std::uint32_t> cache_max_age;
  std::optional<std::uint64_t> min_parallel_tests;
  std::optional<double> timeout_multiplier;
  std::optional<double> spawn_overhead_ms;
  std::optional<StrictMode> strict;
  std::optional<WorkerCount> workers;
  std::optional<ScheduleStrategy> schedule;
  std::optional<FailedMode> failed;
  std::optional<TbStyle> tb;
  std::optional<Verbosity> verbosity;
  std::optional<std::uint64_t> maxfail;
  std::optional<std::uint64_t> durations;
  std::optional<bool> serial;
  std::optional<ColorMode> color;
  std::optional<std::vector<std::string>> plugins;
  util::TomlTable plugin_settings;
  std::optional<std::string> async_backend;
  std::optional<std::string> affected_base;
  std::optional<std::uint64_t> retries;
  std::optional<std::uint64_t> retries_delay;
  std::optional<KeepTmpMode> keep_tmp;
  std::optional<AutoArrangeToml> auto_arrange;
  std::optional<bool> show_locals;
  std::optional<bool> show_internals;
  std::optional<bool> use_gitignore;
  std::optional<DoctestConfig> doctest;
  std::optional<std::uint64_t> inspect_timeout;
};

struct ConfigError {
  /// The table does not fit: the reader's error text, naming the key path.
  struct Toml {
    std::string message;
  };
  /// A key of an earlier release.
  struct LegacyKey {
    std::string key;
    std::string replacement;
  };
  std::variant<Toml, LegacyKey> v;

  /// The text shown after "error: {path}: ".
  std::string display() const;
};

struct PyprojectOutcome {
  struct Parsed {
    QuorvelConfig config;
  };
  struct NoTable {};
  struct InvalidToml {
    std::string error;
  };
  std::variant<Parsed, NoTable, InvalidToml> v;
};

/// Refuses `doctest_modules` in [tool.quorvel]; any other text passes.
Result<Ok, ConfigError> check_no_legacy_keys(std::string_view text);

/// Reads [tool.quorvel] from the whole text of pyproject.toml.
Result<PyprojectOutcome, ConfigError> parse_quorvel_config(std::string_view text);

}  // namespace quorvel::config::pyproject
