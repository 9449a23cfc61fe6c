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

std::string_view resource_help(ResourceKind kind) noexcept {
  switch (kind) {
    case ResourceKind::Tests: return "Test functions and parametrize cases";
    case ResourceKind::Fixtures: return "Fixture definitions";
    case ResourceKind::Marks: return "Registered marker names";
    case ResourceKind::Plugins: return "Registered plugins";
  }
  return "";
}

std::string_view resource_debug(ResourceKind kind) noexcept {
  switch (kind) {
    case ResourceKind::Tests: return "Tests";
    case ResourceKind::Fixtures: return "Fixtures";
    case ResourceKind::Marks: return "Marks";
    case ResourceKind::Plugins: return "Plugins";
  }
  return "Tests";
}

std::optional<ResourceKind> parse_resource(std::string_view name) noexcept {
  for (ResourceKind kind : kResourceKinds)
    if (resource_name(kind) == name) return kind;
  return std::nullopt;
}

}  // namespace quorvel::query
