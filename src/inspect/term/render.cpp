/*
 * Turns a Buffer into ANSI bytes by comparing it with the previous frame held in last_. The first
 * frame, a frame after invalidate, or one whose area changed clears the screen and writes every
 * cell. Cursor moves and SGR sequences are emitted only when the position or style actually
 * changes.
 */
#include "inspect/term/render.h"

#include <fmt/format.h>

namespace quorvel::inspect::term {
namespace {

// DarkGray maps to bright black (90); Default maps to 39, the terminal's own colour.
int fg_code(Color c) {
  switch (c) {
    case Color::Black: return 30;
    case Color::Yellow: return 33;
    case Color::Cyan: return 36;
    case Color::White: return 37;
    case Color::DarkGray: return 90;
    case Color::Default: break;
  }
  return 39;
}

int bg_code(Color c) {
  switch (c) {
    case Color::Black: return 40;
    case Color::Yellow: return 43;
    case Color::Cyan: return 46;
    case Color::White: return 47;
    case Color::DarkGray: return 100;
    case Color::Default: break;
  }
  return 49;
}

}  // namespace

// The leading reset stops attributes leaking from the previous style, so bold Yellow gives
// "\x1b[0;1;33m".
std::string sgr(const Style& style) {
  std::string out = "\x1b[0";
  if (style.bold) out += ";1";
  if (style.dim) out += ";2";
  if (style.fg != Color::Default) out += fmt::format(";{}", fg_code(style.fg));
  if (style.bg != Color::Default) out += fmt::format(";{}", bg_code(style.bg));
  out += 'm';
  return out;
}

std::string Renderer::frame(const Buffer& next) {
  std::string out;
  const Rect& area = next.area();
  bool full = !valid_ || !(last_.area() == area);
  if (full) out += "\x1b[0m\x1b[2J";
  bool have_style = false;
  Style current;
  int cursor_x = -1, cursor_y = -1;
  for (std::uint16_t y = area.y; y < area.bottom(); ++y) {
    for (std::uint16_t x = area.x; x < area.right(); ++x) {
      const Cell& cell = next.at(x, y);
      if (cell.symbol.empty()) continue;  // covered by the wide character before it
      if (!full && last_.at(x, y) == cell) continue;
      // Cursor positions are 1-based, so cell (0, 0) moves with ESC [ 1 ; 1 H.
      if (cursor_y != y || cursor_x != x) out += fmt::format("\x1b[{};{}H", y + 1, x + 1);
      if (!have_style || !(current == cell.style)) {
        out += sgr(cell.style);
        current = cell.style;
        have_style = true;
      }
      out += cell.symbol;
      cursor_y = y;
      cursor_x = x + 1;
      // After a wide character the terminal cursor is two cells on, so -1 forces an explicit move
      // before the next cell written.
      if (x + 1 < area.right() && next.at(static_cast<std::uint16_t>(x + 1), y).symbol.empty()) cursor_x = -1;
    }
  }
  if (have_style) out += "\x1b[0m";
  // The copy becomes the reference for the next diff.
  last_ = next;
  valid_ = true;
  return out;
}

}  // namespace quorvel::inspect::term
