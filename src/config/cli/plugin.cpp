/*
 * Turns options declared by plugins into top-level ArgDefs, and later reads their parsed text back
 * into one TOML table per plugin. add_plugin_args builds each id as "prefix.name".
 * extract_plugin_values rebuilds the same string to find the values, so both must walk the same
 * PluginOptionMap. The integer and float parsers serve both as the validator attached to the
 * ArgDef and as the converter during extraction, so text passes validation exactly when it
 * converts. Environment variables are read when the tree is built, not when it is parsed.
 */
#include "config/cli/plugin.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>

namespace quorvel::config::cli {

// Any other name, including an empty one, selects Str, so an unrecognised type is handled as text.
PluginValueType plugin_value_type(std::string_view name) {
  if (name == "bool") return PluginValueType::Bool;
  if (name == "int") return PluginValueType::Int;
  if (name == "float") return PluginValueType::Float;
  return PluginValueType::Str;
}

// The command is taken by value and returned with the plugin options appended after its own.
// Plugins come from an unordered_map, so their relative order is unspecified; options within one
// plugin keep declaration order.
CommandDef add_plugin_args(CommandDef command, const PluginOptionMap& plugins) {
  for (const auto& [key, entry] : plugins) {
    const auto& [prefix, options] = entry;
    for (const auto& opt : options) {
      ArgDef arg;
      // A prefix "p" and an option "level" give the id "p.level", which is also the name shown as
      // the value in help.
      arg.id = fmt::format("{}.{}", prefix, opt.name);
      std::string_view long_name = opt.flag;
      // Only a leading "--" is stripped: "--level" becomes "level", while "-level" and "level" are
      // kept as given.
      if (long_name.substr(0, 2) == "--") long_name.remove_prefix(2);
      arg.long_name = std::string(long_name);
      arg.help = opt.help;
      if (opt.short_name) arg.short_name = *opt.short_name;
      if (opt.env) {
        arg.env_name = *opt.env;
        // An unset variable leaves env_value empty (nullopt); a variable set to empty text yields
        // an empty string.
        if (const char* v = std::getenv(opt.env->c_str())) arg.env_value = std::string(v);
      }
      // No value name: help shows the option's identifier, as "<acme.level>".
      if (opt.value_type != PluginValueType::Bool) arg.kind = ArgKind::Value;
      // A number option refuses other text, from the command line and the environment alike:
      // the plugin would otherwise get a string where its field says a number.
      if (opt.value_type == PluginValueType::Int || opt.value_type == PluginValueType::Float)
        arg.validate = [type = opt.value_type](std::string_view text) { return plugin_value_problem(type, text); };
      command.args.push_back(std::move(arg));
    }
  }
  return command;
}

// Str and Bool reach the default branch and accept any text.
std::optional<std::string> plugin_value_problem(PluginValueType type, std::string_view text) {
  switch (type) {
    case PluginValueType::Int:
      if (parse_plugin_int(text)) return std::nullopt;
      return std::string("expected an integer (decimal digits, at most 64 bits)");
    case PluginValueType::Float:
      if (parse_plugin_float(text)) return std::nullopt;
      return std::string("expected a number");
    default: return std::nullopt;
  }
}

// Accepts only an optional sign followed by ASCII digits, so whitespace, "0x" and "_" are refused.
// A lone "+" or "-" leaves empty text and is refused below.
std::optional<std::int64_t> parse_plugin_int(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Refuses before multiplying if magnitude*10+d would exceed 2^64-1. With magnitude
    // 1844674407370955161 and d=6, the bound (max-6)/10 is 1844674407370955160, so the text is
    // refused; with d=5 the bound equals the magnitude, so it passes.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    magnitude = magnitude * 10 + d;
  }
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > kMaxPositive) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive + 1) return std::nullopt;
  if (magnitude == kMaxPositive + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

// The grammar is checked by hand before strtod, which would otherwise skip leading whitespace,
// read hex and stop at the first bad character.
std::optional<double> parse_plugin_float(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  std::string lower;
  // The lowercased copy is used only to match the special words, so "INF", "Infinity" and "NaN"
  // are accepted. A sign applies to infinity; "-nan" still returns a plain quiet NaN.
  for (char c : body) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "inf" || lower == "infinity")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  // Digits with an optional fraction and exponent; no hex, no spaces.
  if (body.empty()) return std::nullopt;
  std::size_t i = 0, digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  }
  // At least one digit is needed on either side of the point: "5." and ".5" pass, "." does not.
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
    // An exponent marker needs digits: "1e" and "1e+" are refused.
    if (exp_digits == 0) return std::nullopt;
  }
  // Any leftover character refuses the text, e.g. "1.5x".
  if (i != body.size()) return std::nullopt;
  // The text is copied because strtod needs a NUL-terminated string; the full text is passed, so
  // strtod applies the sign itself.
  std::string owned(text);
  return std::strtod(owned.c_str(), nullptr);
}

PluginValues extract_plugin_values(const ArgMatches& matches, const PluginOptionMap& plugins) {
  PluginValues result;
  for (const auto& [key, entry] : plugins) {
    const auto& [prefix, options] = entry;
    toml::table values;
    for (const auto& opt : options) {
      std::string id = fmt::format("{}.{}", prefix, opt.name);
      if (opt.value_type == PluginValueType::Bool) {
        if (matches.count(id) > 0) values.insert_or_assign(opt.name, true);
        continue;
      }
      auto it = matches.values.find(id);
      if (it == matches.values.end() || it->second.empty()) continue;
      // Only the first recorded value is used.
      const std::string& text = it->second.front();
      switch (opt.value_type) {
        case PluginValueType::Int:
          // Text that fails to convert leaves the key out instead of reporting an error.
          if (auto v = parse_plugin_int(text)) values.insert_or_assign(opt.name, *v);
          break;
        case PluginValueType::Float:
          if (auto v = parse_plugin_float(text)) values.insert_or_assign(opt.name, *v);
          break;
        default: values.insert_or_assign(opt.name, text);
      }
    }
    if (!values.empty()) result.emplace(key, std::move(values));
  }
  return result;
}

}  // namespace quorvel::config::cli
