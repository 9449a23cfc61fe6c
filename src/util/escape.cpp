#include "util/escape.h"

#include <fmt/format.h>

#include "util/utf8.h"

namespace quorvel::util {
namespace {

/// The length of the valid UTF-8 sequence that starts at `i`, or 0 when there is none.
std::size_t sequence_length(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const std::size_t n = lead >= 0xC2 && lead <= 0xDF   ? 2
                        : lead >= 0xE0 && lead <= 0xEF ? 3
                        : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                       : 0;
  if (n == 0 || text.size() - i < n || !is_valid_utf8(text.substr(i, n))) return 0;
  return n;
}

}  // namespace

std::string quote_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else if (c < 0x80) out.push_back(static_cast<char>(c));
        else if (std::size_t n = sequence_length(text, i)) {
          out.append(text.substr(i, n));
          i += n - 1;
        } else {
          // A byte that is not part of valid UTF-8 stays recognisable: a path can still be found.
          out += fmt::format("\\x{:02X}", c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string terminal_safe(std::string_view text) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      const bool control = (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F;
      if (control) out += kReplacement;
      else out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const std::size_t n = sequence_length(text, i);
    // U+0080..U+009F, the C1 controls, are the two-byte sequences C2 80..C2 9F.
    const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (n == 0 || c1) {
      out += kReplacement;
      i += n == 0 ? 1 : n;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace quorvel::util
