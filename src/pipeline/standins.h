#pragma once
// Stand-ins for records owned by subsystems that are still being built (strict mode). Each is
// the least the pipeline state needs to exist; replace `standin::X` by the real type when its module lands.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/enums.h"
#include "types/exit.h"
#include "types/item.h"

namespace quorvel::pipeline::standin {

struct PerTestViolation {
  std::string node_id;
  /// The error a held-back test is reported with.
  std::string message;
};

}  // namespace quorvel::pipeline::standin
