/*
 * Resolves the name inside a \N{...} escape to a code point. Names starting with "HANGUL SYLLABLE
 * " or "CJK UNIFIED IDEOGRAPH-" are worked out from their text, case-sensitively. Any other name
 * is uppercased and then tried in two ways. If it ends in a dash and hex digits, it is checked
 * against the prefix ranges of kUnicodeNameRanges. Otherwise it is found by binary search over
 * kUnicodeNames, whose offsets in kUnicodeNameOffsets must be sorted in strcmp order and run
 * parallel to kUnicodeNameCodes.
 */
#include "python_ast/unicode_names.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace quorvel::python_ast {

namespace {

#include "unicode_names.inc"

// The leading, vowel and trailing jamo tables are indexed in this order by hangul(). Its 21 and 28
// are the sizes of kJamoV and kJamoT, so entries must not be reordered.
constexpr const char* kJamoL[] = {"G",  "GG", "N", "D",  "DD", "R", "M", "B", "BB", "S",
                                  "SS", "",   "J", "JJ", "C",  "K", "T", "P", "H"};
constexpr const char* kJamoV[] = {"A",  "AE", "YA", "YAE", "EO", "E",  "YEO", "YE", "O",  "WA", "WAE",
                                  "OE", "YO", "U",  "WEO", "WE", "WI", "YU",  "EU", "YI", "I"};
constexpr const char* kJamoT[] = {"",   "G",  "GG", "GS", "N",  "NJ", "NH", "D",  "L", "LG", "LM", "LB", "LS", "LT",
                                  "LP", "LH", "M",  "B",  "BS", "S",  "SS", "NG", "J", "C",  "K",  "T",  "P",  "H"};

// The longest jamo name that starts `s`, as the host matches them (case-sensitive).
template <size_t N>
int longest_jamo(std::string_view s, const char* const (&names)[N], size_t& len) {
  int found = -1;
  size_t best = 0;
  for (size_t i = 0; i < N; ++i) {
    size_t n = std::strlen(names[i]);
    // An entry counts only if it is a prefix of s and is longer than the best match so far, so on
    // equal length the earlier index wins. When nothing matches, len is 0 and -1 is returned.
    if ((found >= 0 && n <= best) || s.substr(0, n) != names[i]) continue;
    found = static_cast<int>(i);
    best = n;
  }
  len = best;
  return found;
}

bool hangul(std::string_view name, uint32_t& cp) {
  // Skips the 16-character prefix the caller has already matched. Each part then takes the longest
  // jamo that fits, and the three parts must use up the rest exactly.
  std::string_view rest = name.substr(16);
  size_t n;
  int l = longest_jamo(rest, kJamoL, n);
  rest.remove_prefix(n);
  int v = longest_jamo(rest, kJamoV, n);
  rest.remove_prefix(n);
  int t = longest_jamo(rest, kJamoT, n);
  rest.remove_prefix(n);
  if (l < 0 || v < 0 || t < 0 || !rest.empty()) return false;
  // For "HANGUL SYLLABLE GGAG": L is "GG" (index 1), V is "A" (0) and T is "G" (1), so cp = 0xAC00
  // + (1*21+0)*28+1 = 0xAE4D.
  cp = 0xAC00 + static_cast<uint32_t>((l * 21 + v) * 28 + t);
  return true;
}

bool hex_value(std::string_view digits, uint32_t& v) {
  // Only uppercase hex digits are accepted, so a lowercase digit makes this fail. Empty input
  // yields true with 0, so callers check the length first. Callers pass at most five digits, so v
  // cannot overflow.
  v = 0;
  for (char c : digits) {
    v *= 16;
    if (c >= '0' && c <= '9') v += static_cast<uint32_t>(c - '0');
    else if (c >= 'A' && c <= 'F') v += static_cast<uint32_t>(c - 'A' + 10);
    else return false;
  }
  return true;
}

}  // namespace

bool lookup_unicode_name(std::string_view name, uint32_t& cp) {
  // The two computed families are matched case-sensitively, as the host does; every other
  // name in any case.
  if (name.substr(0, 16) == "HANGUL SYLLABLE ") return hangul(name, cp);
  // This path is case-sensitive: the digits must be four or five uppercase hex digits. The value
  // must then lie in a range whose prefix is exactly "CJK UNIFIED IDEOGRAPH".
  if (name.substr(0, 22) == "CJK UNIFIED IDEOGRAPH-") {
    std::string_view digits = name.substr(22);
    if ((digits.size() != 4 && digits.size() != 5) || !hex_value(digits, cp)) return false;
    for (const NameRange& r : kUnicodeNameRanges)
      if (std::strcmp(r.prefix, "CJK UNIFIED IDEOGRAPH") == 0 && cp >= r.first && cp <= r.last) return true;
    return false;
  }
  // Only ASCII letters are uppercased, and the copy is also the search key below.
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  size_t dash = upper.rfind('-');
  if (dash != std::string::npos) {
    std::string_view prefix = std::string_view(upper).substr(0, dash);
    std::string_view digits = std::string_view(upper).substr(dash + 1);
    uint32_t v;
    // Five digits are accepted only for values above 0xFFFF, so "X-0ABCD" is refused while
    // "X-ABCD" may match. The CJK prefix is skipped here so that the case-insensitive path cannot
    // accept a name the branch above refused.
    if ((digits.size() == 4 || digits.size() == 5) && hex_value(digits, v) && (v > 0xFFFF) == (digits.size() == 5)) {
      for (const NameRange& r : kUnicodeNameRanges) {
        if (prefix == r.prefix && prefix != "CJK UNIFIED IDEOGRAPH" && v >= r.first && v <= r.last) {
          cp = v;
          return true;
        }
      }
    }
  }
  constexpr size_t count = sizeof(kUnicodeNameOffsets) / sizeof(kUnicodeNameOffsets[0]);
  const uint32_t* begin = kUnicodeNameOffsets;
  const uint32_t* end = kUnicodeNameOffsets + count;
  // Each offset is compared by the name it points at, so lower_bound finds the first stored name
  // not less than the uppercased key.
  const uint32_t* it = std::lower_bound(begin, end, upper, [](uint32_t off, const std::string& key) {
    return std::strcmp(kUnicodeNames + off, key.c_str()) < 0;
  });
  // lower_bound only gives a position, so an exact match is confirmed before the parallel code is
  // read.
  if (it == end || upper != kUnicodeNames + *it) return false;
  cp = kUnicodeNameCodes[it - begin];
  return true;
}

}  // namespace quorvel::python_ast
