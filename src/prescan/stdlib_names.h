#pragma once
// STDLIB_NAMES: the standard library's top-level module names, filled once per process on the
// interpreter thread (see bridge/stdlib_names.h) and only read afterwards, from any thread.

#include <string>
#include <string_view>
#include <unordered_set>

namespace quorvel::prescan {

/// Hashes texts and text views alike, so lookups need no copy.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

using StdlibNames = std::unordered_set<std::string, TextHash, std::equal_to<>>;

/// The filled set, or null while it is not filled yet. Never blocks.
const StdlibNames* stdlib_names();

/// Fills the set unless it is filled already; returns the set in force. An empty fill is final.
const StdlibNames& fill_stdlib_names(StdlibNames names);

}  // namespace quorvel::prescan
