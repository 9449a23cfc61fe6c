/*
 * Implements MarkerSet. Names that exactly match a builtin marker become bits, and all other names
 * go into the custom set. Lookups and listings consult the builtin table before the custom names.
 */
#include "types/item.h"

namespace quorvel::types {

MarkerSet MarkerSet::from(std::vector<std::string> names) {
  MarkerSet set;
  for (auto& name : names) {
    bool builtin = false;
    for (auto& [bname, bit] : kBuiltinMarkers) {
      if (name == bname) {
        set.flags |= bit;
        builtin = true;
        break;
      }
    }
    // Duplicates collapse: a bit ORs in once and the set keeps one copy. For example,
    // {"skip","skip","slow","slow"} yields flags 1 and one custom name.
    if (!builtin) set.custom.emplace(name);
  }
  return set;
}

bool MarkerSet::contains(std::string_view name) const {
  for (auto& [bname, bit] : kBuiltinMarkers)
    if (name == bname) return (flags & bit) != 0;
  return custom.count(SharedText(name)) > 0;
}

std::vector<std::string> MarkerSet::to_vec() const {
  std::vector<std::string> out;
  out.reserve(custom.size() + 4);
  for_each([&](std::string_view n) { out.emplace_back(n); });
  return out;
}

std::string MarkerSet::join(std::string_view separator) const {
  std::string out;
  bool first = true;
  for_each([&](std::string_view n) {
    if (!first) out += separator;
    out += n;
    first = false;
  });
  return out;
}

}  // namespace quorvel::types
