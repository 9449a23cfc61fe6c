/*
 * Draws styled text into an in-memory grid of cells stored row by row, and draws a paragraph,
 * optionally framed, into part of that grid. Rectangle edges are computed with sat_add, so they
 * clamp at 65535 instead of wrapping. set_text is the single writer of text: it decodes UTF-8 with
 * utf8proc, expands tabs, replaces control characters, joins zero-width marks to the previous cell
 * and gives a double-width character two cells, the second with an empty symbol. render_paragraph
 * paints the block style first, then the borders and title through set_text, then each visible
 * line clipped to the content rectangle.
 */
#include "inspect/term/buffer.h"

#include <utf8proc.h>

#include <algorithm>

#include "util/utf8.h"

namespace quorvel::inspect::term {
namespace {

// Shown for undecodable bytes and for control characters.
constexpr char32_t kReplacement = 0xFFFD;

// Adds in 32 bits and clamps, so 65530 + 10 gives 65535 rather than wrapping to 4.
std::uint16_t sat_add(std::uint16_t a, std::uint32_t b) {
  std::uint32_t s = a + b;
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(s, 0xFFFF));
}

// C0 controls, DEL and C1 controls (0x80 to 0x9F); set_text never writes these to a cell.
bool is_control(char32_t cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0); }

// Decodes one character at text[i]; an invalid byte reads as U+FFFD of length 1.
std::size_t next_char(std::string_view text, std::size_t i, char32_t& cp) {
  utf8proc_int32_t c = 0;
  auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &c);
  // A non-positive length is a decode failure; advancing a single byte lets the next call start at
  // the following byte instead of stalling.
  if (len <= 0) {
    cp = kReplacement;
    return 1;
  }
  cp = static_cast<char32_t>(c);
  return static_cast<std::size_t>(len);
}

}  // namespace

// Colours replace only when `over` sets them, while bold and dim are ORed, so an overlay can add
// an attribute but never clear one.
Style Style::patch(const Style& over) const {
  Style s = *this;
  if (over.fg != Color::Default) s.fg = over.fg;
  if (over.bg != Color::Default) s.bg = over.bg;
  s.bold = s.bold || over.bold;
  s.dim = s.dim || over.dim;
  return s;
}

Line Line::raw(std::string text, Style style) { return Line({Span{std::move(text), style}}); }

std::uint16_t Rect::right() const { return sat_add(x, width); }
std::uint16_t Rect::bottom() const { return sat_add(y, height); }

// Fewer than two cells in either direction leaves no room inside the border, so the result is
// empty at the same origin.
Rect Rect::inner() const {
  if (width < 2 || height < 2) return Rect{x, y, 0, 0};
  return Rect{static_cast<std::uint16_t>(x + 1), static_cast<std::uint16_t>(y + 1),
              static_cast<std::uint16_t>(width - 2), static_cast<std::uint16_t>(height - 2)};
}

Buffer::Buffer(Rect area) : area_(area), cells_(static_cast<std::size_t>(area.width) * area.height) {}

// Coordinates are absolute; the cell index is relative to area_'s origin, row-major.
const Cell& Buffer::at(std::uint16_t x, std::uint16_t y) const {
  return cells_[static_cast<std::size_t>(y - area_.y) * area_.width + (x - area_.x)];
}
Cell& Buffer::at(std::uint16_t x, std::uint16_t y) {
  return cells_[static_cast<std::size_t>(y - area_.y) * area_.width + (x - area_.x)];
}

std::uint16_t Buffer::set_text(std::uint16_t x, std::uint16_t y, std::string_view text, const Style& style,
                               std::uint16_t limit, std::uint16_t tab_origin) {
  // A row outside the buffer writes nothing and returns x unchanged, so a caller chaining spans
  // keeps its column.
  if (y < area_.y || y >= area_.bottom()) return x;
  limit = std::min(limit, area_.right());
  std::string symbol;
  for (std::size_t i = 0; i < text.size() && x < limit;) {
    char32_t cp;
    i += next_char(text, i, cp);
    if (cp == '\t') {
      // The column is counted from tab_origin, and is 0 left of it. Example: tab_origin 1 and x 4
      // give col 3 and stop 9, so cells 4 through 8 become blanks.
      std::uint32_t col = x >= tab_origin ? x - tab_origin : 0;
      std::uint16_t stop = sat_add(tab_origin, (col / 8 + 1) * 8);
      while (x < limit && x < stop) {
        // Columns left of the buffer advance x without writing, which clips text that starts off
        // the left edge.
        if (x >= area_.x) at(x, y) = Cell{" ", style};
        ++x;
      }
      continue;
    }
    if (is_control(cp)) cp = kReplacement;
    int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
    symbol.clear();
    util::append_utf8(symbol, cp);
    if (w <= 0) {
      // A combining mark joins the character before it.
      if (x > area_.x && x > 0) {
        // If the previous cell is the empty second half of a wide character, the mark is dropped.
        Cell& prev = at(static_cast<std::uint16_t>(x - 1), y);
        if (!prev.symbol.empty()) prev.symbol += symbol;
      }
      continue;
    }
    if (w == 2 && sat_add(x, 2) > limit) break;  // never half a wide character over a border
    if (x >= area_.x) {
      at(x, y) = Cell{symbol, style};
      if (w == 2) at(static_cast<std::uint16_t>(x + 1), y) = Cell{"", style};
    }
    x = sat_add(x, static_cast<std::uint32_t>(w));
  }
  return x;
}

void Buffer::set_style(const Rect& rect, const Style& style) {
  // The rectangle is intersected with the buffer, so an oversized or offset rect touches only
  // cells that exist.
  std::uint16_t x1 = std::min(rect.right(), area_.right()), y1 = std::min(rect.bottom(), area_.bottom());
  for (std::uint16_t y = std::max(rect.y, area_.y); y < y1; ++y)
    for (std::uint16_t x = std::max(rect.x, area_.x); x < x1; ++x) at(x, y).style = at(x, y).style.patch(style);
}

void Buffer::clear(const Rect& rect) {
  std::uint16_t x1 = std::min(rect.right(), area_.right()), y1 = std::min(rect.bottom(), area_.bottom());
  for (std::uint16_t y = std::max(rect.y, area_.y); y < y1; ++y)
    for (std::uint16_t x = std::max(rect.x, area_.x); x < x1; ++x) at(x, y) = Cell{};
}

// A wide character contributes its symbol once, because its second cell is empty.
std::string Buffer::row_text(std::uint16_t y) const {
  std::string out;
  if (y < area_.y || y >= area_.bottom()) return out;
  for (std::uint16_t x = area_.x; x < area_.right(); ++x) out += at(x, y).symbol;
  return out;
}

void render_paragraph(Buffer& buf, const Rect& area, const std::vector<Line>& lines, const Block* block,
                      std::uint32_t scroll, const Style& base) {
  Rect content = area;
  if (block) {
    // The whole area takes the block style first, so border cells and blank cells share it.
    buf.set_style(area, base.patch(block->style));
    if (block->borders) {
      Style bs = base.patch(block->style);
      if (area.width >= 1 && area.height >= 1) {
        std::uint16_t r = static_cast<std::uint16_t>(area.right() - 1),
                      b = static_cast<std::uint16_t>(area.bottom() - 1);
        for (std::uint16_t x = area.x; x <= r; ++x) {
          buf.set_text(x, area.y, "─", bs, area.right(), 0);
          buf.set_text(x, b, "─", bs, area.right(), 0);
        }
        for (std::uint16_t y = area.y; y <= b; ++y) {
          buf.set_text(area.x, y, "│", bs, area.right(), 0);
          buf.set_text(r, y, "│", bs, area.right(), 0);
        }
        // Corners go last, overwriting the edge characters already drawn in those four cells.
        buf.set_text(area.x, area.y, "┌", bs, area.right(), 0);
        buf.set_text(r, area.y, "┐", bs, area.right(), 0);
        buf.set_text(area.x, b, "└", bs, area.right(), 0);
        buf.set_text(r, b, "┘", bs, area.right(), 0);
        // The title starts one cell in and is clipped before the right corner. For x 0 and width
        // 10, it occupies columns 1 to 8.
        if (!block->title.empty() && area.width > 2)
          buf.set_text(static_cast<std::uint16_t>(area.x + 1), area.y, block->title, bs,
                       static_cast<std::uint16_t>(area.right() - 1), area.x + 1);
      }
      content = area.inner();
    }
  }
  if (content.empty()) return;
  for (std::uint16_t row = 0; row < content.height; ++row) {
    // Computed in 64 bits, so a scroll near 2^32 plus row cannot wrap back into range.
    std::uint64_t index = static_cast<std::uint64_t>(scroll) + row;
    if (index >= lines.size()) break;
    const Line& line = lines[index];
    std::uint16_t y = static_cast<std::uint16_t>(content.y + row);
    Style ls = base.patch(block ? block->style : Style{}).patch(line.style);
    // Painting the full row width makes a highlight extend past the end of the text.
    if (line.style != Style{}) buf.set_style(Rect{content.x, y, content.width, 1}, line.style);
    std::uint16_t x = content.x;
    for (const Span& span : line.spans) {
      if (x >= content.right()) break;
      // Tabs are measured from the content's left edge, not from the screen's.
      x = buf.set_text(x, y, span.text, ls.patch(span.style), content.right(), content.x);
    }
  }
}

}  // namespace quorvel::inspect::term
