/*
 * Parses an ignore file into an ordered list of rules and answers whether a path is ignored or
 * whitelisted. Each rule is compiled as a byte glob whose wildcards stop at "/" and which takes
 * braces literally. match scans the rules from last to first, so a later line overrides an earlier
 * one.
 */
#include "collector/ignore.h"

namespace quorvel::collector {
namespace {

// Trailing spaces go unless a backslash escapes them; the backslash stays for the matcher.
std::string_view trim_trailing_spaces(std::string_view line) {
  std::size_t end = line.size();
  std::size_t last_space = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ' ') {
      if (last_space == std::string_view::npos) last_space = i;
    } else if (c == '\\') {
      ++i;
      // A trailing lone backslash leaves the line untouched.
      if (i >= line.size()) return line;
      last_space = std::string_view::npos;
    } else {
      last_space = std::string_view::npos;
    }
  }
  if (last_space != std::string_view::npos) end = last_space;
  return line.substr(0, end);
}

}  // namespace

IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules rules;
  const GlobOptions options{.literal_separator = true, .braces = false, .bytes = true};
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only a "#" in the first column starts a comment, and this check comes before trimming.
    if (line.empty() || line.front() == '#') continue;
    line = trim_trailing_spaces(line);
    Rule rule;
    if (!line.empty() && line.front() == '!') {
      rule.negated = true;
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      rule.dir_only = true;
      line.remove_suffix(1);
    }
    // A line that was only "!" or "/" is left empty after stripping, so it adds no rule.
    if (line.empty()) continue;
    rule.on_path = line.find('/') != std::string_view::npos;
    // The leading "/" is dropped because rel_path never starts with one. "/build" then matches
    // "build" but not "src/build".
    if (rule.on_path && line.front() == '/') line.remove_prefix(1);
    auto glob = Glob::compile(line, options);
    // Git's matcher answers "no match" for a pattern it cannot read; dropping it is the same.
    if (!glob) continue;
    rule.glob = std::move(*glob);
    rules.rules_.push_back(std::move(rule));
  }
  return rules;
}

IgnoreMatch IgnoreRules::match(std::string_view rel_path, std::string_view name, bool is_dir) const {
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    // A dir_only rule never applies to a file.
    if (it->dir_only && !is_dir) continue;
    std::string_view subject = it->on_path ? rel_path : name;
    if (it->glob.matches(subject)) return it->negated ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
  }
  return IgnoreMatch::None;
}

}  // namespace quorvel::collector
