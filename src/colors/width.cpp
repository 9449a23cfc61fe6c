/*
 * Measures, strips and trims terminal text. Escape sequences are skipped by one shared length
 * rule, and other bytes are decoded as UTF-8 with utf8proc. Column widths come from
 * utf8proc_charwidth, while ASCII controls and DEL take none. display_width and fit_width apply
 * the same per-character widths, so a fitted prefix never measures more than the limit.
 */
#include "colors/width.h"

#include <utf8proc.h>

namespace quorvel::colors {
namespace {

// Length in bytes of the escape sequence starting at text[i] (text[i] is ESC).
std::size_t escape_length(std::string_view text, std::size_t i) {
  std::size_t n = text.size();
  // A lone ESC at the very end is consumed as one byte.
  if (i + 1 >= n) return 1;
  char kind = text[i + 1];
  if (kind == '[') {  // CSI: parameters and intermediates, then a final byte 0x40-0x7E
    std::size_t j = i + 2;
    while (j < n && !(text[j] >= 0x40 && text[j] <= 0x7E)) ++j;
    // ESC[1m stops at 'm' and yields 4; an unterminated sequence swallows the rest of the text.
    return j < n ? j - i + 1 : n - i;
  }
  if (kind == ']') {  // OSC: ends at BEL or ESC backslash
    std::size_t j = i + 2;
    while (j < n) {
      if (text[j] == '\x07') return j - i + 1;
      if (text[j] == '\x1b' && j + 1 < n && text[j + 1] == '\\') return j - i + 2;
      ++j;
    }
    return n - i;
  }
  // Any other byte after ESC is taken as a two-byte escape.
  return 2;
}

// Decodes one character; invalid bytes count as one replacement character of width 1.
std::size_t next_char(std::string_view text, std::size_t i, utf8proc_int32_t& cp) {
  auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
  // Advancing a single byte keeps the callers' loops moving through malformed input.
  if (len <= 0) {
    cp = 0xFFFD;
    return 1;
  }
  return static_cast<std::size_t>(len);
}

std::size_t char_width(utf8proc_int32_t cp) {
  int w = utf8proc_charwidth(cp);
  // Zero or negative widths count as no columns.
  return w > 0 ? static_cast<std::size_t>(w) : 0;
}

}  // namespace

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    utf8proc_int32_t cp;
    i += next_char(text, i, cp);
    ++n;
  }
  return n;
}

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b') {
      i += escape_length(text, i);
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0x1b) {
      i += escape_length(text, i);
    } else if (c < 0x80) {
      width += c >= 0x20 && c != 0x7f ? 1 : 0;
      ++i;
    } else {
      utf8proc_int32_t cp;
      i += next_char(text, i, cp);
      width += char_width(cp);
    }
  }
  return width;
}

std::string_view fit_width(std::string_view text, std::size_t columns) {
  std::size_t width = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b') {
      i += escape_length(text, i);
      continue;
    }
    utf8proc_int32_t cp;
    std::size_t len = next_char(text, i, cp);
    std::size_t w = static_cast<unsigned char>(text[i]) < 0x80 ? (cp >= 0x20 && cp != 0x7f ? 1 : 0) : char_width(cp);
    // Stops before a character that would exceed the limit, so a wide character at the last free
    // column is left out. Escapes met before that character are kept.
    if (width + w > columns) break;
    width += w;
    i += len;
  }
  return text.substr(0, i);
}

}  // namespace quorvel::colors
