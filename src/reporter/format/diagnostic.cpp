/*
 * Renders one test failure as the detail block of the text reporters and as the one-line form, and
 * gives the separator width and padding those reporters share. The block is drawn as a gutter: a
 * corner with the file and line, a "│" column that holds the parameters, the source line with its
 * locals, the comparison, the trace of the other frames and a hint, and a closing "└" that holds
 * the message. Every section is skipped when its data is empty. text_lines does the line splitting
 * for the multi-line parts, and colour is applied piece by piece only when `color` is set.
 */
#include "reporter/format/diagnostic.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "colors/colors.h"
#include "colors/width.h"
#include "reporter/format/diff.h"
#include "reporter/format/suggestions.h"
#include "util/output.h"

namespace quorvel::reporter::format {
namespace {

using namespace colors;

// Six spaces put the gutter under the reporter's header text.
constexpr std::string_view kIndent = "      ";

// Writes into a string it borrows, so the block helpers append straight into the caller's output.
struct Block {
  std::string& out;
  bool color;

  void gutter_line() {
    out += kIndent;
    out += color_dim("│", color);
    out += '\n';
  }
  void gutter_prefix() {
    out += kIndent;
    out += color_dim("│", color);
    out += "  ";
  }
  void prefixed_lines(std::string_view text) {
    for (auto line : text_lines(text)) {
      gutter_prefix();
      out += line;
      out += '\n';
    }
  }
};

void render_comparison(Block& b, const types::ComparisonDetail& c) {
  bool color = b.color;
  // A full diff needs an operator and both sides; field diffs are added only for "==".
  if (!c.op.empty() && !c.left.empty() && !c.right.empty()) {
    std::string diff = fmt_diff(c.left, c.right, c.op, color);
    if (!diff.empty()) {
      b.prefixed_lines(diff);
      b.gutter_line();
    }
    if (c.op == "==" && !c.field_diffs.empty()) {
      std::string fields = fmt_field_diffs(c.field_diffs, c.left, color);
      if (!fields.empty()) {
        // Together with the line after the diff, this leaves two gutter lines between the diff and
        // the field list.
        b.gutter_line();
        b.prefixed_lines(fields);
      }
    }
  } else if (!c.op.empty() || !c.left.empty()) {
    // An operator with a missing side, or a bare value: only the left text is known to help.
    b.gutter_prefix();
    // Both labels are padded to seven columns: "value: " and "left:  ". When both the operator and
    // the left side are empty, nothing is printed, even with a right side.
    b.out += fmt::format("{:<7}", c.op.empty() ? "value:" : "left:");
    b.out += color_dim(c.left, color);
    b.out += '\n';
    b.gutter_line();
  }
}

}  // namespace

// Splits on "\n", drops a single trailing "\r" from each line, and adds no empty line after a
// final newline: "a\nb\n" gives "a" and "b", "a\n\nb" gives "a", "" and "b", and empty text gives
// nothing.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

void render_locals(std::string& out, const std::vector<types::LocalVar>& locals, std::size_t pad, bool color) {
  for (const auto& local : locals) {
    out += kIndent;
    out += color_dim("│", color);
    // The pad follows the gutter bar: 4 for the failing line's locals, 8 for a trace frame's.
    out.append(pad, ' ');
    out += color_dim(local.name, color);
    out += " = ";
    out += color_dim(local.value, color);
    out += '\n';
  }
}

void render_closing(std::string& out, std::string_view message, bool color) {
  // With no message the block still closes with a bare corner.
  if (message.empty()) {
    out += kIndent;
    out += color_dim("└", color);
    out += '\n';
    return;
  }
  bool first = true;
  for (auto line : text_lines(message)) {
    out += kIndent;
    // Only the first message line gets the corner; later lines keep the gutter bar.
    out += first ? color_dim("└", color) + " " : color_dim("│", color) + "  ";
    out += color_dim(line, color);
    out += '\n';
    first = false;
  }
}

std::string fmt_failure_line(const types::TestItem& item, const types::TestOutcome& outcome) {
  std::string_view word;
  switch (outcome.kind()) {
    case types::OutcomeKind::Failed: word = "FAILED"; break;
    case types::OutcomeKind::Error: word = "ERROR"; break;
    case types::OutcomeKind::Timeout: word = "TIMEOUT"; break;
    default: return {};
  }
  types::LineNo line = 0;
  std::string_view message;
  if (const types::FailureDiagnostic* d = outcome.diagnostic()) {
    line = d->lineno;
    message = d->message;
  } else if (const auto* t = outcome.get_if<types::outcome::Timeout>()) {
    message = t->message;
  }
  // The word is padded to seven columns, as wide as "TIMEOUT", and the line is 0 without a
  // diagnostic: "FAILED  t.py::f   :12   boom".
  return fmt::format("{:<7} {}   :{}   {}", word, item.node_id.view(), line, message);
}

std::string fmt_diagnostic_block(const types::TestItem& item, const types::TestOutcome& outcome, config::TbStyle tb,
                                 bool show_locals, bool color) {
  std::string out;
  // Every style other than detail gives an empty block; the line style is produced by
  // fmt_failure_line instead.
  if (tb != config::TbStyle::Detail) return out;
  // A timeout has no diagnostic, only its message in the closing part.
  if (const auto* t = outcome.get_if<types::outcome::Timeout>()) {
    render_closing(out, t->message, color);
    return out;
  }
  const types::FailureDiagnostic* d = outcome.diagnostic();
  if (!d) return out;
  Block b{out, color};

  if (!d->file.empty()) {
    out += kIndent;
    out += color_dim("┌", color);
    out += ' ';
    out += color_dim_cyan(fmt::format("{}:{}", d->file, d->lineno), color);
    out += '\n';
    b.gutter_line();
  }
  if (!item.param_values.empty()) {
    b.gutter_prefix();
    bool first = true;
    for (const auto& p : item.param_values) {
      if (!first) out += color_dim(", ", color);
      out += color_dim(p.name, color) + " " + color_dim("=", color) + " " + p.value;
      first = false;
    }
    out += '\n';
    b.gutter_line();
  }
  if (!d->source_line.empty()) {
    b.gutter_prefix();
    out += color_bold_white(d->source_line, color);
    out += '\n';
    if (show_locals) {
      // Only the first frame at the failing file and line that has locals is shown here.
      for (const auto& f : d->frames) {
        if (f.file == d->file && f.lineno == d->lineno && !f.locals.empty()) {
          render_locals(out, f.locals, 4, color);
          break;
        }
      }
    }
    b.gutter_line();
  }
  if (d->comparison) render_comparison(b, *d->comparison);

  std::vector<const types::Frame*> trace;
  // The frame at the failing location is already shown as the source line, so it is left out of
  // the trace.
  for (const auto& f : d->frames)
    if (!(f.file == d->file && f.lineno == d->lineno)) trace.push_back(&f);
  if (!trace.empty()) {
    b.gutter_prefix();
    out += color_dim("trace", color);
    out += '\n';
    for (std::size_t i = 0; i < trace.size(); ++i) {
      const types::Frame& f = *trace[i];
      // Gutter lines separate frames, but none comes before the first frame.
      if (i > 0) b.gutter_line();
      out += kIndent;
      out += color_dim("│", color);
      out += "    ";
      out += color_dim(fmt::format("{}:{} in {}", f.file, f.lineno, f.name), color);
      out += '\n';
      if (!f.line.empty()) {
        out += kIndent;
        out += color_dim("│", color);
        out += "      ";
        out += color_bold_white(f.line, color);
        out += '\n';
      }
      if (show_locals && !f.locals.empty()) render_locals(out, f.locals, 8, color);
    }
    b.gutter_line();
  }
  if (auto hint = suggest_fix(outcome)) {
    b.gutter_prefix();
    out += color_blue(fmt::format("hint: {}", *hint), color);
    out += '\n';
    b.gutter_line();
  }
  render_closing(out, d->message, color);
  return out;
}

std::size_t sep_width_for(bool is_terminal, unsigned short rows, unsigned short cols) {
  // The width is 80 off a terminal or when the size is unknown; otherwise it is the column count
  // capped at 100, so 120 columns give 100 and 90 give 90.
  if (!is_terminal || rows == 0 || cols == 0) return 80;
  return cols < 100 ? cols : 100;
}

std::size_t sep_width() {
  // The size is measured once, on the first call, and later resizes are not seen. The zeroed
  // winsize keeps the rows and columns at 0 when ioctl is not reached.
  static const std::size_t width = [] {
    struct winsize ws {};
    const int fd = util::stdout_fd();
    bool tty = isatty(fd) == 1 && ioctl(fd, TIOCGWINSZ, &ws) == 0;
    return sep_width_for(tty, ws.ws_row, ws.ws_col);
  }();
  return width;
}

std::string pad_to(std::string_view text, std::size_t width) {
  std::string out(text);
  std::size_t w = colors::display_width(text);
  // The width is measured as displayed, not in bytes, and longer text is returned whole: text 3
  // wide padded to 5 gets two spaces.
  if (w < width) out.append(width - w, ' ');
  return out;
}

}  // namespace quorvel::reporter::format
