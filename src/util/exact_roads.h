#pragma once

#include <string_view>

namespace quorvel::util {

/// The test suite's switch (not a user setting): when set to a non-empty value, every fast road
/// is off. No file is skipped unimported, no module entry is served, no selection narrows a file
/// away before its import, and serial tests run one call each; every filter then applies to the
/// imported items. The differential tests compare this exact road with the fast ones.
inline constexpr std::string_view kExactRoadsEnvVar = "QUORVEL_EXACT_ROADS";

/// Whether the switch is on; read once per process.
bool exact_roads();

}  // namespace quorvel::util
