/*
 * Builds the end-of-run summary strings. push_stat and push_stat_plural collect styled "count
 * label" parts, which fmt_summary and the collapsed diagnostics line join with " · ". rule() draws
 * separators sep_width() columns wide. Tips and diagnostics each either list every entry when
 * expanded or shrink to one counted line.
 */
#include "reporter/format/summary.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "colors/colors.h"
#include "reporter/format/diagnostic.h"
#include "util/text.h"

namespace quorvel::reporter::format {
namespace {

using namespace colors;

using util::plural;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  // "═" takes several bytes in UTF-8, so the reserve counts bytes, not columns.
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

StyleFn severity_style(DiagnosticSeverity s) {
  switch (s) {
    case DiagnosticSeverity::Error: return color_fail;
    case DiagnosticSeverity::Warning: return color_warn;
    // Any severity other than Error or Warning is dimmed.
    default: return color_dim;
  }
}

}  // namespace

void push_stat(std::vector<std::string>& parts, std::uint64_t count, std::string_view label, StyleFn style,
               bool color) {
  std::string text = fmt::format("{} {}", count, label);
  // A null style, as for collection errors, leaves the text plain.
  parts.push_back(style ? style(text, color) : text);
}

void push_stat_plural(std::vector<std::string>& parts, std::uint64_t count, std::string_view label, StyleFn style,
                      bool color) {
  std::string text = fmt::format("{} {}{}", count, label, plural(count));
  parts.push_back(style ? style(text, color) : text);
}

std::string rule(bool color) { return color_dim(repeat("═", sep_width()), color); }

std::string fmt_summary(const RunStats& s, std::size_t collect_error_count, bool color) {
  std::vector<std::string> parts;
  // Zero counts are left out and the order is fixed, failures first: 2 failed and 10 passed give
  // "2 failed · 10 passed".
  if (s.failed) push_stat(parts, s.failed, "failed", color_fail, color);
  if (s.errors) push_stat_plural(parts, s.errors, "error", color_error_token, color);
  // A strict xpass is colored as a failure.
  if (s.xpassed) push_stat(parts, s.xpassed, "xpassed", s.strict_xpassed ? color_fail : color_warn, color);
  if (s.timeouts) push_stat_plural(parts, s.timeouts, "timeout", color_timeout, color);
  if (s.passed) push_stat(parts, s.passed, "passed", color_pass, color);
  if (s.skipped) push_stat(parts, s.skipped, "skipped", color_skip, color);
  if (s.xfailed) push_stat(parts, s.xfailed, "xfailed", color_dim, color);
  if (s.warned) push_stat_plural(parts, s.warned, "warning", color_warn, color);
  if (s.flaky) push_stat(parts, s.flaky, "flaky", color_warn, color);
  if (collect_error_count) push_stat_plural(parts, collect_error_count, "collection error", nullptr, color);
  if (parts.empty()) parts.emplace_back("no tests ran");
  std::string r = rule(color);
  // No newline follows the closing rule.
  return r + "\n  " + join(parts, " · ") + "\n" + r;
}

std::string fmt_tip_block(const std::vector<TipLine>& tips, bool expand, bool color) {
  if (tips.empty()) return {};
  std::string label = color_cyan("tip", color);
  if (!expand)
    return fmt::format("  {}   {} assertions without messages  {}\n", label, tips.size(),
                       color_dim("(--tips to expand)", color));
  std::vector<std::string> lines;
  lines.reserve(tips.size());
  // Each tip is listed as "path:line" under the label, eight spaces in.
  for (const auto& t : tips)
    lines.push_back("        " + color_dim(fmt::format("{}:{}", t.path.view(), t.line), color));
  return fmt::format("  {}   {} assertions without messages:\n{}\n", label, tips.size(), join(lines, "\n"));
}

std::string fmt_diagnostics_block(const std::vector<DiagnosticEntry>& diagnostics, bool expand, bool color) {
  if (diagnostics.empty()) return {};
  struct Group {
    const DiagnosticEntry* first;
    std::size_t count;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> index;  // (severity, source, message) -> group
  for (const auto& d : diagnostics) {
    std::string key = fmt::format("{}\x1f{}\x1f{}", static_cast<int>(d.severity), d.source.view(), d.message);
    key += std::to_string(d.source.size());  // keeps keys apart when a text holds the separator
    // Each group points at its first entry and counts the later duplicates.
    auto [it, fresh] = index.try_emplace(std::move(key), groups.size());
    if (fresh) groups.push_back(Group{&d, 1});
    else ++groups[it->second].count;
  }
  // Stable sorting orders groups by severity value, which the totals below read as 0 error, 1
  // warning, 2 notice, and keeps first-seen order within one severity.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Group& a, const Group& b) { return a.first->severity < b.first->severity; });

  std::string out;
  if (expand) {
    for (const auto& g : groups) {
      out += "        " + color_dim("┌─", color) + " " + color_dim(g.first->source.view(), color);
      // The count is shown only for repeated diagnostics.
      if (g.count >= 2) out += fmt::format(" (×{})", g.count);
      out += '\n';
      StyleFn style = severity_style(g.first->severity);
      std::string_view msg = g.first->message;
      std::size_t start = 0;
      while (start <= msg.size()) {
        auto nl = msg.find('\n', start);
        std::string_view line = msg.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        // Messages are split at newlines and empty lines are dropped: "a\n\nb" gives two "│"
        // lines.
        if (!line.empty()) out += "        " + color_dim("│", color) + "  " + style(line, color) + "\n";
        if (nl == std::string_view::npos) break;
        start = nl + 1;
      }
      out += "        " + color_dim("└─", color) + "\n";
    }
    return out;
  }
  std::uint64_t totals[3] = {0, 0, 0};
  // Totals count every occurrence, not every group: the same warning three times gives "3
  // warnings".
  for (const auto& g : groups) totals[static_cast<int>(g.first->severity)] += g.count;
  std::vector<std::string> parts;
  if (totals[0]) push_stat_plural(parts, totals[0], "error", color_fail, color);
  if (totals[1]) push_stat_plural(parts, totals[1], "warning", color_warn, color);
  if (totals[2]) push_stat_plural(parts, totals[2], "notice", color_dim, color);
  return fmt::format("  {}  {}\n", join(parts, " · "), color_dim("(--warnings to expand)", color));
}

}  // namespace quorvel::reporter::format
