#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::util {

/// True when the text is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

/// Appends the code point's UTF-8 bytes; surrogates get the generalised three-byte form.
void append_utf8(std::string& out, char32_t cp);

struct LossyText {
  std::string text;
  /// What was wrong with the first ill-formed sequence; absent when the bytes were valid.
  std::optional<std::string> error;
};

/// The bytes as text, each maximal ill-formed subsequence replaced by one U+FFFD.
LossyText decode_utf8_lossy(std::string_view bytes);

}  // namespace quorvel::util
