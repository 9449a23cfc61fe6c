/*
 * Vets raw Python source and then drives the lexer and statement parser to produce a Module or a
 * SyntaxError. parse_module rejects oversized input, NUL bytes, invalid UTF-8 and an unacceptable
 * encoding declaration, in that order, each reported at offset 0. The encoding check reads a
 * coding comment in the first two lines, canonicalises its name and looks it up in sorted tables.
 * Tokens go into a reusable per-thread vector, nodes go into the module's own arena, and a final
 * pass may still refuse the tree. The *_name functions map enum values to names by table index.
 */
#include "python_ast/parser.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>
#include <vector>

#include "python_ast/lexer.h"
#include "python_ast/parser_impl.h"
#include "util/utf8.h"

namespace quorvel::python_ast {

namespace {

// Searched by binary search in contains, so the included names must stay sorted by strcmp and be
// written in the form normalize_encoding produces.
constexpr const char* kEncodings[] = {
#include "python_ast/encoding_names.inc"
};

// Sorted by strcmp for contains; declaring one of these names makes encoding_ok reject any byte of
// 0x80 or above.
constexpr const char* kAsciiNames[] = {
    "646",    "ansi_x3.4_1968", "ansi_x3.4_1986",   "ansi_x3_4_1968", "ascii", "cp367",   "csascii",
    "ibm367", "iso646_us",      "iso_646.irv_1991", "iso_ir_6",       "us",    "us_ascii"};

// Lowercases letters and digits, keeps dots, and turns each run of other characters into one
// underscore; leading and trailing runs are dropped, so " ISO-8859 1 " becomes "iso_8859_1".
std::string normalize_encoding(std::string_view name) {
  std::string out;
  bool pending_sep = false;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '.') {
      if (pending_sep && !out.empty()) out += '_';
      pending_sep = false;
      out += static_cast<char>(std::tolower(u));
    } else {
      pending_sep = true;
    }
  }
  return out;
}

bool contains(const char* const* begin, const char* const* end, const std::string& name) {
  // lower_bound finds the first entry not less than name, and the equality test confirms an exact
  // match.
  auto it = std::lower_bound(begin, end, name,
                             [](const char* a, const std::string& b) { return std::strcmp(a, b.c_str()) < 0; });
  return it != end && name == *it;
}

// The name declared by a "coding[:=]name" comment on one line, if that line is only a comment.
// `comment_only` tells whether the line holds nothing but blanks and a comment.
bool coding_spec(std::string_view line, std::string& spec, bool& comment_only) {
  // Starts true so that a blank or comment-only line lets declaration go on to the second line.
  comment_only = true;
  size_t i = 0;
  size_t size = line.size() + 1;  // the host counts the line end as well
  // Skips leading blanks, tabs and form feeds up to '#'; any other character first means the line
  // is code, with no declaration.
  for (; i + 6 < size; ++i) {
    if (line[i] == '#') break;
    if (line[i] != ' ' && line[i] != '\t' && line[i] != '\014') {
      comment_only = false;
      return false;
    }
  }
  // Looks for "coding" directly followed by ':' or '=', skips spaces and tabs, and takes the run
  // of letters, digits, '-', '_' and '.'. For "# -*- coding: utf-8 -*-" the spec is "utf-8"; an
  // empty run keeps the search going.
  for (; i + 6 < size; ++i) {
    if (line.compare(i, 6, "coding") != 0) continue;
    size_t t = i + 6;
    if (t >= line.size() || (line[t] != ':' && line[t] != '=')) continue;
    do {
      ++t;
    } while (t < line.size() && (line[t] == ' ' || line[t] == '\t'));
    size_t begin = t;
    while (t < line.size() &&
           (std::isalnum(static_cast<unsigned char>(line[t])) || line[t] == '-' || line[t] == '_' || line[t] == '.'))
      ++t;
    if (begin < t) {
      spec.assign(line.substr(begin, t - begin));
      return true;
    }
  }
  // A line without a declaration still ends the search unless it is blank or a comment.
  for (char c : line) {
    // Also decides comment_only for lines under six characters, where the first two loops never
    // run.
    if (c == '#' || c == '\n' || c == '\r') break;
    if (c != ' ' && c != '\t' && c != '\014') {
      comment_only = false;
      break;
    }
  }
  return false;
}

// Only the first 12 characters are examined, lowercased with '_' read as '-'. "UTF_8_sig" gives
// "utf-8" and "Latin_1" gives "iso-8859-1"; any other name is returned unchanged, not lowercased.
std::string normal_name(const std::string& s) {
  std::string buf;
  for (size_t i = 0; i < s.size() && i < 12; ++i) {
    char c = s[i];
    buf += c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  auto starts = [&](const char* p) { return buf.rfind(p, 0) == 0; };
  if (buf == "utf-8" || starts("utf-8-")) return "utf-8";
  if (buf == "latin-1" || buf == "iso-8859-1" || buf == "iso-latin-1" || starts("latin-1-") || starts("iso-8859-1-") ||
      starts("iso-latin-1-"))
    return "iso-8859-1";
  return s;
}

// The encoding declared in the first two lines of `text` (behind any BOM), as normal_name gives it.
std::optional<std::string> declaration(std::string_view text) {
  // Lines end at "\n", "\r\n" or "\r"; the host supplies a missing final line end.
  size_t nl1 = text.find_first_of("\r\n");
  if (nl1 == std::string_view::npos) nl1 = text.size();
  size_t next = nl1 + 1;
  // next is the start of the second line, with a CR LF pair counted as one line end.
  if (nl1 < text.size() && text[nl1] == '\r' && next < text.size() && text[next] == '\n') ++next;
  std::string spec;
  bool comment_only = true;
  bool found = coding_spec(text.substr(0, nl1), spec, comment_only);
  // The second line is read only when the first has no declaration, is blank or only a comment,
  // and text follows it; "# note" then "# coding=latin-1" yields "iso-8859-1".
  if (!found && comment_only && next < text.size()) {
    size_t nl2 = text.find_first_of("\r\n", next);
    if (nl2 == std::string_view::npos) nl2 = text.size();
    found = coding_spec(text.substr(next, nl2 - next), spec, comment_only);
  }
  if (!found) return std::nullopt;
  return normal_name(spec);
}

// Checks an encoding declaration in the first two lines against the bytes of the file.
bool encoding_ok(std::string_view text, bool bom) {
  auto declared = declaration(text);
  if (!declared) return true;
  const std::string& cs = *declared;
  // With a BOM only a UTF-8 declaration is accepted. UTF-8 needs no more checks, since
  // parse_module has already validated the bytes.
  if (bom) return cs == "utf-8";
  if (cs == "utf-8") return true;
  // Other names must be known after normalisation, so "iso-8859-1" is looked up as "iso_8859_1".
  std::string norm = normalize_encoding(cs);
  if (!contains(std::begin(kEncodings), std::end(kEncodings), norm)) return false;
  // An ASCII declaration holds only if every byte of the text is below 0x80.
  if (contains(std::begin(kAsciiNames), std::end(kAsciiNames), norm)) {
    for (unsigned char c : text)
      if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

// Returns the declaration as normal_name gives it, skipping a leading BOM, without validating the
// source or the name.
std::optional<std::string> declared_encoding(std::string_view source) {
  bool bom = source.size() >= 3 && static_cast<unsigned char>(source[0]) == 0xEF &&
             static_cast<unsigned char>(source[1]) == 0xBB && static_cast<unsigned char>(source[2]) == 0xBF;
  return declaration(bom ? source.substr(3) : source);
}

Result<Module, SyntaxError> parse_module(std::string_view source) {
  uint32_t start = 0;
  bool bom = source.size() >= 3 && static_cast<unsigned char>(source[0]) == 0xEF &&
             static_cast<unsigned char>(source[1]) == 0xBB && static_cast<unsigned char>(source[2]) == 0xBF;
  if (bom) start = 3;
  // Bounding the size keeps byte offsets, held as uint32_t, and sums of them in range.
  if (source.size() > UINT32_MAX / 2) return fail(SyntaxError{0, "file too large"});
  if (std::memchr(source.data(), 0, source.size()) != nullptr)
    return fail(SyntaxError{0, "source code cannot contain null bytes"});
  if (!util::is_valid_utf8(source)) return fail(SyntaxError{0, "invalid UTF-8"});
  // The encoding check sees the text after any BOM, as declared_encoding does.
  if (!encoding_ok(source.substr(start), bom)) return fail(SyntaxError{0, "encoding problem"});

  try {
    // Token buffers are kept per thread: pool threads parse file after file, and fresh large
    // buffers would cost page faults on every file.
    thread_local std::vector<Token> buffer;
    std::vector<Token>& tokens = buffer;
    // clear keeps capacity, so only a buffer grown past 8M tokens is released.
    tokens.clear();
    if (tokens.capacity() > (8u << 20)) tokens.shrink_to_fit();  // keep at most ~100 MB around
    // Reserves one token per four bytes plus 16; the vector still grows if more are needed.
    tokens.reserve(source.size() / 4 + 16);
    LexError lerr;
    if (!tokenize(source, start, tokens, lerr)) return fail(SyntaxError{lerr.offset, lerr.message});

    Module m;
    // The arena lives on the heap behind the unique_ptr, so nodes stay in place when m is moved
    // into the result.
    m.arena = std::make_unique<Arena>();
    detail::Parser parser(source, tokens, *m.arena, false);
    try {
      m.body = parser.parse_file();
    } catch (detail::ParseFail& f) {
      return fail(SyntaxError{f.offset, f.message});
    }
    // A tree that parses may still be refused by compiler_refusal, whose error is returned as is.
    if (auto refused = detail::compiler_refusal(m.body)) return fail(std::move(*refused));
    return m;
  } catch (const std::bad_alloc&) {
    // A file too large for memory is as unusable as a broken one, and must not end the run.
    return fail(SyntaxError{0, "out of memory"});
  }
}

std::string_view kind_name(NodeKind kind) {
  static constexpr std::string_view names[] = {"FunctionDef",
                                               "AsyncFunctionDef",
                                               "ClassDef",
                                               "Return",
                                               "Delete",
                                               "Assign",
                                               "AugAssign",
                                               "AnnAssign",
                                               "For",
                                               "AsyncFor",
                                               "While",
                                               "If",
                                               "With",
                                               "AsyncWith",
                                               "Match",
                                               "Raise",
                                               "Try",
                                               "TryStar",
                                               "Assert",
                                               "Import",
                                               "ImportFrom",
                                               "Global",
                                               "Nonlocal",
                                               "Expr",
                                               "Pass",
                                               "Break",
                                               "Continue",
                                               "BoolOp",
                                               "NamedExpr",
                                               "BinOp",
                                               "UnaryOp",
                                               "Lambda",
                                               "IfExp",
                                               "Dict",
                                               "Set",
                                               "ListComp",
                                               "SetComp",
                                               "DictComp",
                                               "GeneratorExp",
                                               "Await",
                                               "Yield",
                                               "YieldFrom",
                                               "Compare",
                                               "Call",
                                               "FormattedValue",
                                               "JoinedStr",
                                               "Constant",
                                               "Attribute",
                                               "Subscript",
                                               "Starred",
                                               "Name",
                                               "List",
                                               "Tuple",
                                               "Slice",
                                               "MatchValue",
                                               "MatchSingleton",
                                               "MatchSequence",
                                               "MatchMapping",
                                               "MatchClass",
                                               "MatchStar",
                                               "MatchAs",
                                               "MatchOr"};
  // Indexes by enum value without a range check, so the table must follow NodeKind's declaration
  // order.
  return names[static_cast<size_t>(kind)];
}

std::string_view operator_name(Operator op) {
  static constexpr std::string_view names[] = {"Add",    "Sub",    "Mult",  "MatMult", "Div",    "Mod",     "Pow",
                                               "LShift", "RShift", "BitOr", "BitXor",  "BitAnd", "FloorDiv"};
  // The table order must match Operator's declaration order.
  return names[static_cast<size_t>(op)];
}

std::string_view unary_name(UnaryOpKind op) {
  static constexpr std::string_view names[] = {"Invert", "Not", "UAdd", "USub"};
  // The table order must match UnaryOpKind's declaration order.
  return names[static_cast<size_t>(op)];
}

std::string_view cmpop_name(CmpOp op) {
  static constexpr std::string_view names[] = {"Eq", "NotEq", "Lt", "LtE", "Gt", "GtE", "Is", "IsNot", "In", "NotIn"};
  // The table order must match CmpOp's declaration order.
  return names[static_cast<size_t>(op)];
}

}  // namespace quorvel::python_ast
