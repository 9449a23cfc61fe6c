#pragma once
// Option groups that several subcommands include: selection, previously-failed tests and
// verbosity.

#include <cstdint>
#include <optional>
#include <string>

#include "config/cli/parser.h"
#include "config/enums.h"

namespace quorvel::config::cli {

struct FilteringArgs {
  std::optional<std::string> expression;
  /// Empty text when --affected is given without a value.
  std::optional<std::string> affected;

  /// Adds -E and --affected to the command.
  static void augment_args(CommandDef& cmd);
  /// Reads the group from a parse result.
  static Result<FilteringArgs, ParseError> from_arg_matches_mut(ArgMatches& m);
  friend bool operator==(const FilteringArgs&, const FilteringArgs&) = default;
};

struct FailedFilterArgs {
  std::optional<FailedMode> failed;
  bool lf = false;
  bool ff = false;

  /// Adds --failed, --lf and --ff to the command.
  static void augment_args(CommandDef& cmd);
  /// Reads the group from a parse result.
  static Result<FailedFilterArgs, ParseError> from_arg_matches_mut(ArgMatches& m);
  friend bool operator==(const FailedFilterArgs&, const FailedFilterArgs&) = default;
};

struct VerbosityArgs {
  std::uint8_t verbose_count = 0;
  std::optional<Verbosity> verbose;

  /// Adds -v and --verbose to the command.
  static void augment_args(CommandDef& cmd);
  /// Reads the group from a parse result.
  static Result<VerbosityArgs, ParseError> from_arg_matches_mut(ArgMatches& m);
  friend bool operator==(const VerbosityArgs&, const VerbosityArgs&) = default;
};

/// The possible values of an enumeration, with their help lines.
template <typename E>
std::vector<PossibleValue> possible_values() {
  std::vector<PossibleValue> out;
  for (const auto& w : EnumWords<E>::words) out.push_back({std::string(w.word), std::string(w.help)});
  return out;
}

/// Reads an enumeration value that the parser already checked against its words.
template <typename E>
std::optional<E> take_enum(ArgMatches& m, const std::string& id) {
  auto v = m.take_one(id);
  if (!v) return std::nullopt;
  return enum_from_word<E>(*v);
}

/// Reads a flag; fails when the command does not define it.
Result<bool, ParseError> take_flag(ArgMatches& m, const std::string& id);

/// Reads an unsigned decimal value that the parser already checked.
std::optional<std::uint64_t> take_unsigned(ArgMatches& m, const std::string& id);

/// The value check of the unsigned integer options: decimal digits with an optional "+".
std::optional<std::string> check_unsigned(std::string_view text);

}  // namespace quorvel::config::cli
