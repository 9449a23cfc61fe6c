/*
 * Returns the build identity made by joining two macros from build_id.h.
 */
#include "cache/build_identity.h"

#include "build_id.h"

namespace quorvel::cache {

// Adjacent literals join at compile time; the view points at static storage.
std::string_view build_identity() noexcept { return QUORVEL_VERSION "+" QUORVEL_BUILD_ID; }

}  // namespace quorvel::cache
