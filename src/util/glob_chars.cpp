#include "util/glob_chars.h"

namespace quorvel::util {

bool contains_glob_chars(std::string_view text) {
  if (text.size() >= kVerbatimPrefix.size() && text.substr(0, kVerbatimPrefix.size()) == kVerbatimPrefix)
    text.remove_prefix(kVerbatimPrefix.size());
  return text.find_first_of("*?[") != std::string_view::npos;
}

}  // namespace quorvel::util
