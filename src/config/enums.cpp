/*
 * Helpers for parsing the enumeration words and numeric options: the error text for an unknown
 * word, a case-insensitive check for "auto", a strict unsigned decimal reader and the worker-count
 * parser built on the last two.
 */
#include "config/enums.h"

#include <fmt/format.h>

#include <limits>

namespace quorvel::config {

// With two words: "unknown variant `x`, expected `only` or `first`". Any other count, including 0
// or 1, takes the "one of" form.
std::string unknown_variant_message(std::string_view given, const EnumWord* words, std::size_t count) {
  std::string expected;
  if (count == 2) {
    expected = fmt::format("`{}` or `{}`", words[0].word, words[1].word);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < count; ++i) {
      if (i) expected += ", ";
      expected += fmt::format("`{}`", words[i].word);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", given, expected);
}

// Only ASCII capitals are folded and the length must be exactly four, so "AUTO" and "Auto" match
// but " auto" does not.
bool is_auto_word(std::string_view text) {
  static constexpr std::string_view kAuto = "auto";
  if (text.size() != kAuto.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kAuto[i]) return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  // Only one sign is stripped: "++1" and "-1" fail, and "+" alone becomes empty and fails.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // value*10+digit fits exactly when value <= (max-digit)/10. With value 1844674407370955161,
    // digit 5 passes and gives 18446744073709551615, while digit 6 gives a bound of
    // 1844674407370955160 and is rejected.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Result<WorkerCount, std::string> WorkerCount::from_str(std::string_view text) {
  if (is_auto_word(text)) return WorkerCount{Auto{}};
  auto n = parse_unsigned_decimal(text);
  if (!n) return Unexpected<std::string>{fmt::format("expected \"auto\" or a positive integer, got \"{}\"", text)};
  // Zero is refused separately, so "0" and "+0" get their own message.
  if (*n == 0) return Unexpected<std::string>{"worker count must be at least 1"};
  return WorkerCount{Fixed{static_cast<std::size_t>(*n)}};
}

}  // namespace quorvel::config
