#pragma once
// The four kinds of resource a query lists, with their command-line names and help texts.

#include <array>
#include <optional>
#include <string_view>

#include "config/resource_kind.h"

namespace quorvel::query {

using config::kResourceKinds;
using config::ResourceKind;

/// The command-line name, also the display name in messages: "tests", "fixtures", "marks", "plugins".
std::string_view resource_name(ResourceKind kind) noexcept;
/// The kind whose command-line name is exactly `name` (letter case included), or none.
std::optional<ResourceKind> parse_resource(std::string_view name) noexcept;

}  // namespace quorvel::query
