/*
 * Maps each resource kind to its command-line word and back; parsing compares every entry of
 * kResourceKinds exactly, so a differently cased or unknown word gives none.
 */
#include "query/resource.h"

namespace quorvel::query {

std::string_view resource_name(ResourceKind kind) noexcept {
  switch (kind) {
    case ResourceKind::Tests: return "tests";
    case ResourceKind::Fixtures: return "fixtures";
    case ResourceKind::Marks: return "marks";
    case ResourceKind::Plugins: return "plugins";
  }
  return "tests";
}

std::optional<ResourceKind> parse_resource(std::string_view name) noexcept {
  for (ResourceKind kind : kResourceKinds)
    if (resource_name(kind) == name) return kind;
  return std::nullopt;
}

}  // namespace quorvel::query
