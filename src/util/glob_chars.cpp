#include "util/glob_chars.h"

namespace quorvel::util {

bool contains_glob_chars(std::string_view text) {
  if (text.size() >= kVerbatimPrefix.size() && text.substr(0, kVerbatimPrefix.size()) == kVerbatimPrefix)
    text.remove_prefix(kVerbatimPrefix.size());
  // Brackets match themselves in every selector (the matcher escapes them), so they never make
  // one a pattern: a case id pasted as printed ("test_x[a b]") and a file named "test_[x].py" stay
  // literal ids, which select what lies under them and are refused when they name no test.
  return text.find_first_of("*?") != std::string_view::npos;
}

}  // namespace quorvel::util
