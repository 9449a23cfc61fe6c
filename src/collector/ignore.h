#pragma once
// The rules of one ignore file (.gitignore or .ignore), with git's syntax and meaning.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collector/glob.h"

namespace quorvel::collector {

enum class IgnoreMatch { None, Ignore, Whitelist };

class IgnoreRules {
 public:
  /// Parses the text of an ignore file; a line whose pattern cannot match anything is dropped.
  static IgnoreRules parse(std::string_view text);
  /// The verdict of the last rule that matches; `rel_path` is relative to the file's directory.
  IgnoreMatch match(std::string_view rel_path, std::string_view name, bool is_dir) const;
  bool empty() const noexcept { return rules_.empty(); }

 private:
  struct Rule {
    bool negated = false;
    /// A trailing "/": only directories match.
    bool dir_only = false;
    /// A "/" before the end: matched against the relative path, else against the name alone.
    bool on_path = false;
    Glob glob;
  };
  std::vector<Rule> rules_;
};

}  // namespace quorvel::collector
