#pragma once
// Shell-style glob patterns compiled to RE2, so matching is linear in the input whatever the
// pattern: user patterns (python_files, node-id selectors, ignore files) can never blow up.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace re2 {
class RE2;
}

namespace quorvel::collector {

struct GlobOptions {
  /// "*", "?" and classes stop at "/" (ignore files); otherwise they cross it (node ids).
  bool literal_separator = false;
  /// "{a,b}" alternatives; ignore files take braces literally.
  bool braces = true;
  /// Match bytes rather than UTF-8 characters: "?" is one byte, as in git.
  bool bytes = false;
};

/// Translates a glob into an RE2 pattern to be matched against a whole text, or the problem.
Result<std::string> glob_to_regex(std::string_view glob, const GlobOptions& options);

/// One compiled glob.
class Glob {
 public:
  /// Compiles the pattern; the error names the pattern and the problem.
  static Result<Glob> compile(std::string_view pattern, const GlobOptions& options = {});
  /// Whether the pattern matches the whole text.
  bool matches(std::string_view text) const;
  const std::string& pattern() const noexcept { return pattern_; }
  /// Whether matching is a plain prefix and suffix test, without the regex engine.
  bool is_simple() const noexcept { return simple_; }

 private:
  std::string pattern_;
  std::shared_ptr<const re2::RE2> re_;
  // Most patterns are a literal with at most one "*" (test_*.py, *.log, build): those are
  // matched by comparing bytes, which is several times cheaper than any regex search.
  bool simple_ = false;
  bool has_star_ = false;
  bool literal_separator_ = false;
  std::string prefix_;
  std::string suffix_;
};

/// Several globs matched as one: a text matches when any of them matches it whole.
class GlobSet {
 public:
  /// Compiles the patterns in order; the first one that fails ends the build with its error.
  static Result<GlobSet> build(const std::vector<std::string>& patterns, const GlobOptions& options = {});
  bool matches(std::string_view text) const;
  bool empty() const noexcept { return re_ == nullptr && simple_.empty(); }

 private:
  /// Every pattern when all of them are simple; otherwise one regex for them all.
  std::vector<Glob> simple_;
  std::shared_ptr<const re2::RE2> re_;
};

}  // namespace quorvel::collector
