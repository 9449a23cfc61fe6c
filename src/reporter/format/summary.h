#pragma once
// The pieces of the end-of-run summary, built as strings.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "reporter/stats.h"

namespace quorvel::reporter::format {

using StyleFn = std::string (*)(std::string_view, bool);

/// Appends "{count} {label}", styled as a whole when a style is given.
void push_stat(std::vector<std::string>& parts, std::uint64_t count, std::string_view label, StyleFn style, bool color);
/// Appends "{count} {label}{s}" with "s" unless the count is 1.
void push_stat_plural(std::vector<std::string>& parts, std::uint64_t count, std::string_view label, StyleFn style,
                      bool color);
/// A dimmed rule of `sep_width()` "═".
std::string rule(bool color);
/// The counted outcomes joined by " · " between two rules ("no tests ran" when none).
std::string fmt_summary(const RunStats& stats, std::size_t collect_error_count, bool color);
/// The asserts without a message, listed or counted; empty without tips.
std::string fmt_tip_block(const std::vector<TipLine>& tips, bool expand, bool color);
/// Diagnostics grouped by (severity, source, message), listed or counted; empty without any.
std::string fmt_diagnostics_block(const std::vector<DiagnosticEntry>& diagnostics, bool expand, bool color);

}  // namespace quorvel::reporter::format
