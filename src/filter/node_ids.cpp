/*
 * Selects collected test items by node-id selectors and by paths given whole, and reports literal
 * selectors that select nothing. A literal selector selects an id and whatever continues it with
 * "::" or "["; a selector with glob characters is compiled with its brackets made literal.
 * filter_by_node_ids gives each item the lowest target position among the whole paths and
 * selectors that select it, then stable-sorts by that position. file_matches_node_ids applies the
 * same rules earlier, to a file's pre-scanned test names, to decide whether the file may hold a
 * selected test. unmatched_literal_targets feeds render_unmatched_targets, which writes the "no
 * such test" error.
 */
#include "filter/node_ids.h"

#include <fmt/format.h>

#include <algorithm>

#include "collector/walk.h"
#include "util/glob_chars.h"
#include "util/output.h"

namespace quorvel::filter {
namespace {

// Drops util::kVerbatimPrefix once when the text starts with it; any other text comes back
// unchanged.
std::string_view strip_verbatim(std::string_view text) {
  if (text.substr(0, util::kVerbatimPrefix.size()) == util::kVerbatimPrefix)
    text.remove_prefix(util::kVerbatimPrefix.size());
  return text;
}

bool is_sep(char c) { return c == '/' || c == '\\'; }

// One selector as written: a literal, or the matcher of a pattern (none for a pattern that
// does not compile, which selects nothing).
struct Selector {
  std::string_view literal;
  std::optional<collector::Glob> matcher;
  bool is_glob = false;
};

// Example: target "/repo/tests/a.py::test_x" with base "/repo/" trims the base to "/repo" and
// gives "tests/a.py::test_x". A target without "::", or one whose file is not under the base,
// comes back as written.
std::string display_target(std::string_view target, std::string_view base_in) {
  std::size_t sep = target.find("::");
  if (sep == std::string_view::npos) return std::string(target);
  std::string_view file = strip_verbatim(target.substr(0, sep));
  std::string_view rest = target.substr(sep + 2);
  std::string_view base = strip_verbatim(base_in);
  while (!base.empty() && is_sep(base.back())) base.remove_suffix(1);
  // The separator check keeps "/repo2/a.py" from counting as under "/repo", and a file equal to
  // the base is left as it is.
  if (base.empty() || file.substr(0, base.size()) != base || file.size() == base.size() || !is_sep(file[base.size()]))
    return std::string(target);
  std::string_view relative = file.substr(base.size());
  while (!relative.empty() && is_sep(relative.front())) relative.remove_prefix(1);
  if (relative.empty()) return std::string(target);
  return fmt::format("{}::{}", relative, rest);
}

}  // namespace

// The candidate must go on past the selector with "[" or "::". So "a.py::test" selects
// "a.py::test[1]" and "a.py::test::sub", but not "a.py::test_other". With both_directions, the
// selector "a.py::T::test" also selects the candidate "a.py::T".
bool matches_node_id_prefix(std::string_view candidate, std::string_view selector, bool both_directions) {
  auto continues_below = [](std::string_view longer, std::size_t at) {
    return longer[at] == '[' || longer.substr(at, 2) == "::";
  };
  if (candidate == selector) return true;
  if (candidate.size() > selector.size() && candidate.substr(0, selector.size()) == selector)
    return continues_below(candidate, selector.size());
  if (both_directions && selector.size() > candidate.size() && selector.substr(0, candidate.size()) == candidate)
    return continues_below(selector, candidate.size());
  return false;
}

// Each bracket becomes a one-character class, so "t[1]" gives "t[[]1[]]".
std::string escape_node_id_brackets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '[') out += "[[]";
    else if (c == ']') out += "[]]";
    else out += c;
  }
  return out;
}

// A pattern that does not compile is skipped, so the result can be shorter than the selectors and
// its indices may not line up with theirs.
std::vector<collector::Glob> build_glob_matchers(const std::vector<std::string_view>& selectors) {
  std::vector<collector::Glob> matchers;
  for (std::string_view selector : selectors) {
    auto glob = collector::Glob::compile(escape_node_id_brackets(selector));
    if (!glob) {
      util::write_stderr(fmt::format("warning: invalid glob pattern '{}': {}\n", selector, glob.error().message));
      continue;
    }
    matchers.push_back(std::move(*glob));
  }
  return matchers;
}

// Matching is by component: the whole path "tests" holds "tests/a.py" but not "tests2/a.py". A
// whole path ending in "/" holds any file that extends it. The result is the first match in
// whole_paths order, not the smallest position.
std::optional<std::size_t> whole_path_position(std::string_view file, const types::TargetPositions& targets) {
  for (const auto& [path, position] : targets.whole_paths) {
    std::string_view whole = path.native();
    if (file.substr(0, whole.size()) != whole) continue;
    if (file.size() == whole.size() || (!whole.empty() && whole.back() == '/') || file[whole.size()] == '/')
      return position;
  }
  return std::nullopt;
}

std::vector<types::TestItemPtr> filter_by_node_ids(std::vector<types::TestItemPtr> items,
                                                   const std::vector<types::NodeId>& selectors,
                                                   const types::TargetPositions& targets) {
  // With no selector, the items come back unchanged and unsorted.
  if (selectors.empty()) return items;
  std::vector<Selector> compiled;
  compiled.reserve(selectors.size());
  for (const auto& selector : selectors) {
    Selector one;
    if (util::contains_glob_chars(selector.view())) {
      one.is_glob = true;
      auto matchers = build_glob_matchers({selector.view()});
      // A glob that fails to compile keeps is_glob and no matcher. It selects nothing, yet keeps
      // its index so selector positions stay aligned.
      if (!matchers.empty()) one.matcher = std::move(matchers.front());
    } else {
      one.literal = selector.view();
    }
    compiled.push_back(std::move(one));
  }
  // Falls back to the selector's own index when targets.node_ids is shorter than the selectors.
  auto selector_position = [&](std::size_t i) { return i < targets.node_ids.size() ? targets.node_ids[i] : i; };

  // Items mostly come file by file: the whole-path answer of the file before serves again.
  std::string_view last_file;
  std::optional<std::size_t> last_whole;
  bool have_last = false;
  std::vector<std::pair<std::size_t, types::TestItemPtr>> kept;
  for (auto& item : items) {
    std::string_view file = item->module_path();
    if (!have_last || file != last_file) {
      last_whole = whole_path_position(file, targets);
      last_file = file;
      have_last = true;
    }
    std::optional<std::size_t> first = last_whole;
    std::string_view id = item->node_id.view();
    for (std::size_t i = 0; i < compiled.size(); ++i) {
      const std::size_t position = selector_position(i);
      // Only an earlier target can improve the result, so selectors at or after the best position
      // so far are skipped. For example, an item under a whole path at position 0 tries no
      // selector at all.
      if (first && *first <= position) continue;
      const Selector& s = compiled[i];
      bool hit = s.is_glob ? s.matcher && s.matcher->matches(id) : matches_node_id_prefix(id, s.literal, false);
      if (hit) first = position;
    }
    // An item that no target selects is dropped, and each kept item appears once.
    if (first) kept.emplace_back(*first, std::move(item));
  }
  // The sort is stable, so items sharing a position keep their collected order.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<types::TestItemPtr> out;
  out.reserve(kept.size());
  for (auto& [position, item] : kept) out.push_back(std::move(item));
  return out;
}

std::vector<types::NodeId> unmatched_literal_targets(const std::vector<types::NodeId>& selectors,
                                                     const std::vector<types::TestItemPtr>& items) {
  std::vector<types::NodeId> unmatched;
  for (const auto& selector : selectors) {
    // Globs are not checked here: a glob that matches nothing is not an error.
    if (util::contains_glob_chars(selector.view())) continue;
    bool matched = false;
    for (const auto& item : items) {
      if (matches_node_id_prefix(item->node_id.view(), selector.view(), false)) {
        matched = true;
        break;
      }
    }
    if (!matched) unmatched.push_back(selector);
  }
  return unmatched;
}

std::string render_unmatched_targets(const std::vector<types::NodeId>& targets, std::string_view root_dir) {
  std::string base(root_dir);
  // When the current directory cannot be read or is not valid UTF-8, the base stays empty and
  // every target is shown as written.
  if (base.empty()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec && collector::is_valid_utf8(cwd.native())) base = cwd.native();
  }
  std::string out = "error: no such test\n";
  for (const auto& target : targets) out += fmt::format("  {}\n", display_target(target.view(), base));
  out += "\nA node ID that matches no test is a usage error, not an empty run.\n"
         "Nothing ran. See docs/user/reference/exit-codes.md.\n";
  return out;
}

bool file_matches_node_ids(std::string_view path, const std::vector<PrescannedTest>& prescanned,
                           const std::vector<std::string>& selectors, const types::TargetPositions& targets) {
  // A file under a path given whole needs no further checks.
  if (selectors.empty() || whole_path_position(path, targets)) return true;
  // A "[" alone is literal here, so a selected parametrised case keeps its test's file.
  std::vector<std::string_view> literals, globs;
  for (const auto& selector : selectors) {
    // Only "*" or "?" makes a glob here. A lone "[" stays literal, unlike the contains_glob_chars
    // test used elsewhere.
    bool glob = strip_verbatim(selector).find_first_of("*?") != std::string_view::npos;
    (glob ? globs : literals).push_back(selector);
  }
  auto matchers = build_glob_matchers(globs);
  // The tests read here have no case ids yet: a pattern over them ("test_s[c*") is also tried
  // without its case part, cut at the first "[" after the "::" (no test or class name holds
  // one). A cut that leaves a pattern the matcher refuses (an open brace) is left out silently:
  // the whole pattern was warned about above, or is valid and tried as it is.
  for (std::string_view glob : globs) {
    // Example: "a.py::test_s[c*" is cut to "a.py::test_s", which matches the pre-scanned test
    // "a.py::test_s".
    std::size_t names = glob.find("::");
    std::size_t bracket = names == std::string_view::npos ? names : glob.find('[', names);
    if (bracket == std::string_view::npos) continue;
    if (auto cut = collector::Glob::compile(escape_node_id_brackets(glob.substr(0, bracket))))
      matchers.push_back(std::move(*cut));
  }
  std::string candidate;
  for (const auto& test : prescanned) {
    // The candidate is built as "path::Class::name" or "path::name", with no case part.
    candidate = test.class_name ? fmt::format("{}::{}::{}", path, *test.class_name, test.name)
                                : fmt::format("{}::{}", path, test.name);
    for (std::string_view literal : literals)
      if (matches_node_id_prefix(candidate, literal, true)) return true;
    for (const auto& matcher : matchers)
      if (matcher.matches(candidate)) return true;
  }
  return false;
}

}  // namespace quorvel::filter
