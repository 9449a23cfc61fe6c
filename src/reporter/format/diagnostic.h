#pragma once
// The indented, box-drawn account of one failure, and the layout helpers around it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "config/enums.h"
#include "types/item.h"
#include "types/outcome.h"

namespace quorvel::reporter::format {

/// The failure block of a failed, errored or timed-out test; empty for other outcomes and
/// for every traceback style but "detail".
std::string fmt_diagnostic_block(const types::TestItem& item, const types::TestOutcome& outcome, config::TbStyle tb,
                                 bool show_locals, bool color);
/// The one line that stands for a failure block under the traceback style "line": the kind word
/// (FAILED, ERROR, TIMEOUT), the node id, the failing line and the message, unstyled. Empty for
/// outcomes other than failed, errored and timed out.
std::string fmt_failure_line(const types::TestItem& item, const types::TestOutcome& outcome);
/// Appends one "name = value" line per local, `pad` spaces after the gutter.
void render_locals(std::string& out, const std::vector<types::LocalVar>& locals, std::size_t pad, bool color);
/// Appends the closing corner with the message's lines.
void render_closing(std::string& out, std::string_view message, bool color);
/// Width of every horizontal rule: the terminal's columns on standard output, at most 100,
/// else 80. Read once per process.
std::size_t sep_width();
/// The rule width for a given terminal size (0 columns or rows: unknown).
std::size_t sep_width_for(bool is_terminal, unsigned short rows, unsigned short cols);
/// Pads with spaces to `width` display columns (escapes not counted); never shortens.
std::string pad_to(std::string_view text, std::size_t width);
/// Splits at "\n", dropping one "\r" per line and no empty last line after a final "\n".
std::vector<std::string_view> text_lines(std::string_view text);

}  // namespace quorvel::reporter::format
