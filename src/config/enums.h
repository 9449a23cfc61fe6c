#pragma once
// The value enumerations shared by the command line and the [tool.quorvel] table, with
// their words. The variant order is the order in which words are tried, listed in help
// and named in errors.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/result.h"
#include "worker_protocol.h"

namespace quorvel::config {

enum class ScheduleStrategy { LongestFirst, FailedFirst, Random };
enum class ColorMode { Auto, Always, Never };
enum class KeepTmpMode { Cleanup, Failed, Always };
enum class FailedMode { Only, First };
enum class StrictMode { Abort, Enforce, Off };
enum class TbStyle { Detail, Line, No };
enum class Verbosity { Normal, Detailed, Full };

/// "auto" (decided when the run is planned) or a fixed count of at least 1.
struct WorkerCount {
  struct Auto {
    friend bool operator==(Auto, Auto) = default;
  };
  struct Fixed {
    std::size_t count;
    friend bool operator==(Fixed, Fixed) = default;
  };
  std::variant<Auto, Fixed> v;

  /// Reads a command-line value: "auto" in any ASCII case, or decimal digits with an optional "+".
  static Result<WorkerCount, std::string> from_str(std::string_view text);
  friend bool operator==(const WorkerCount&, const WorkerCount&) = default;
};

/// One word of an enumeration and the help line shown beside it on the command line.
struct EnumWord {
  std::string_view word;
  std::string_view help;
};

/// The words of an enumeration, indexed by the variant's value.
template <typename E>
struct EnumWords;

template <>
struct EnumWords<ScheduleStrategy> {
  static constexpr std::array<EnumWord, 3> words{{
      {"longest-first", "Longest modules first (based on cached timing data, falls back to item count)"},
      {"failed-first", "Previously-failed modules first"},
      {"random", "Random order (useful for detecting order-dependent tests)"},
  }};
};
template <>
struct EnumWords<ColorMode> {
  static constexpr std::array<EnumWord, 3> words{{
      {"auto", "Detect TTY automatically"},
      {"always", "Always enable color"},
      {"never", "Disable color"},
  }};
};
// The words are the worker protocol's: the executor takes the same, from the same table.
template <>
struct EnumWords<KeepTmpMode> {
  static constexpr auto& kWords = worker_protocol::kKeepTmpModes;
  static constexpr std::array<EnumWord, 3> words{{
      {kWords[static_cast<std::size_t>(KeepTmpMode::Cleanup)], "Clean up temp dirs after every test (default)"},
      {kWords[static_cast<std::size_t>(KeepTmpMode::Failed)], "Preserve temp dirs only when the test fails"},
      {kWords[static_cast<std::size_t>(KeepTmpMode::Always)], "Preserve every temp dir regardless of outcome"},
  }};
};
template <>
struct EnumWords<FailedMode> {
  static constexpr std::array<EnumWord, 2> words{{
      {"only", "Only run previously-failed tests"},
      {"first", "Run failed tests first, then the rest"},
  }};
};
template <>
struct EnumWords<StrictMode> {
  static constexpr std::array<EnumWord, 3> words{{{"abort", ""}, {"enforce", ""}, {"off", ""}}};
};
template <>
struct EnumWords<TbStyle> {
  static constexpr std::array<EnumWord, 3> words{{{"detail", ""}, {"line", ""}, {"no", ""}}};
};
template <>
struct EnumWords<Verbosity> {
  static constexpr std::array<EnumWord, 3> words{{{"normal", ""}, {"detailed", ""}, {"full", ""}}};
};

/// The word of a variant.
template <typename E>
constexpr std::string_view enum_word(E value) {
  return EnumWords<E>::words[static_cast<std::size_t>(value)].word;
}

/// The variant whose word equals the text exactly (case matters, no prefixes).
template <typename E>
std::optional<E> enum_from_word(std::string_view text) {
  const auto& words = EnumWords<E>::words;
  for (std::size_t i = 0; i < words.size(); ++i)
    if (words[i].word == text) return static_cast<E>(i);
  return std::nullopt;
}

/// "unknown variant `x`, expected one of `a`, `b`, `c`" (or "`a` or `b`" for two words).
std::string unknown_variant_message(std::string_view given, const EnumWord* words, std::size_t count);

template <typename E>
std::string unknown_variant_message(std::string_view given) {
  return unknown_variant_message(given, EnumWords<E>::words.data(), EnumWords<E>::words.size());
}

/// True when the text equals "auto" with ASCII letters folded.
bool is_auto_word(std::string_view text);

/// Reads decimal digits with an optional leading "+" into an unsigned 64-bit value; nothing else.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

}  // namespace quorvel::config
