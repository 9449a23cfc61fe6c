#include "affected/error.h"

#include <string_view>

namespace quorvel::affected {
namespace {

/// The first non-empty line of git's message, without its line end: git ends its messages
/// with a newline, and a warning must stay on one line.
std::string_view first_line(std::string_view text) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty() || end == std::string_view::npos) return line;
    text.remove_prefix(end + 1);
  }
  return text;
}

}  // namespace

std::string AffectedError::to_string() const {
  if (auto* failed = std::get_if<GitFailed>(&kind))
    return "git command failed: " + std::string(first_line(failed->message));
  if (auto* bad = std::get_if<BadBase>(&kind))
    return "git could not compare with '" + bad->base + "' (" + std::string(first_line(bad->message)) + ")";
  return "--affected requires a git repository";
}

}  // namespace quorvel::affected
