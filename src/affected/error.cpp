#include "affected/error.h"

namespace quorvel::affected {

std::string AffectedError::to_string() const {
  if (auto* failed = std::get_if<GitFailed>(&kind)) return "git command failed: " + failed->message;
  return "--affected requires a git repository";
}

}  // namespace quorvel::affected
