#include "util/glob_chars.h"

namespace quorvel::util {

bool contains_glob_chars(std::string_view text) {
  if (text.size() >= kVerbatimPrefix.size() && text.substr(0, kVerbatimPrefix.size()) == kVerbatimPrefix)
    text.remove_prefix(kVerbatimPrefix.size());
  if (text.find_first_of("*?") != std::string_view::npos) return true;
  // Brackets after the file part are a case id ("test_x[1]", "test_s[a b]"), pasted as it was
  // printed: a literal id, refused like any other when it names no test. In the file part they
  // still make a pattern.
  return text.substr(0, text.find("::")).find('[') != std::string_view::npos;
}

}  // namespace quorvel::util
