#pragma once
// Renders an error with the spans of its source text that it points at, for humans: the message,
// each labelled line of the source with the span underlined and its label beside it, then help.
// Plain text: no colour, box-drawing characters for the frame.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::diagnostic {

/// A byte range of the source and the text shown beside its underline.
struct Label {
  std::size_t offset = 0;
  std::size_t length = 0;
  std::string text;
};

struct Diagnostic {
  std::string message;
  std::vector<Label> labels;
  std::optional<std::string> help;
};

/// The rendered diagnostic, lines joined by "\n" without a final newline. The first line is
/// "error: {message}"; the source is shown only where a label points into it.
std::string render(const Diagnostic& diagnostic, std::string_view source);

}  // namespace quorvel::diagnostic
