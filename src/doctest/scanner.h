#pragma once
// Docstring examples found statically: which places of a Python file hold interactive
// examples, and the examples of one docstring.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python_ast/module.h"

namespace quorvel::doctest::scanner {

/// One place whose docstring holds at least one example.
struct DoctestLocation {
  /// The file's stem, then the class and/or function names, joined by dots.
  std::string name;
  /// The line of the opening `def`, `async` or `class` keyword; 1 for the module.
  std::uint32_t line = 0;
  std::uint32_t example_count = 0;
  friend bool operator==(const DoctestLocation&, const DoctestLocation&) = default;
};

/// One example of a docstring.
struct DoctestExample {
  /// The source lines without their prompts, each ended by "\n".
  std::string source;
  /// The expected-output lines, trimmed, each ended by "\n".
  std::string want;
  /// 0-based index, within the docstring, of the line of the first prompt.
  std::uint32_t line = 0;
  friend bool operator==(const DoctestExample&, const DoctestExample&) = default;
};

/// The places of one file: module, then top-level functions and classes in source order, each
/// class followed by its methods. Empty when the file cannot be read or parsed, or needs a codec
/// only the host interpreter has (see scan_file).
std::vector<DoctestLocation> scan_doctests(const std::filesystem::path& path);

/// What reading one file gave the scanner.
struct FileScan {
  std::vector<DoctestLocation> locations;
  /// The encoding the file declares when its text needs a codec the scanner lacks (other than
  /// UTF-8 and Latin-1, with bytes outside ASCII); `locations` is then empty, and the caller may
  /// have the text decoded and hand it to scan_text.
  std::optional<std::string> foreign_encoding;
};

/// The places of one file, decoding it from its declared encoding when the scanner can.
FileScan scan_file(const std::filesystem::path& path);

/// The places of a file whose text, in UTF-8, is given.
std::vector<DoctestLocation> scan_text(const std::filesystem::path& path, std::string text);

/// The same for a module parsed already.
std::vector<DoctestLocation> scan_parsed(const std::filesystem::path& path, const python_ast::ParsedModule& module);

/// The examples of a docstring's text.
std::vector<DoctestExample> parse_docstring_examples(std::string_view text);

/// The examples, and whether some line is exactly "Example:" or "Examples:" after its indentation.
std::pair<bool, std::vector<DoctestExample>> parse_docstring_examples_v2(std::string_view text);

/// The text of the docstring opening `body`, or nothing: a str literal (not bytes, not an
/// f-string) as the first statement.
std::optional<std::string_view> docstring_of(python_ast::Span<python_ast::Stmt*> body);

}  // namespace quorvel::doctest::scanner
