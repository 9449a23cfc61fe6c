#pragma once
// The screen as a grid of styled cells, and the few widgets the inspector draws with: lines of
// styled spans, a paragraph in an optional bordered block with a title and a scroll offset, and
// clearing a rectangle. Drawing goes into a Buffer in memory; the renderer turns the difference
// between two buffers into terminal bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::inspect::term {

/// The terminal's named colours the inspector uses; Default leaves the terminal's own.
enum class Color : std::uint8_t { Default, Black, Yellow, Cyan, DarkGray, White };

struct Style {
  Color fg = Color::Default;
  Color bg = Color::Default;
  bool bold = false;
  bool dim = false;

  /// This style with every colour or attribute that `over` sets laid on top.
  Style patch(const Style& over) const;
  friend bool operator==(const Style&, const Style&) = default;
};

struct Span {
  std::string text;
  Style style;
};

/// A line of spans; `style` is laid under every span (a highlighted row).
struct Line {
  std::vector<Span> spans;
  Style style;

  Line() = default;
  // Implicit, so that a list of spans can stand where a line is expected.
  Line(std::vector<Span> s, Style st = {}) : spans(std::move(s)), style(st) {}
  /// A line of one unstyled span.
  static Line raw(std::string text, Style style = {});
};

/// A rectangle of cells. Every derived rectangle saturates, so tiny terminals still draw.
struct Rect {
  std::uint16_t x = 0, y = 0, width = 0, height = 0;

  std::uint16_t right() const;   ///< x + width, saturated.
  std::uint16_t bottom() const;  ///< y + height, saturated.
  bool empty() const { return width == 0 || height == 0; }
  /// The rectangle inside a one-cell border (empty when there is no room).
  Rect inner() const;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Cell {
  /// One character as UTF-8; empty for the second column of a wide character.
  std::string symbol = " ";
  Style style;
  friend bool operator==(const Cell&, const Cell&) = default;
};

class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(Rect area);

  const Rect& area() const { return area_; }
  const Cell& at(std::uint16_t x, std::uint16_t y) const;
  Cell& at(std::uint16_t x, std::uint16_t y);
  /// Writes text from (x, y), clipped at `limit` (an absolute column, at most the buffer's
  /// right edge); control characters show as U+FFFD, tabs expand to the next multiple of 8
  /// counted from `tab_origin`, and a wide character that would cross the limit is not drawn.
  /// Returns the column after the last cell written.
  std::uint16_t set_text(std::uint16_t x, std::uint16_t y, std::string_view text, const Style& style,
                         std::uint16_t limit, std::uint16_t tab_origin);
  /// Lays `style` over every cell of the rectangle (clipped to the buffer).
  void set_style(const Rect& rect, const Style& style);
  /// Blank cells with the default style over the rectangle.
  void clear(const Rect& rect);
  /// The text of one row, for tests: symbols concatenated, trailing blanks kept.
  std::string row_text(std::uint16_t y) const;

 private:
  Rect area_;
  std::vector<Cell> cells_;
};

/// A bordered frame around a paragraph, with an optional title on its top border.
struct Block {
  bool borders = true;
  std::string title;
  Style style;
};

/// Draws the lines into `area`, inside `block` when given, skipping the first `scroll` lines;
/// lines longer than the area are cut, not wrapped.
void render_paragraph(Buffer& buf, const Rect& area, const std::vector<Line>& lines, const Block* block,
                      std::uint32_t scroll, const Style& base = {});

}  // namespace quorvel::inspect::term
