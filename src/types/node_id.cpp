/*
 * Composes node ids as "path::fn_name", with an optional "[param_id]" suffix, and splits the
 * module path back off at the first "::".
 */
#include "types/node_id.h"

#include "util/escape.h"

namespace quorvel::types {

NodeId NodeId::make(std::string_view path, std::string_view fn_name, const std::optional<std::string>& param_id) {
  if (param_id)
    return NodeId(SharedText::concat(path, std::string_view("::"), fn_name, std::string_view("["), *param_id,
                                     std::string_view("]")));
  return NodeId(SharedText::concat(path, std::string_view("::"), fn_name));
}

std::string_view NodeId::module_path() const noexcept {
  auto v = view();
  // Splits at the first "::", so "a/b.py::C::t" gives "a/b.py". An id with no "::" gives empty,
  // not the whole text.
  auto pos = v.find("::");
  return pos == std::string_view::npos ? std::string_view() : v.substr(0, pos);
}

std::string NodeId::debug() const { return "NodeId(" + util::quote_debug(view()) + ")"; }

std::ostream& operator<<(std::ostream& os, const NodeId& id) { return os << id.view(); }

}  // namespace quorvel::types
