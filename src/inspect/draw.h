#pragma once
// One frame of the inspector: breadcrumb, left pane, preview pane, status line, help box.

#include <cstdint>
#include <optional>
#include <vector>

#include "inspect/app.h"
#include "inspect/term/buffer.h"

namespace quorvel::inspect {

struct LeftPane {
  std::vector<term::Line> lines;
  /// The line of the selected row, for scrolling.
  std::optional<std::size_t> selected;
};

LeftPane build_left_pane(const InspectApp& app);
/// The preview pane's lines for the current screen (with the loading lines while loading).
std::vector<term::Line> preview_lines(const InspectApp& app);
/// The left pane's width for a terminal of `width` columns beside a preview of `lines`
/// lines; the whole width (no preview) below 80 columns.
std::uint16_t left_width(std::uint16_t width, std::size_t lines);
/// The breadcrumb text of the top line.
std::string breadcrumb_text(const InspectApp& app);
/// Draws the whole frame into the buffer (its area is the terminal).
void draw(term::Buffer& frame, const InspectApp& app);
/// The help box, centred in `area`.
void draw_help_overlay(term::Buffer& frame, const term::Rect& area);

}  // namespace quorvel::inspect
