#include "pipeline/pending.h"

#include <fmt/format.h>

namespace quorvel::pipeline::pending {

std::string not_available(std::string_view what) { return fmt::format("{} is not available in this build yet", what); }

}  // namespace quorvel::pipeline::pending
