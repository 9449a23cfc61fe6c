#pragma once
// Structured log events with a target and named fields, filtered by level per target.
// The backend is spdlog; the line writer can be swapped so that log lines appear above a
// live progress bar.

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quorvel::log {

enum class Level { Trace = 0, Debug, Info, Warn, Error, Off };

/// The level a filter word names, in any case: trace, debug, info, warn or warning, error, off.
std::optional<Level> parse_level(std::string_view word);
/// The level of a record whose level arrives as a word (a trace from Python or from a worker):
/// exactly "debug", "info", "warn" or "error"; any other word, "off" included, is trace.
Level record_level(std::string_view word);

/// The environment variable holding the level filter.
inline constexpr const char* kEnvVar = "QUORVEL_LOG";

struct Field {
  std::string_view name;
  std::string value;
};

/// A level filter: a default level and per-target (prefix) overrides.
struct Filter {
  Level default_level = Level::Warn;
  std::vector<std::pair<std::string, Level>> targets;

  /// Parses "level" or "target=level" directives separated by commas.
  static std::optional<Filter> parse(std::string_view text);
  bool enabled(Level level, std::string_view target) const;
  /// The most verbose level any directive admits.
  Level max_level() const;
};

/// Installs the process-wide subscriber with the filter from QUORVEL_LOG ("warn" when absent
/// or unparsable). Returns false, doing nothing, when one is installed already.
bool install_from_env();
bool installed();

/// Replaces where finished log lines go (standard error by default).
void set_writer(std::function<void(std::string_view line)> writer);
/// Replaces the writer and returns the one it replaces (empty for standard error).
std::function<void(std::string_view line)> exchange_writer(std::function<void(std::string_view line)> writer);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

/// Formats a field value with fmt.
template <typename T>
Field field(std::string_view name, const T& value) {
  return Field{name, fmt::format("{}", value)};
}

}  // namespace quorvel::log

#define QLOG(level, target, ...)                                               \
  do {                                                                         \
    if (::quorvel::log::enabled(::quorvel::log::Level::level, target))         \
      ::quorvel::log::emit(::quorvel::log::Level::level, target, __VA_ARGS__); \
  } while (0)
