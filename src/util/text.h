#pragma once
// Small text helpers shared by the readers and the reporters.

#include <cstdint>
#include <string_view>

namespace quorvel::util {

/// ASCII white space, the characters isspace() accepts in the C locale.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

/// The text without leading and trailing characters from `chars`.
std::string_view trim(std::string_view text, std::string_view chars = kAsciiSpace);
/// The text without trailing characters from `chars`.
std::string_view trim_end(std::string_view text, std::string_view chars = kAsciiSpace);
/// The text without leading and trailing characters of the Unicode White_Space property, as
/// Python's str.strip() takes them off. Bytes that are not valid UTF-8 are kept.
std::string_view trim_unicode(std::string_view text);

/// The plural ending of an English count: "s" unless the count is one.
constexpr std::string_view plural(std::uint64_t count) { return count == 1 ? "" : "s"; }

}  // namespace quorvel::util
