#include "diagnostic/render.h"

#include <algorithm>

#include <fmt/format.h>
#include <utf8proc.h>

#include "util/utf8.h"

namespace quorvel::diagnostic {
namespace {

constexpr std::size_t kTabWidth = 4;

/// Appends the bytes as they are shown (tabs as spaces, control characters as their visible
/// pictures, undecodable bytes as U+FFFD) and returns their width in terminal columns. Doing
/// both in one place keeps underlines aligned with the text above them.
std::size_t append_display(std::string* out, std::string_view bytes) {
  std::size_t width = 0;
  std::size_t i = 0;
  while (i < bytes.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(bytes.data() + i),
                              static_cast<utf8proc_ssize_t>(bytes.size() - i), &cp);
    if (n <= 0) {
      n = 1;
      cp = 0xFFFD;
    }
    if (cp == '\t') {
      if (out) out->append(kTabWidth, ' ');
      width += kTabWidth;
    } else if (cp < 0x20 || cp == 0x7F) {
      // A raw control character would move the cursor and break the frame.
      if (out) util::append_utf8(*out, cp == 0x7F ? 0x2421 : 0x2400 + cp);
      width += 1;
    } else {
      if (out) {
        if (cp == 0xFFFD) util::append_utf8(*out, cp);
        else out->append(bytes.data() + i, static_cast<std::size_t>(n));
      }
      width += static_cast<std::size_t>(std::max(0, utf8proc_charwidth(cp)));
    }
    i += static_cast<std::size_t>(n);
  }
  return width;
}

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

}  // namespace

std::string render(const Diagnostic& diagnostic, std::string_view source) {
  std::string out = "error: " + diagnostic.message;

  std::vector<Label> labels = diagnostic.labels;
  for (Label& label : labels) {
    label.offset = std::min(label.offset, source.size());
    label.length = std::min(label.length, source.size() - label.offset);
  }
  std::stable_sort(labels.begin(), labels.end(), [](const Label& a, const Label& b) { return a.offset < b.offset; });

  std::vector<std::size_t> line_starts{0};
  for (std::size_t i = 0; i < source.size(); ++i)
    if (source[i] == '\n') line_starts.push_back(i + 1);
  auto line_of = [&](std::size_t offset) {
    return static_cast<std::size_t>(std::upper_bound(line_starts.begin(), line_starts.end(), offset) -
                                    line_starts.begin()) -
           1;
  };

  std::size_t gutter = 1;
  if (!labels.empty()) gutter = fmt::formatted_size("{}", line_of(labels.back().offset) + 1);
  const std::string pad(gutter, ' ');

  if (!labels.empty()) {
    out += fmt::format("\n{} ╭─", pad);
    std::size_t i = 0;
    while (i < labels.size()) {
      const std::size_t line = line_of(labels[i].offset);
      const std::size_t start = line_starts[line];
      const std::size_t end = line + 1 < line_starts.size() ? line_starts[line + 1] - 1 : source.size();
      const std::string_view text = source.substr(start, end - start);

      out += fmt::format("\n{:>{}} │ ", line + 1, gutter);
      append_display(&out, text);
      for (; i < labels.size() && line_of(labels[i].offset) == line; ++i) {
        const Label& label = labels[i];
        const std::size_t column = append_display(nullptr, text.substr(0, label.offset - start));
        const std::size_t span_end = std::min(label.offset + label.length, end);
        // A span that is empty or starts at the line's end still gets a mark to point with.
        const std::size_t width = std::max<std::size_t>(
            1, append_display(nullptr, text.substr(label.offset - start, span_end - label.offset)));
        out += fmt::format("\n{} │ {}{}", pad, std::string(column, ' '), repeat("━", width));
        if (!label.text.empty()) out += " " + label.text;
      }
    }
    out += fmt::format("\n{} ╰─", pad);
  }
  if (diagnostic.help) out += fmt::format("\n{} help: {}", pad, *diagnostic.help);
  return out;
}

}  // namespace quorvel::diagnostic
