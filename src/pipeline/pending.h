#pragma once
// Stand-ins for operations of subsystems that are still being built (the inspector). Each
// fails with a clear "not available in this build yet" message; replace a call by the real
// operation when its module lands.

#include <string>
#include <string_view>


namespace quorvel::pipeline::pending {

/// The message of an operation that is not built yet.
std::string not_available(std::string_view what);

}  // namespace quorvel::pipeline::pending
