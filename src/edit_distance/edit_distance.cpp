/*
 * Computes the edit distance between two texts over Unicode code points and picks the nearest of
 * several candidates. code_points decodes each text with utf8proc, levenshtein runs a two-row
 * dynamic program over the results, and closest_match calls levenshtein once per candidate.
 */
#include "edit_distance/edit_distance.h"

#include <algorithm>

#include <utf8proc.h>

namespace quorvel::edit_distance {
namespace {

// Invalid bytes count as one character each, so the distance is defined for any text.
std::vector<std::int32_t> code_points(std::string_view text) {
  std::vector<std::int32_t> out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      // Distinct invalid bytes stay distinct: byte 0xFF becomes 0x1100FF.
      cp = 0x110000 + *p;  // outside Unicode: never equal to a real character
      n = 1;
    }
    out.push_back(cp);
    p += n;
    left -= n;
  }
  return out;
}

}  // namespace

std::size_t levenshtein(std::string_view a_text, std::string_view b_text) {
  auto a = code_points(a_text);
  auto b = code_points(b_text);
  // The distance is symmetric, so the swap only makes each row as short as the shorter text plus
  // one.
  if (a.size() < b.size()) std::swap(a, b);  // rows over the shorter sequence
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // cur[j] is the distance between the first i code points of a and the first j of b. It is
      // taken from substitution (prev[j-1]), deletion (prev[j]) or insertion (cur[j-1]); "kitten"
      // to "sitting" gives 3.
      cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] : 1 + std::min({prev[j - 1], prev[j], cur[j - 1]});
    }
    std::swap(prev, cur);
  }
  // After the last swap, prev holds the final row; when both texts are empty it is the initial
  // row, and the result is 0.
  return prev[b.size()];
}

std::optional<std::string> closest_match(std::string_view target, const std::vector<std::string>& candidates,
                                         std::size_t max_distance) {
  std::optional<std::string> choice;
  std::size_t best = 0;
  for (const auto& candidate : candidates) {
    std::size_t d = levenshtein(target, candidate);
    if (d > max_distance) continue;
    // The strict < keeps the earlier candidate on a tie; `best` is read only once a choice exists.
    if (!choice || d < best) {
      choice = candidate;
      best = d;
    }
  }
  return choice;
}

}  // namespace quorvel::edit_distance
