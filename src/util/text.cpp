#include "util/text.h"

#include <utf8proc.h>

namespace quorvel::util {
namespace {

/// The Unicode White_Space property.
bool is_white_space(utf8proc_int32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

/// The length of the white-space character at the start of `text`, or 0.
std::size_t leading_space(std::string_view text) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                            static_cast<utf8proc_ssize_t>(text.size()), &cp);
  return n > 0 && is_white_space(cp) ? static_cast<std::size_t>(n) : 0;
}

/// The length of the white-space character at the end of `text`, or 0.
std::size_t trailing_space(std::string_view text) {
  std::size_t start = text.size();
  // Step back over at most three continuation bytes to the last character's first byte.
  for (int k = 0; k < 4 && start > 0; ++k) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  std::string_view last = text.substr(start);
  std::size_t n = leading_space(last);
  return n == last.size() ? n : 0;
}

}  // namespace

std::string_view trim(std::string_view text, std::string_view chars) {
  auto begin = text.find_first_not_of(chars);
  if (begin == std::string_view::npos) return text.substr(text.size());
  return text.substr(begin, text.find_last_not_of(chars) - begin + 1);
}

std::string_view trim_end(std::string_view text, std::string_view chars) {
  auto last = text.find_last_not_of(chars);
  return text.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

std::string_view trim_unicode(std::string_view text) {
  while (std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

}  // namespace quorvel::util
