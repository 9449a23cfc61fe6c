#pragma once
// The path a file is named by in node ids, reports and the caches.

#include <filesystem>
#include <system_error>

namespace quorvel::util {

/// The file's path as a directory walk names it: its directory resolved (links, "." and ".."),
/// its own name kept, so that a file reached through a link is named by the link and not by
/// what the link points to (whose name need not be a test file's). A directory, a link to one,
/// and a path ending in "." or ".." are resolved whole. Fails as `canonical` fails: for a path
/// that does not exist, a dangling link, or a path past the length limit.
std::filesystem::path canonical_keeping_name(const std::filesystem::path& path, std::error_code& ec);

}  // namespace quorvel::util
