#include "query/highlight.h"

#include <algorithm>
#include <vector>

#include "colors/colors.h"
#include "python_ast/lexer.h"
#include "util/utf8.h"

namespace quorvel::query {
namespace {

using python_ast::Tok;
using python_ast::Token;

bool is_trivia(Tok kind) { return kind == Tok::Comment || kind == Tok::Nl; }

/// Marks the soft keywords among the Name tokens: `match` opening a logical line that ends in
/// ":", and `case` opening a line directly inside such a block. `type` stays a name: 3.11
/// does not know the statement.
std::vector<bool> soft_keywords(std::string_view text, const std::vector<Token>& tokens) {
  std::vector<bool> soft(tokens.size(), false);
  auto word = [&](const Token& t) { return text.substr(t.start, t.end - t.start); };
  int depth = 0;
  std::vector<int> match_bodies;  // block depths that are the body of a match statement
  bool pending_match_body = false;
  bool line_start = true;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.kind == Tok::Indent) {
      ++depth;
      if (pending_match_body) match_bodies.push_back(depth);
      pending_match_body = false;
      continue;
    }
    if (t.kind == Tok::Dedent) {
      --depth;
      while (!match_bodies.empty() && match_bodies.back() > depth) match_bodies.pop_back();
      continue;
    }
    if (is_trivia(t.kind)) continue;
    if (t.kind == Tok::Newline) {
      line_start = true;
      continue;
    }
    if (!line_start) continue;
    line_start = false;
    pending_match_body = false;
    if (t.kind != Tok::Name) continue;
    const std::string_view name = word(t);
    if (name == "case") {
      soft[i] = !match_bodies.empty() && match_bodies.back() == depth;
    } else if (name == "match") {
      // The last significant token of the logical line decides: a match statement ends in ":".
      std::size_t last = i;
      std::size_t count = 0;
      for (std::size_t j = i; j < tokens.size() && tokens[j].kind != Tok::Newline; ++j) {
        if (is_trivia(tokens[j].kind)) continue;
        last = j;
        ++count;
      }
      if (count >= 3 && tokens[last].kind == Tok::Colon) {
        soft[i] = true;
        pending_match_body = true;
      }
    }
  }
  return soft;
}

void green(std::string& out, std::string_view text) {
  out += "\x1b[32m";
  out += text;
  out += "\x1b[0m";
}

}  // namespace

std::string highlight_python(std::string_view text, bool use_color) {
  if (!use_color) return std::string(text);
  std::vector<Token> tokens;
  python_ast::LexError error;
  // The lexer wants UTF-8 without NUL bytes; anything else is shown as it is, uncoloured.
  if (text.find('\0') != std::string_view::npos || !util::is_valid_utf8(text)) return std::string(text);
  const uint32_t start = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  // On a lexical error the tokens before it are still coloured; the rest is copied.
  python_ast::tokenize(text, start, tokens, error, {.keep_comments = true});
  const std::vector<bool> soft = soft_keywords(text, tokens);

  std::string out;
  out.reserve(text.size() * 2);
  std::size_t pos = 0;
  bool after_at = false;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.end > text.size()) break;
    // The NEWLINE after a kept comment starts where the comment does; only its line break is left.
    const std::size_t from = std::max<std::size_t>(t.start, pos);
    if (t.end < from) continue;
    out += text.substr(pos, from - pos);
    const std::string_view word = text.substr(from, t.end - from);
    pos = t.end;
    if (t.kind == Tok::At) {
      out += colors::color_dim_cyan(word, true);
      after_at = true;
      continue;
    }
    if (word.empty()) {  // NEWLINE at the end, INDENT and DEDENT cover no text
      after_at = false;
      continue;
    }
    if (python_ast::is_keyword(t.kind) || soft[i]) out += colors::color_bold_cyan(word, true);
    else if (t.kind == Tok::Number) out += colors::color_blue(word, true);
    else if (t.kind == Tok::String) green(out, word);
    else if (t.kind == Tok::Name && after_at) out += colors::color_dim_cyan(word, true);
    else out += word;
    after_at = false;
  }
  out += text.substr(std::min(pos, text.size()));
  return out;
}

}  // namespace quorvel::query
