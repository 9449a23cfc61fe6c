// Literals: numbers, string prefixes and escapes, implicit concatenation and f-strings.

#include <charconv>
#include <string>

#include "python_ast/parser_impl.h"
#include "python_ast/unicode_names.h"
#include "util/utf8.h"

namespace quorvel::python_ast::detail {

namespace {

// Lone surrogates are kept in the generalised (3-byte) form so that no escape is lost.
using util::append_utf8;

// Maps one hex digit to 0..15 and anything else to -1. The escape decoder tests for -1, but
// number() adds the result unchecked, so it relies on the token holding only digits of the chosen
// base.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Line ends inside literals read as "\n", whatever the file uses.
void append_raw(std::string& out, std::string_view s) {
  // A lone CR and a CRLF pair each become one '\n', e.g. "a\r\nb\rc" becomes "a\nb\nc". Every
  // other byte is copied unchanged.
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += c;
    }
  }
}

// Flags for the prefix letters of a string token. The letters are matched case-insensitively, len
// counts them, and quote is the width of the opening and closing quote run.
struct Prefix {
  bool bytes = false, raw = false, fstring = false;
  size_t len = 0;    // prefix letters
  size_t quote = 1;  // 1 or 3
};

Prefix read_prefix(std::string_view t) {
  Prefix p;
  size_t i = 0;
  // The scan stops at the first quote character, so the token text must contain one.
  while (t[i] != '"' && t[i] != '\'') {
    // OR-ing 0x20 lowercases an ASCII letter, e.g. 'B' (0x42) becomes 'b' (0x62), so "Rb" and "rB"
    // give the same flags.
    char c = t[i] | 0x20;
    if (c == 'b') p.bytes = true;
    else if (c == 'r') p.raw = true;
    else if (c == 'f') p.fstring = true;
    ++i;
  }
  p.len = i;
  // At least six characters must remain before three equal quotes count as a triple quote. An
  // empty literal "" (two characters) therefore stays single-quoted, while """""" (six characters)
  // is triple-quoted.
  if (t.size() - i >= 6 && t[i + 1] == t[i] && t[i + 2] == t[i]) p.quote = 3;
  return p;
}

}  // namespace

bool decode_escapes(std::string_view s, bool bytes, std::string& out) {
  out.reserve(out.size() + s.size());
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    // Unescaped CR and CRLF normalise to '\n', the same as append_raw does.
    if (c == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
      ++i;
      continue;
    }
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) {  // a lone trailing backslash stays as it is
      out += '\\';
      ++i;
      continue;
    }
    char e = s[i + 1];
    // i now points just past the escape letter, so each case below reads its own arguments from
    // s[i].
    i += 2;
    switch (e) {
      // A backslash before a line end is a continuation and adds nothing. CRLF is handled by also
      // skipping the '\n'.
      case '\n': break;
      case '\r':
        if (i < s.size() && s[i] == '\n') ++i;
        break;
      case '\\': out += '\\'; break;
      case '\'': out += '\''; break;
      case '"': out += '"'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        // Reads up to three octal digits in all, e.g. "\101" gives 65 ('A'). "\777" gives 511,
        // which becomes byte 0xFF in bytes mode or the UTF-8 form of U+01FF in text mode.
        uint32_t v = static_cast<uint32_t>(e - '0');
        for (int n = 0; n < 2 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++n, ++i)
          v = v * 8 + static_cast<uint32_t>(s[i] - '0');
        if (bytes) out += static_cast<char>(v & 0xFF);
        else append_utf8(out, v);
        break;
      }
      case 'x': {
        // Exactly two hex digits are required, so "\x4" or "\x4g" makes the whole decode fail.
        if (i + 2 > s.size() || hexval(s[i]) < 0 || hexval(s[i + 1]) < 0) return false;
        uint32_t v = static_cast<uint32_t>(hexval(s[i]) * 16 + hexval(s[i + 1]));
        i += 2;
        if (bytes) out += static_cast<char>(v);
        else append_utf8(out, v);
        break;
      }
      case 'u':
      case 'U': {
        if (bytes) {
          out += '\\';
          out += e;
          break;
        }
        size_t n = e == 'u' ? 4 : 8;
        if (i + n > s.size()) return false;
        uint32_t v = 0;
        for (size_t j = 0; j < n; ++j) {
          int h = hexval(s[i + j]);
          if (h < 0) return false;
          v = v * 16 + static_cast<uint32_t>(h);
        }
        // Code points above U+10FFFF are rejected. Surrogate values pass through to append_utf8.
        if (v > 0x10FFFF) return false;
        i += n;
        append_utf8(out, v);
        break;
      }
      case 'N': {
        if (bytes) {
          out += "\\N";
          break;
        }
        if (i >= s.size() || s[i] != '{') return false;
        size_t close = s.find('}', i);
        // An unclosed brace or an empty name "\N{}" fails. The text between the braces is looked
        // up as a character name.
        if (close == std::string_view::npos || close == i + 1) return false;
        uint32_t cp;
        if (!lookup_unicode_name(s.substr(i + 1, close - i - 1), cp)) return false;
        append_utf8(out, cp);
        i = close + 1;
        break;
      }
      default:
        out += '\\';
        // Backing i up by one makes the next iteration reprocess that character as ordinary text,
        // so "\q" yields the two bytes "\q".
        i -= 1;  // the character after the backslash is kept as it is
        break;
    }
  }
  return true;
}

namespace {

// Reads a decimal float literal; overflow reads as infinity and underflow as zero, as in Python.
double parse_float(const std::string& clean) {
  // from_chars in its default general format reads the literal. Only an out-of-range result is
  // patched, using the exponent sign: "1e400" becomes infinity and "1e-400" becomes 0.0.
  double v = 0.0;
  auto r = std::from_chars(clean.data(), clean.data() + clean.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    size_t e = clean.find_first_of("eE");
    bool huge = e != std::string::npos && clean[e + 1] != '-';
    v = huge ? __builtin_huge_val() : 0.0;
  }
  return v;
}

}  // namespace

// Builds a Constant from a number token. Underscores are dropped first, then the suffix and base
// select Complex, Float or Int. Only Int keeps the source text.
Expr* Parser::number(const Token& t) {
  std::string_view s = text(t);
  auto* c = make<Constant>(NodeKind::Constant, t.start);
  std::string clean;
  clean.reserve(s.size());
  for (char ch : s)
    if (ch != '_') clean += ch;
  // A trailing j or J marks an imaginary literal. Its magnitude is read as a decimal float
  // whatever digits precede it.
  char last = clean.back();
  if (last == 'j' || last == 'J') {
    c->value_kind = ConstantKind::Complex;
    clean.pop_back();
    c->float_value = parse_float(clean);
    return c;
  }
  int base = 10;
  size_t i = 0;
  // A leading zero followed by x, o or b selects a base and skips two characters. "0.5" and "0e5"
  // are excluded here so they reach the float branch.
  if (clean.size() > 1 && clean[0] == '0' && (clean[1] | 0x20) != '.' && (clean[1] | 0x20) != 'e') {
    char b = clean[1] | 0x20;
    if (b == 'x') base = 16, i = 2;
    else if (b == 'o') base = 8, i = 2;
    else if (b == 'b') base = 2, i = 2;
  }
  // The float test runs only in base 10, since a hex literal like "0x1e" contains an 'e' that is a
  // digit.
  if (base == 10 && clean.find_first_of(".eE") != std::string::npos) {
    c->value_kind = ConstantKind::Float;
    c->float_value = parse_float(clean);
    return c;
  }
  c->value_kind = ConstantKind::Int;
  // The original spelling, underscores included, is kept alongside the numeric value.
  c->text = own(s);
  // A 128-bit accumulator sees a 64-bit overflow without checking each step; GCC and Clang
  // both have it.
  __extension__ using Accumulator = unsigned __int128;
  Accumulator v = 0;
  for (; i < clean.size(); ++i) {
    // Example: for "0xFF", i starts at 2 and v goes 15, then 15*16+15 = 255.
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(hexval(clean[i]));
    // Before each step v is at most UINT64_MAX, and base is at most 16, so v*base+15 still fits in
    // 128 bits. The first value past 64 bits is therefore caught exactly.
    if (v > UINT64_MAX) {
      c->int_overflow = true;
      return c;
    }
  }
  c->int_value = static_cast<uint64_t>(v);
  return c;
}

namespace {

// Reads the literal and replacement fields of one f-string body (or of a format spec) into
// `parts`, with adjacent text merged into `pending`.
class FStringReader {
 public:
  // `offset` is where the literal starts, `body` where this token's text starts in the file.
  FStringReader(Parser& p, bool raw, uint32_t offset, uint32_t body = 0)
      : p_(p), raw_(raw), offset_(offset), body_(body) {}

  // Appends the pieces of s[pos, end) to the running state; stops at a lone '}' when nested.
  void read(std::string_view s, size_t& pos, int level, std::vector<Expr*>& parts, std::string& pending) {
    // literal() returns 1 after consuming a doubled brace, and scanning then simply resumes.
    // Otherwise the loop stops at the end or at a '}', or parses a replacement field. The pending
    // text is flushed before the field so the parts keep source order.
    for (;;) {
      int r = literal(s, pos, level, pending);
      if (r == 1) continue;
      if (pos >= s.size() || s[pos] == '}') break;
      Expr* e = field(s, pos, level, pending);
      flush(parts, pending);
      parts.push_back(e);
    }
    // At level 0 the body must be read to its end.
    if (level == 0 && pos < s.size()) p_.fail_at(offset_, "f-string: unexpected end of string");
    // Inside a format spec the reader must stop on the '}' that closes the enclosing field, which
    // field() then consumes.
    if (level != 0 && (pos >= s.size() || s[pos] != '}')) p_.fail_at(offset_, "f-string: expecting '}'");
  }

  // Turns the accumulated text into a Str Constant and clears it. An empty buffer adds nothing, so
  // adjacent fields get no empty constants between them.
  void flush(std::vector<Expr*>& parts, std::string& pending) {
    if (pending.empty()) return;
    auto* c = p_.make<Constant>(NodeKind::Constant, offset_);
    c->value_kind = ConstantKind::Str;
    c->text = p_.a_.copy_text(pending);
    parts.push_back(c);
    pending.clear();
  }

 private:
  // Scans plain text up to the next brace and decodes it into pending. Example: for "a{{b", the
  // first '{' is at index 1 and s[2] is '{', so "a{" is appended, pos becomes 3 and 1 is returned.
  int literal(std::string_view s, size_t& pos, int level, std::string& pending) {
    size_t start = pos, i = pos;
    int result = 0;
    size_t end_lit;
    for (;;) {
      if (i >= s.size()) {
        end_lit = i;
        break;
      }
      char ch = s[i++];
      // Escaped characters are skipped so that "\{" is not taken as a field. "\N{...}" is skipped
      // whole so its braces are not either. Decoding happens afterwards on the whole span.
      if (!raw_ && ch == '\\' && i < s.size()) {
        ch = s[i++];
        if (ch == 'N') {
          if (i < s.size() && s[i++] == '{') {
            while (i < s.size() && s[i++] != '}') {
            }
            continue;
          }
          continue;
        }
      }
      // In a format spec (level > 0), doubling is not recognised. '{' starts a nested field and
      // '}' ends the spec.
      if (ch == '{' || ch == '}') {
        if (level == 0) {
          if (i < s.size() && s[i] == ch) {
            end_lit = i;
            pos = i + 1;
            result = 1;
            goto done;
          }
          if (ch == '}') p_.fail_at(offset_, "f-string: single '}' is not allowed");
        }
        // The literal excludes the brace, and pos is left on it for read() to inspect.
        end_lit = i - 1;
        break;
      }
    }
    pos = end_lit;
  done:
    if (end_lit > start) {
      std::string_view lit = s.substr(start, end_lit - start);
      if (raw_) {
        append_raw(pending, lit);
      } else if (!decode_escapes(lit, false, pending)) {
        p_.fail_at(offset_, "invalid escape in f-string");
      }
    }
    return result;
  }

  // Scans the expression of one replacement field, tracking quotes and a bracket stack of at most
  // 200 entries. It ends at the first top-level '!', ':', '=' or '}' that is not part of an
  // operator, then reads the optional '=', conversion and spec.
  Expr* field(std::string_view s, size_t& pos, int level, std::string& pending) {
    // A field at level 2 would sit inside the spec of a field that is itself inside a spec.
    if (level >= 2) p_.fail_at(offset_, "f-string: expressions nested too deeply");
    ++pos;  // {
    size_t expr_start = pos;
    char quote = 0;
    int string_type = 0;
    char stack[200];
    int depth = 0;
    for (; pos < s.size(); ++pos) {
      char ch = s[pos];
      if (ch == '\\') p_.fail_at(offset_, "f-string expression part cannot include a backslash");
      if (quote) {
        if (ch == quote) {
          if (string_type == 3) {
            // A triple-quoted string inside the expression ends only at three equal quotes. A
            // single quote of the same kind inside it is skipped.
            if (pos + 2 < s.size() && s[pos + 1] == ch && s[pos + 2] == ch) {
              pos += 2;
              string_type = 0;
              quote = 0;
              continue;
            }
          } else {
            string_type = 0;
            quote = 0;
            continue;
          }
        }
        continue;
      }
      if (ch == '\'' || ch == '"') {
        if (pos + 2 < s.size() && s[pos + 1] == ch && s[pos + 2] == ch) {
          string_type = 3;
          pos += 2;
        } else {
          string_type = 1;
        }
        quote = ch;
      } else if (ch == '[' || ch == '{' || ch == '(') {
        if (depth >= 200) p_.fail_at(offset_, "f-string: too many nested parenthesis");
        stack[depth++] = ch;
      } else if (ch == '#') {
        p_.fail_at(offset_, "f-string expression part cannot include '#'");
      } else if (depth == 0 && (ch == '!' || ch == ':' || ch == '}' || ch == '=' || ch == '>' || ch == '<')) {
        if (pos + 1 < s.size()) {
          char next = s[pos + 1];
          if ((ch == '!' && next == '=') || (ch == '=' && next == '=') || (ch == '<' && next == '=') ||
              (ch == '>' && next == '=')) {
            ++pos;
            continue;
          }
        }
        if (ch == '>' || ch == '<') continue;
        break;
      } else if (ch == ']' || ch == '}' || ch == ')') {
        if (depth == 0) p_.fail_at(offset_, "f-string: unmatched bracket");
        char open = stack[--depth];
        if (!((open == '(' && ch == ')') || (open == '[' && ch == ']') || (open == '{' && ch == '}')))
          p_.fail_at(offset_, "f-string: closing parenthesis does not match");
      }
    }
    size_t expr_end = pos;
    if (quote) p_.fail_at(offset_, "f-string: unterminated string");
    if (depth) p_.fail_at(offset_, "f-string: unmatched bracket");
    if (pos >= s.size()) p_.fail_at(offset_, "f-string: expecting '}'");
    // body_ + expr_start is the file offset of the expression's first character.
    Expr* value = compile(s.substr(expr_start, expr_end - expr_start), body_ + static_cast<uint32_t>(expr_start));
    bool debug = false;
    std::string_view debug_text;
    // For "{x = }" the debug text is "x = ", including the spaces after '='. It is emitted as
    // literal text ahead of the value.
    if (s[pos] == '=') {
      ++pos;
      while (pos < s.size() &&
             (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r' || s[pos] == '\f' || s[pos] == '\v'))
        ++pos;
      if (pos >= s.size()) p_.fail_at(offset_, "f-string: expecting '}'");
      debug = true;
      debug_text = s.substr(expr_start, pos - expr_start);
    }
    int conversion = -1;
    if (s[pos] == '!') {
      ++pos;
      if (pos >= s.size()) p_.fail_at(offset_, "f-string: expecting '}'");
      // The conversion is stored as its character code; -1 means none.
      conversion = static_cast<unsigned char>(s[pos]);
      ++pos;
      if (conversion != 's' && conversion != 'r' && conversion != 'a')
        p_.fail_at(offset_, "f-string: invalid conversion character");
    }
    Expr* spec = nullptr;
    if (pos >= s.size()) p_.fail_at(offset_, "f-string: expecting '}'");
    if (s[pos] == ':') {
      ++pos;
      if (pos >= s.size()) p_.fail_at(offset_, "f-string: expecting '}'");
      std::vector<Expr*> spec_parts;
      std::string spec_pending;
      // The spec is read one level deeper, so it may hold its own fields, and it stops on the
      // closing '}'.
      read(s, pos, level + 1, spec_parts, spec_pending);
      flush(spec_parts, spec_pending);
      auto* j = p_.make<JoinedStr>(NodeKind::JoinedStr, offset_);
      j->values =
          Span<Expr*>{p_.a_.copy(spec_parts.data(), spec_parts.size()), static_cast<uint32_t>(spec_parts.size())};
      spec = j;
    }
    if (pos >= s.size() || s[pos] != '}') p_.fail_at(offset_, "f-string: expecting '}'");
    ++pos;
    if (debug) {
      append_raw(pending, debug_text);
      // A debug field with neither conversion nor spec defaults to the repr conversion 'r'.
      if (spec == nullptr && conversion == -1) conversion = 'r';
    }
    auto* fv = p_.make<FormattedValue>(NodeKind::FormattedValue, offset_);
    fv->value = value;
    fv->conversion = conversion;
    fv->format_spec = spec;
    return fv;
  }

  // The expression of a replacement field is parsed on its own, in parentheses.
  Expr* compile(std::string_view expr, uint32_t at) {
    // A field holding only whitespace, as in "{ }", is rejected before tokenizing.
    bool blank = true;
    for (char ch : expr)
      if (!(ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v')) blank = false;
    if (blank) p_.fail_at(offset_, "f-string: empty expression not allowed");
    std::string text;
    text.reserve(expr.size() + 2);
    // The parentheses let the expression span lines and start with whitespace while still parsing
    // as one expression.
    text += '(';
    text += expr;
    text += ')';
    std::vector<Token> toks;
    LexError lerr;
    if (!tokenize(text, 0, toks, lerr)) p_.fail_at(offset_, "f-string: invalid expression");
    // The sub-parser shares the arena. Its depth starts one bracket weight above the outer
    // parser's.
    Parser sub(text, toks, p_.a_, true);
    sub.depth_ = p_.depth_ + Parser::kBracketWeight;
    // Example: with the expression at file offset 100, its first character sits at text offset 1,
    // so a shift of 99 maps it back to 100.
    sub.shift_ = at - 1;  // the text is parsed behind an added "("
    try {
      return sub.parse_fstring_expr();
    } catch (ParseFail&) {
      // Any parse failure in the field is reported at the start of the string literal.
      p_.fail_at(offset_, "f-string: invalid expression");
    }
  }

  Parser& p_;
  bool raw_;
  uint32_t offset_;
  uint32_t body_;
};

}  // namespace

// Parses a replacement field's expression; a bare starred expression is refused. After an optional
// Newline the input must be exhausted, so "{a b}" is rejected.
Expr* Parser::parse_fstring_expr() {
  Expr* e = star_expressions();
  if (e->kind == NodeKind::Starred) fail("cannot use starred expression here");
  eat(Tok::Newline);
  if (!at(Tok::EndMarker)) fail();
  return e;
}

Expr* Parser::strings() {
  uint32_t start = off();
  // Every adjacent String token is consumed here and joined as one implicitly concatenated
  // literal.
  size_t first = p_;
  while (at(Tok::String)) ++p_;
  size_t last = p_;
  // Fast path: one plain literal without escapes.
  bool any_bytes = false, any_text = false, any_f = false;
  // Classifies all parts first so that mixing bytes and text is reported before any decoding.
  for (size_t i = first; i < last; ++i) {
    Prefix pf = read_prefix(text(t_[i]));
    if (pf.bytes) any_bytes = true;
    else any_text = true;
    if (pf.fstring) any_f = true;
  }
  if (any_bytes && any_text) fail_at(start, "cannot mix bytes and nonbytes literals");
  std::string value;
  std::vector<Expr*> parts;
  for (size_t i = first; i < last; ++i) {
    std::string_view tt = text(t_[i]);
    Prefix pf = read_prefix(tt);
    // Strips the prefix and the quotes: for rb'''x''', len is 2 and quote is 3, leaving "x".
    std::string_view body = tt.substr(pf.len + pf.quote, tt.size() - pf.len - 2 * pf.quote);
    if (pf.fstring) {
      // f-string parts go straight into parts, while their text merges into value with that of
      // neighbouring plain literals.
      FStringReader reader(*this, pf.raw, start, t_[i].start + shift_ + static_cast<uint32_t>(pf.len + pf.quote));
      size_t pos = 0;
      reader.read(body, pos, 0, parts, value);
      continue;
    }
    if (pf.bytes) {
      for (unsigned char ch : body)
        if (ch >= 0x80) fail_at(t_[i].start, "bytes can only contain ASCII literal characters");
    }
    if (pf.raw || body.find('\\') == std::string_view::npos) {
      // A single token with no escapes, no CR and no f-string becomes a Constant over its own body
      // text, with no copy into value.
      if (last - first == 1 && body.find('\r') == std::string_view::npos && !any_f) {
        auto* c = make<Constant>(NodeKind::Constant, start);
        c->value_kind = pf.bytes ? ConstantKind::Bytes : ConstantKind::Str;
        c->text = own(body);
        return c;
      }
      append_raw(value, body);
    } else if (!decode_escapes(body, pf.bytes, value)) {
      fail_at(t_[i].start, "invalid escape sequence");
    }
  }
  // Without f-strings the concatenation collapses to one Constant.
  if (!any_f) {
    auto* c = make<Constant>(NodeKind::Constant, start);
    c->value_kind = any_bytes ? ConstantKind::Bytes : ConstantKind::Str;
    c->text = a_.copy_text(value);
    return c;
  }
  FStringReader flusher(*this, false, start);
  // Emits the text left after the last field as the final part.
  flusher.flush(parts, value);
  auto* j = make<JoinedStr>(NodeKind::JoinedStr, start);
  j->values = Span<Expr*>{a_.copy(parts.data(), parts.size()), static_cast<uint32_t>(parts.size())};
  return j;
}

}  // namespace quorvel::python_ast::detail
