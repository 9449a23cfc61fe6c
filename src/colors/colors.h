#pragma once
// The fixed palette of the reporters. Whether colour is on is decided once per command;
// these functions only wrap text, they never look at the terminal.

#include <string>
#include <string_view>

namespace quorvel::colors {

/// Red bold: failures, removed diff lines, error diagnostics.
std::string color_fail(std::string_view text, bool enabled);
/// Green bold: passed counts, inserted diff lines.
std::string color_pass(std::string_view text, bool enabled);
/// Yellow bold: skipped counts and labels.
std::string color_skip(std::string_view text, bool enabled);
/// Yellow: warnings, flaky and non-strict xpassed counts.
std::string color_warn(std::string_view text, bool enabled);
/// Bright yellow in the 256-colour form: timeouts.
std::string color_timeout(std::string_view text, bool enabled);
/// Magenta bold: errors.
std::string color_error_token(std::string_view text, bool enabled);
/// Blue: the hint line of a failure block.
std::string color_blue(std::string_view text, bool enabled);
/// Cyan: the tip label and failing test names.
std::string color_cyan(std::string_view text, bool enabled);
/// Cyan dim: failure locations.
std::string color_dim_cyan(std::string_view text, bool enabled);
/// Cyan bold: detail-card titles.
std::string color_bold_cyan(std::string_view text, bool enabled);
/// Green dim: the mark of a passed test.
std::string color_dim_green(std::string_view text, bool enabled);
/// White bold: source lines and parameter ids.
std::string color_bold_white(std::string_view text, bool enabled);
/// Dim only: rules, gutters, secondary text.
std::string color_dim(std::string_view text, bool enabled);

}  // namespace quorvel::colors
