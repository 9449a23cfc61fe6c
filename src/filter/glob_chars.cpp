/*
 * Tells whether a pattern holds glob metacharacters, skipping a leading verbatim path prefix whose
 * own '?' is no wildcard.
 */
#include "filter/glob_chars.h"

namespace quorvel::filter {

bool contains_glob_chars(std::string_view text) noexcept {
  static constexpr std::string_view kVerbatim = "\\\\?\\";
  if (text.size() >= kVerbatim.size() && text.substr(0, kVerbatim.size()) == kVerbatim)
    text.remove_prefix(kVerbatim.size());
  return text.find_first_of("*?[") != std::string_view::npos;
}

}  // namespace quorvel::filter
