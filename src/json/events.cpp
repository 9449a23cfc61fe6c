/*
 * Implements the token reads of JsonCursor: the byte order mark, the three literals, strings with
 * escapes decoded and UTF-8 checked, and numbers sorted into signed, unsigned or floating kinds.
 * Every method only moves p_ forward and returns false on malformed input, leaving p_ wherever
 * reading stopped; the event driver in the header treats any false as the end of the read. A
 * number keeps its text so that a floating one can be converted with strtod_l in a C locale made
 * once and shared by every call.
 */
#include "json/events.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <locale.h>

namespace quorvel::json {

namespace {

// Numbers are read in the C locale whatever the process has set, as the text always uses '.'.
locale_t c_locale() {
  // The function-local static is made on first use, once, with thread-safe initialization, and is
  // never freed; every later call returns the same handle.
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Any byte that is not a hex digit yields -1, which codepoint() takes as a malformed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point as one to four bytes, e.g. U+00E9 gives 0xC0|(0xE9>>6) = 0xC3 and
// 0x80|(0xE9&0x3F) = 0xA9; string() only passes non-surrogates up to U+10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The length of the well-formed UTF-8 sequence at p (RFC 3629: no overlong forms, no
// surrogates, nothing beyond U+10FFFF), or 0.
std::size_t utf8_length(const unsigned char* p, const unsigned char* end) {
  // Byte i must exist and lie in [lo, hi]; the narrowed second-byte ranges below rule out overlong
  // forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  const unsigned char b = p[0];
  // 0xC0 and 0xC1 fall through to 0, as they could only start overlong two-byte forms.
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (b == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b >= 0xF1 && b <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

}  // namespace

bool JsonCursor::skip_bom() {
  // Empty text or any other first byte is left for the value reader; a lone 0xEF could not begin a
  // value anyway, so a broken mark is refused.
  if (p_ == end_ || static_cast<unsigned char>(*p_) != 0xEF) return true;
  if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB || static_cast<unsigned char>(p_[2]) != 0xBF)
    return false;
  p_ += 3;
  return true;
}

bool JsonCursor::literal(std::string_view word) {
  // The length test comes first, so a cut-off "tru" at the end fails without reading past end_;
  // the byte after the word is judged by the driver.
  if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
  p_ += word.size();
  return true;
}

bool JsonCursor::codepoint(std::uint32_t& out) {
  // After "\u": four hex digits.
  if (end_ - p_ < 4) return false;
  // Digits accumulate high nibble first, e.g. "00e9" gives 0xE9; p_ moves only once all four are
  // valid.
  std::uint32_t cp = 0;
  for (int i = 0; i < 4; ++i) {
    int v = hex_value(p_[i]);
    if (v < 0) return false;
    cp = (cp << 4) | static_cast<std::uint32_t>(v);
  }
  p_ += 4;
  out = cp;
  return true;
}

bool JsonCursor::string(std::string& out) {
  out.clear();
  ++p_;  // the opening quote
  for (;;) {
    // The run of bytes that are taken as they are.
    const char* run = p_;
    // Plain ASCII is copied in one append per run; the loop stops at a quote, a backslash, a
    // control byte or any byte of 0x80 and above, each handled below before scanning resumes.
    while (p_ != end_) {
      const auto b = static_cast<unsigned char>(*p_);
      if (b < 0x20 || b == '"' || b == '\\' || b >= 0x80) break;
      ++p_;
    }
    out.append(run, static_cast<std::size_t>(p_ - run));
    if (p_ == end_) return false;
    const auto b = static_cast<unsigned char>(*p_);
    if (b == '"') {
      ++p_;
      return true;
    }
    if (b < 0x20) return false;  // control characters must be escaped
    if (b >= 0x80) {
      std::size_t n =
          utf8_length(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_));
      // 0 means a malformed sequence at p_; out keeps what was appended so far.
      if (n == 0) return false;
      out.append(p_, n);
      p_ += n;
      continue;
    }
    // An escape.
    ++p_;
    if (p_ == end_) return false;
    const char e = *p_++;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!codepoint(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high surrogate must be followed by an escaped low one.
          std::uint32_t low = 0;
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          p_ += 2;
          if (!codepoint(low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default: return false;
    }
  }
}

// Precondition: p_ is not at the end and a '-' or digit is next. The magnitude is gathered in the
// same pass that checks the grammar; "-0" ends as Integer 0.
bool JsonCursor::number(Number& out) {
  const char* start = p_;
  const bool negative = *p_ == '-';
  if (negative) ++p_;
  if (p_ == end_ || !is_digit(*p_)) return false;
  // Integer part: "0" alone, or digits not starting with 0; the digits read after a leading 0
  // are the next token, which the caller refuses.
  std::uint64_t magnitude = 0;
  bool overflow = false;
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ != end_ && is_digit(*p_)) {
      const auto d = static_cast<std::uint64_t>(*p_ - '0');
      // Keeps magnitude*10 + d within UINT64_MAX; "18446744073709551616" sets overflow on its last
      // digit, the magnitude stops growing but digits are still consumed, and the number goes to
      // the double path.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      else magnitude = magnitude * 10 + d;
      ++p_;
    }
  }
  bool is_float = false;
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    while (p_ != end_ && is_digit(*p_)) ++p_;
    is_float = true;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    while (p_ != end_ && is_digit(*p_)) ++p_;
    is_float = true;
  }
  out.text.assign(start, static_cast<std::size_t>(p_ - start));
  if (!is_float && !overflow) {
    if (!negative) {
      out.kind = Number::Kind::Unsigned;
      out.unsigned_value = magnitude;
      return true;
    }
    // 2^63 is the magnitude of INT64_MIN, which cannot be negated as int64_t:
    // "-9223372036854775808" becomes INT64_MIN, "-9223372036854775809" becomes a double.
    constexpr auto kMinMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (magnitude <= kMinMagnitude) {
      out.kind = Number::Kind::Integer;
      out.integer =
          magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
      return true;
    }
  }
  // A fraction, an exponent, or an integer beyond 64 bits: a double, which must be finite.
  out.kind = Number::Kind::Float;
  // The text has already been checked, so all of it converts; isfinite refuses e.g. "1e400", which
  // overflows to infinity.
  out.floating = strtod_l(out.text.c_str(), nullptr, c_locale());
  return std::isfinite(out.floating);
}

}  // namespace quorvel::json
