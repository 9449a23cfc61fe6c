#pragma once
// The text of a Python source file as the import system reads it, for the static readers that
// meet a file in an encoding they cannot decode themselves.

#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::bridge {

/// The file's text in UTF-8, decoded from the encoding it declares as an import would decode it;
/// nothing when it cannot be read or decoded (the import would fail as well).
std::optional<std::string> decoded_source(const std::filesystem::path& path);

}  // namespace quorvel::bridge
