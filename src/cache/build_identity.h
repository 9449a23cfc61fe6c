#pragma once
// Which build of quorvel is running: its version and a hash of the sources it was built from.

#include <string_view>

namespace quorvel::cache {

/// "VERSION+HASH". Module cache entries carry it: another build may collect a file otherwise.
std::string_view build_identity() noexcept;

}  // namespace quorvel::cache
