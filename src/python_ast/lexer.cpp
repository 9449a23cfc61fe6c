/*
 * Splits Python source into Tokens, each holding a kind and a half-open byte range into the
 * source, and stops at the first error, which is recorded as a message and offset. tokenize runs a
 * one-shot Lexer from a start offset. Its main loop reads characters through nextc and backup,
 * which fold line ends to "\n" and supply one final line end. At each line start, indentation
 * compares the column with a stack of open levels, and the loop turns the difference into Indent
 * and Dedent tokens. Names, numbers, strings and operators go to their own helpers. Non-ASCII
 * names are checked against Unicode tables by check_identifier, and ASCII words are mapped to
 * keyword kinds by keyword_kind.
 */
#include "python_ast/lexer.h"

#include <utf8proc.h>

#include <cstdlib>
#include <cstring>

namespace quorvel::python_ast {

namespace {

// Returned by nextc past the end; backup ignores it, so callers may push back whatever they read.
constexpr int kEof = -1;
// indentation rejects a new level once indent_ + 1 reaches this, so indent_ never exceeds 99 and
// the stacks below never overflow.
constexpr int kMaxIndent = 100;
// level_ is checked against this before each push into parens_, so at most 200 brackets are open
// at once.
constexpr int kMaxParenLevel = 200;
// A tab moves the column to the next multiple of this: column 3 becomes 8, and column 8 becomes
// 16.
constexpr int kTabSize = 8;

// Every byte of 128 or more counts, so a multi-byte UTF-8 name is scanned whole here and only
// judged afterwards by check_identifier.
bool is_id_start(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 128; }
bool is_id_char(int c) { return is_id_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_xdigit(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Thrown only by error() after err_ is filled, and caught only in run(), so one throw ends the
// whole scan.
struct Fail {};

class Lexer {
 public:
  // out and err are held by reference and must outlive the Lexer. Offsets in tokens are absolute
  // positions in src, even when start is not zero.
  Lexer(std::string_view src, uint32_t start, std::vector<Token>& out, LexError& err, LexOptions opt)
      : s_(src), pos_(start), out_(out), err_(err), opt_(opt) {}

  // On failure, tokens emitted before the error stay in out_.
  bool run() {
    try {
      loop();
      return true;
    } catch (Fail&) {
      return false;
    }
  }

 private:
  // Reads one character with line ends folded to "\n"; a missing final line end is supplied
  // once, as the host's tokenizer does.
  int nextc() {
    // The extra line end is given only for a non-empty source whose last byte is not a line end,
    // and only if something was read since first_. Both branches set eof_newline_done_, so every
    // later read yields kEof.
    if (pos_ >= s_.size()) {
      if (!eof_newline_done_ && !s_.empty() && pos_ > first_ && last_was_content()) {
        eof_newline_done_ = true;
        synthetic_ = true;
        return '\n';
      }
      eof_newline_done_ = true;
      synthetic_ = false;
      return kEof;
    }
    // synthetic_ describes only the character just returned, so callers must test it straight
    // after their nextc.
    synthetic_ = false;
    unsigned char c = static_cast<unsigned char>(s_[pos_++]);
    // Both "\r\n" and a lone "\r" come back as a single "\n".
    if (c == '\r') {
      if (pos_ < s_.size() && s_[pos_] == '\n') ++pos_;
      return '\n';
    }
    return c;
  }
  // Callers check that s_ is non-empty first, because the last byte is read unguarded.
  bool last_was_content() const {
    char last = s_[s_.size() - 1];
    return last != '\n' && last != '\r';
  }
  // Steps back over the character just read.
  void backup(int c) {
    // Must directly follow the nextc that produced c. For a synthesized line end, it re-arms that
    // line end instead of moving pos_.
    if (c == kEof) return;
    if (synthetic_) {
      eof_newline_done_ = false;
      synthetic_ = false;
      return;
    }
    --pos_;
    // A "\n" made from "\r\n" steps back over both bytes. A lone "\r" leaves pos_ on the "\r",
    // which fails the first test and stays.
    if (c == '\n' && s_[pos_] == '\n' && pos_ > 0 && s_[pos_ - 1] == '\r') --pos_;
  }
  int peekc() {
    size_t save = pos_;
    bool d = eof_newline_done_, sy = synthetic_;
    int c = nextc();
    pos_ = save;
    eof_newline_done_ = d;
    synthetic_ = sy;
    return c;
  }

  // Being noreturn lets callers write error() as the end of a path without a return after it.
  [[noreturn]] void error(const char* msg, uint32_t at) {
    err_.offset = at;
    err_.message = msg;
    throw Fail{};
  }

  // b is exclusive: it is cur() taken after the token's last character was consumed.
  void emit(Tok k, uint32_t a, uint32_t b) { out_.push_back(Token{k, a, b}); }
  uint32_t cur() const { return static_cast<uint32_t>(pos_ > s_.size() ? s_.size() : pos_); }

  // Called just after a backslash has been read. The next character must be a line end, and at
  // least one more character must follow. For "x \\" at end of input, the line end is the
  // synthesized one, the next read is kEof, and the EOF error is raised.
  void continuation() {
    int c = nextc();
    if (c != '\n') error("unexpected character after line continuation character", cur());
    c = nextc();
    if (c == kEof) error("unexpected EOF while parsing", cur());
    backup(c);
  }

  void loop();
  void indentation(bool& blank);
  void number(int c, uint32_t start);
  void verify_end_of_number(int c, uint32_t at);
  int decimal_tail();
  void string_body(int quote, uint32_t start);
  void name_or_string(int c, uint32_t start);

  std::string_view s_;
  size_t pos_;
  // Set by loop to the starting offset, so that a scan starting at the very end gets no
  // synthesized line end.
  size_t first_ = 0;
  std::vector<Token>& out_;
  LexError& err_;
  LexOptions opt_;
  bool eof_newline_done_ = false;
  bool synthetic_ = false;
  // Set whenever a line end is consumed; it tells loop to measure indentation before the next
  // token.
  bool atbol_ = true;
  // indstack_ holds the columns of open indentation levels, with level 0 at column 0. altindstack_
  // holds the same levels measured with each tab counted as one column.
  int indstack_[kMaxIndent + 1] = {0};
  int altindstack_[kMaxIndent + 1] = {0};
  int indent_ = 0;
  char parens_[kMaxParenLevel + 1];
  int level_ = 0;
  // A positive value is the number of Indent tokens owed, a negative value the number of Dedent
  // tokens owed; loop emits them and brings it back to zero.
  int pendin_ = 0;
  // Decides whether a line end becomes Newline or only Nl.
  bool line_has_tokens_ = false;
};

// Measures the leading whitespace twice: col expands tabs to multiples of 8, and altcol counts
// each tab as 1. Requiring both measures to agree catches mixes whose meaning depends on tab
// width. A tab gives col 8 and altcol 1, while eight spaces give col 8 and altcol 8: the cols
// match, the altcols differ, and an error is raised.
void Lexer::indentation(bool& blank) {
  int col = 0, altcol = 0, cont_col = 0;
  int c;
  for (;;) {
    c = nextc();
    if (c == ' ') {
      ++col;
      ++altcol;
    } else if (c == '\t') {
      col = (col / kTabSize + 1) * kTabSize;
      altcol = altcol + 1;
    } else if (c == '\014') {
      col = altcol = 0;
    } else if (c == '\\') {
      // When indentation is continued with a backslash, the column where the first backslash
      // appeared (if it is non-zero) becomes the line's indentation.
      cont_col = cont_col ? cont_col : col;
      continuation();
    } else {
      break;
    }
  }
  backup(c);
  // Comment-only lines, empty lines and any line inside brackets leave the indentation stack
  // untouched.
  blank = (c == '#' || c == '\n');
  if (blank || level_ != 0) return;
  if (cont_col) col = altcol = cont_col;
  if (col == indstack_[indent_]) {
    if (altcol != altindstack_[indent_]) error("inconsistent use of tabs and spaces in indentation", cur());
  } else if (col > indstack_[indent_]) {
    if (indent_ + 1 >= kMaxIndent) error("too many levels of indentation", cur());
    // A deeper level must be deeper by both measures, not just with tabs expanded.
    if (altcol <= altindstack_[indent_]) error("inconsistent use of tabs and spaces in indentation", cur());
    ++pendin_;
    indstack_[++indent_] = col;
    altindstack_[indent_] = altcol;
  } else {
    // Pops each level deeper than col, owing one Dedent per pop, and then requires an exact match.
    // With the stack at 0,4,8, column 4 pops one level and matches. Column 2 pops two levels to 0
    // and then fails the check below.
    while (indent_ > 0 && col < indstack_[indent_]) {
      --pendin_;
      --indent_;
    }
    if (col != indstack_[indent_]) error("unindent does not match any outer indentation level", cur());
    if (altcol != altindstack_[indent_]) error("inconsistent use of tabs and spaces in indentation", cur());
  }
}

// The first digit has already been read by the caller. Single underscores between digits are
// allowed: "1_0" is accepted, while both "1__0" and a trailing "1_" are errors. The character
// after the digits is returned still consumed.
int Lexer::decimal_tail() {
  int c;
  for (;;) {
    do {
      c = nextc();
    } while (is_digit(c));
    if (c != '_') break;
    c = nextc();
    if (!is_digit(c)) error("invalid decimal literal", cur());
  }
  return c;
}

// c has already been consumed, so pos_ points just past it and ahead() matches the rest of a
// keyword from there. For "1if", c is 'i' and s_[pos_] is 'f', so it passes. A kEof or any
// non-identifier character passes too, because is_id_char is false for them.
void Lexer::verify_end_of_number(int c, uint32_t at) {
  // A number directly followed by one of these keywords is accepted (with a warning) by the
  // host; any other identifier character right after a number is an error.
  auto ahead = [&](const char* rest) {
    size_t p = pos_;
    for (const char* r = rest; *r; ++r, ++p)
      if (p >= s_.size() || s_[p] != *r) return false;
    return true;
  };
  bool ok = false;
  if (c == 'a') ok = ahead("nd");
  else if (c == 'e') ok = ahead("lse");
  else if (c == 'f') ok = ahead("or");
  else if (c == 'i') ok = pos_ < s_.size() && (s_[pos_] == 'f' || s_[pos_] == 'n' || s_[pos_] == 's');
  else if (c == 'o') ok = ahead("r");
  else if (c == 'n') ok = ahead("ot");
  if (!ok && is_id_char(c)) error("invalid literal", at);
}

// c is the first character and has already been consumed. Each digit group of a prefixed literal
// may start with one underscore but needs at least one digit, so "0x_1f" is valid while "0x" and
// "0x_" are errors.
void Lexer::number(int c, uint32_t start) {
  if (c == '0') {
    c = nextc();
    if (c == 'x' || c == 'X') {
      c = nextc();
      do {
        if (c == '_') c = nextc();
        if (!is_xdigit(c)) error("invalid hexadecimal literal", cur());
        do {
          c = nextc();
        } while (is_xdigit(c));
      } while (c == '_');
      verify_end_of_number(c, start);
    } else if (c == 'o' || c == 'O') {
      c = nextc();
      do {
        if (c == '_') c = nextc();
        if (c < '0' || c >= '8') error("invalid octal literal", cur());
        do {
          c = nextc();
        } while ('0' <= c && c < '8');
      } while (c == '_');
      // Digits outside the base right after a valid run get their own message: "0o78" stops at '8'
      // and reports it.
      if (is_digit(c)) error("invalid digit in octal literal", cur());
      verify_end_of_number(c, start);
    } else if (c == 'b' || c == 'B') {
      c = nextc();
      do {
        if (c == '_') c = nextc();
        if (c != '0' && c != '1') error("invalid binary literal", cur());
        do {
          c = nextc();
        } while (c == '0' || c == '1');
      } while (c == '_');
      if (is_digit(c)) error("invalid digit in binary literal", cur());
      verify_end_of_number(c, start);
    } else {
      // Zeros and underscores are consumed first. Any further digit makes the literal an error
      // unless a fraction, exponent or j follows. So "007" fails, "007.5" and "007j" pass, and
      // "00" and "0_0" pass.
      bool nonzero = false;
      for (;;) {
        if (c == '_') {
          c = nextc();
          if (!is_digit(c)) error("invalid decimal literal", cur());
        }
        if (c != '0') break;
        c = nextc();
      }
      if (is_digit(c)) {
        nonzero = true;
        c = decimal_tail();
      }
      // These gotos enter the labels inside the other branch, so zero-led floats share that
      // fraction and exponent code.
      if (c == '.') {
        c = nextc();
        goto fraction;
      } else if (c == 'e' || c == 'E') {
        goto exponent;
      } else if (c == 'j' || c == 'J') {
        goto imaginary;
      } else if (nonzero) {
        error("leading zeros in decimal integer literals are not permitted", start);
      }
      verify_end_of_number(c, start);
    }
  } else {
    // c is '.' only when loop saw ".5" and pushed the digit back, so there is no integer part to
    // read.
    if (c != '.') c = decimal_tail();
    if (c == '.') {
      c = nextc();
    fraction:
      // The fraction digits are optional, so "1." is a complete number.
      if (is_digit(c)) c = decimal_tail();
    }
    if (c == 'e' || c == 'E') {
    exponent:
      int e = c;
      c = nextc();
      // A sign must be followed by a digit: "1e+" is an error.
      if (c == '+' || c == '-') {
        c = nextc();
        if (!is_digit(c)) error("invalid decimal literal", cur());
      } else if (!is_digit(c)) {
        // An 'e' with no digits after it is not an exponent. The number ends before the 'e', and
        // the 'e' is checked as the start of a keyword: "1else" becomes the number "1" followed by
        // the name "else". Both characters are then pushed back in order.
        backup(c);
        verify_end_of_number(e, start);
        backup(e);
        emit(Tok::Number, start, cur());
        return;
      }
      c = decimal_tail();
    }
    if (c == 'j' || c == 'J') {
    imaginary:
      c = nextc();
      verify_end_of_number(c, start);
    } else {
      verify_end_of_number(c, start);
    }
  }
  // The character that ended the number is given back for the next token.
  backup(c);
  emit(Tok::Number, start, cur());
}

// The opening quote has already been read, and start may include prefix letters. For '' the second
// quote sets end_quote_size to 1, which equals quote_size, so the loop is skipped and the token is
// the empty string. For ''' quote_size becomes 3, and the loop then waits for three quotes in a
// row.
void Lexer::string_body(int quote, uint32_t start) {
  int quote_size = 1, end_quote_size = 0;
  int c = nextc();
  if (c == quote) {
    c = nextc();
    if (c == quote) quote_size = 3;
    else end_quote_size = 1;
  }
  if (c != quote) backup(c);
  while (end_quote_size != quote_size) {
    c = nextc();
    // A one-quote string may not cross a line end, and no string may run into the synthesized
    // final line end, since that means the input ended inside it.
    if (c == kEof || (quote_size == 1 && c == '\n') || (c == '\n' && synthetic_))
      error(quote_size == 3 ? "unterminated triple-quoted string literal" : "unterminated string literal", start);
    if (c == quote) {
      ++end_quote_size;
    } else {
      end_quote_size = 0;
      // The character after a backslash is consumed unexamined, so \' never counts as a closing
      // quote and backslash-newline continues a one-quote string.
      if (c == '\\') {
        int d = nextc();
        if (d == '\n' && synthetic_) error("unterminated string literal", start);
      }
    }
  }
  // Contents and escapes are not decoded or validated; the token just spans prefix, quotes and
  // body.
  emit(Tok::String, start, cur());
}

// Accepts the prefixes b, r, u and f, and the pairs br, rb, fr and rf, in any letter case. A quote
// right after an accepted prefix makes a string. Otherwise scanning falls through to the
// identifier loop, with start still at the first letter, so "bx" is read as the name "bx". "ub'x'"
// breaks at 'b' and gives the name "ub" followed by a separate string.
void Lexer::name_or_string(int c, uint32_t start) {
  bool saw_b = false, saw_r = false, saw_u = false, saw_f = false;
  for (;;) {
    if (!(saw_b || saw_u || saw_f) && (c == 'b' || c == 'B')) saw_b = true;
    else if (!(saw_b || saw_u || saw_r || saw_f) && (c == 'u' || c == 'U')) saw_u = true;
    else if (!(saw_r || saw_u) && (c == 'r' || c == 'R')) saw_r = true;
    else if (!(saw_f || saw_b || saw_u) && (c == 'f' || c == 'F')) saw_f = true;
    else break;
    c = nextc();
    if (c == '"' || c == '\'') {
      string_body(c, start);
      return;
    }
  }
  bool nonascii = false;
  while (is_id_char(c)) {
    if (c >= 128) nonascii = true;
    c = nextc();
  }
  backup(c);
  uint32_t end = cur();
  std::string_view word = s_.substr(start, end - start);
  // Non-ASCII names are only validated here. The normalized form is discarded, and the token
  // covers the raw bytes and is never a keyword.
  if (nonascii) {
    std::string norm;
    if (!check_identifier(word, norm)) error("invalid character", start);
    emit(Tok::Name, start, end);
    return;
  }
  emit(keyword_kind(word), start, end);
}

void Lexer::loop() {
  // Within one iteration, goto again scans the rest of the current line; continue starts a new
  // line with its indentation check.
  first_ = pos_;
  for (;;) {
    bool blank = false;
    if (atbol_) {
      atbol_ = false;
      indentation(blank);
      // Indent and Dedent tokens are zero-width and sit at the first token of a non-blank line
      // outside brackets.
      if (!blank && level_ == 0) {
        uint32_t at = cur();
        while (pendin_ > 0) {
          emit(Tok::Indent, at, at);
          --pendin_;
        }
        while (pendin_ < 0) {
          emit(Tok::Dedent, at, at);
          ++pendin_;
        }
      }
    }
  again:
    int c;
    do {
      c = nextc();
    } while (c == ' ' || c == '\t' || c == '\014');
    // kEof and the synthesized line end take up no bytes, so their start is the current position
    // rather than one before it.
    uint32_t start = cur() - (c == kEof || synthetic_ ? 0 : 1);
    // The comment text runs up to the line end, which is left in c and handled below as an
    // ordinary line end.
    if (c == '#') {
      while (c != kEof && c != '\n') c = nextc();
      if (opt_.keep_comments) {
        uint32_t e = cur();
        // The token excludes line-end bytes: for "# x\r\n" pos_ is past the "\n", and e moves back
        // over both "\n" and "\r".
        if (c == '\n' && !synthetic_) {
          e = static_cast<uint32_t>(pos_);
          while (e > start && (s_[e - 1] == '\n' || s_[e - 1] == '\r')) --e;
        }
        emit(Tok::Comment, start, e);
      }
    }
    if (c == kEof) {
      // At the end, unclosed brackets are an error. Every open indentation level is closed with a
      // Dedent, then EndMarker follows, all at the source length.
      if (level_ > 0) error("unexpected EOF in multi-line statement", cur());
      uint32_t at = static_cast<uint32_t>(s_.size());
      for (; indent_ > 0; --indent_) emit(Tok::Dedent, at, at);
      emit(Tok::EndMarker, at, at);
      return;
    }
    if (is_id_start(c)) {
      name_or_string(c, start);
      line_has_tokens_ = true;
      goto again;
    }
    // Newline is emitted only for a line that produced tokens, is not blank and is outside
    // brackets. Any other line end becomes Nl, and only when comments are kept.
    if (c == '\n') {
      atbol_ = true;
      if (blank || level_ > 0 || !line_has_tokens_) {
        if (opt_.keep_comments) emit(Tok::Nl, start, cur());
        line_has_tokens_ = false;
        continue;
      }
      line_has_tokens_ = false;
      emit(Tok::Newline, start, cur());
      continue;
    }
    line_has_tokens_ = true;
    // A '.' followed by a digit starts a float such as ".5". "..." is one Ellipsis token. For
    // "..", both extra reads are pushed back, so two Dot tokens result.
    if (c == '.') {
      int d = nextc();
      if (is_digit(d)) {
        backup(d);
        number('.', start);
        goto again;
      }
      if (d == '.') {
        int e = nextc();
        if (e == '.') {
          emit(Tok::Ellipsis, start, cur());
          goto again;
        }
        backup(e);
      }
      backup(d);
      emit(Tok::Dot, start, cur());
      goto again;
    }
    if (is_digit(c)) {
      number(c, start);
      goto again;
    }
    if (c == '"' || c == '\'') {
      string_body(c, start);
      goto again;
    }
    // The joined line does not set atbol_, so it gets no indentation check.
    if (c == '\\') {
      continuation();
      goto again;
    }
    // operators
    {
      // EndMarker is used as a marker for "not an operator" and ends in the invalid-character
      // error, as a lone '!' does. When two is false, c2 is pushed back; three-character operators
      // are emitted on the spot.
      int c2 = nextc();
      Tok k = Tok::EndMarker;
      bool two = true;
      switch (c) {
        case '!': k = c2 == '=' ? Tok::NotEqual : Tok::EndMarker; break;
        case '%': k = c2 == '=' ? Tok::PercentEqual : (two = false, Tok::Percent); break;
        case '&': k = c2 == '=' ? Tok::AmperEqual : (two = false, Tok::Amper); break;
        case '*':
          if (c2 == '*') {
            int c3 = nextc();
            if (c3 == '=') {
              emit(Tok::DoubleStarEqual, start, cur());
              goto again;
            }
            backup(c3);
            k = Tok::DoubleStar;
          } else {
            k = c2 == '=' ? Tok::StarEqual : (two = false, Tok::Star);
          }
          break;
        case '+': k = c2 == '=' ? Tok::PlusEqual : (two = false, Tok::Plus); break;
        case '-': k = c2 == '=' ? Tok::MinEqual : c2 == '>' ? Tok::RArrow : (two = false, Tok::Minus); break;
        case '/':
          if (c2 == '/') {
            int c3 = nextc();
            if (c3 == '=') {
              emit(Tok::DoubleSlashEqual, start, cur());
              goto again;
            }
            backup(c3);
            k = Tok::DoubleSlash;
          } else {
            k = c2 == '=' ? Tok::SlashEqual : (two = false, Tok::Slash);
          }
          break;
        case ':': k = c2 == '=' ? Tok::ColonEqual : (two = false, Tok::Colon); break;
        case '<':
          if (c2 == '<') {
            int c3 = nextc();
            if (c3 == '=') {
              emit(Tok::LeftShiftEqual, start, cur());
              goto again;
            }
            backup(c3);
            k = Tok::LeftShift;
          } else if (c2 == '>') {
            error("invalid syntax", start);  // the old inequality operator
          } else {
            k = c2 == '=' ? Tok::LessEqual : (two = false, Tok::Less);
          }
          break;
        case '=': k = c2 == '=' ? Tok::EqEqual : (two = false, Tok::Equal); break;
        case '>':
          if (c2 == '>') {
            int c3 = nextc();
            if (c3 == '=') {
              emit(Tok::RightShiftEqual, start, cur());
              goto again;
            }
            backup(c3);
            k = Tok::RightShift;
          } else {
            k = c2 == '=' ? Tok::GreaterEqual : (two = false, Tok::Greater);
          }
          break;
        case '@': k = c2 == '=' ? Tok::AtEqual : (two = false, Tok::At); break;
        case '^': k = c2 == '=' ? Tok::CircumflexEqual : (two = false, Tok::Circumflex); break;
        case '|': k = c2 == '=' ? Tok::VBarEqual : (two = false, Tok::VBar); break;
        case '~':
          two = false;
          k = Tok::Tilde;
          break;
        case ',':
          two = false;
          k = Tok::Comma;
          break;
        case ';':
          two = false;
          k = Tok::Semi;
          break;
        case '(':
        case '[':
        case '{':
          two = false;
          // The opening character is recorded so that the closer can be matched against it below.
          if (level_ >= kMaxParenLevel) error("too many nested parentheses", start);
          parens_[level_++] = static_cast<char>(c);
          k = c == '(' ? Tok::LPar : c == '[' ? Tok::LSqb : Tok::LBrace;
          break;
        case ')':
        case ']':
        case '}': {
          two = false;
          if (level_ == 0) error("unmatched closing bracket", start);
          char open = parens_[--level_];
          if ((open == '(' && c != ')') || (open == '[' && c != ']') || (open == '{' && c != '}'))
            error("closing bracket does not match", start);
          k = c == ')' ? Tok::RPar : c == ']' ? Tok::RSqb : Tok::RBrace;
          break;
        }
        default: break;
      }
      if (k == Tok::EndMarker) error("invalid character", start);
      if (!two) backup(c2);
      emit(k, start, cur());
    }
    goto again;
  }
}

}  // namespace

Tok keyword_kind(std::string_view w) {
  // No keyword is shorter than 2 or longer than 8 bytes, so such words skip the comparisons. The
  // match is case-sensitive, and the first letter narrows it to a few string compares.
  if (w.size() < 2 || w.size() > 8) return Tok::Name;
  switch (w[0]) {
    case 'F':
      if (w == "False") return Tok::False;
      break;
    case 'N':
      if (w == "None") return Tok::None;
      break;
    case 'T':
      if (w == "True") return Tok::True;
      break;
    case 'a':
      if (w == "and") return Tok::And;
      if (w == "as") return Tok::As;
      if (w == "assert") return Tok::Assert;
      if (w == "async") return Tok::Async;
      if (w == "await") return Tok::Await;
      break;
    case 'b':
      if (w == "break") return Tok::Break;
      break;
    case 'c':
      if (w == "class") return Tok::Class;
      if (w == "continue") return Tok::Continue;
      break;
    case 'd':
      if (w == "def") return Tok::Def;
      if (w == "del") return Tok::Del;
      break;
    case 'e':
      if (w == "elif") return Tok::Elif;
      if (w == "else") return Tok::Else;
      if (w == "except") return Tok::Except;
      break;
    case 'f':
      if (w == "finally") return Tok::Finally;
      if (w == "for") return Tok::For;
      if (w == "from") return Tok::From;
      break;
    case 'g':
      if (w == "global") return Tok::Global;
      break;
    case 'i':
      if (w == "if") return Tok::If;
      if (w == "import") return Tok::Import;
      if (w == "in") return Tok::In;
      if (w == "is") return Tok::Is;
      break;
    case 'l':
      if (w == "lambda") return Tok::Lambda;
      break;
    case 'n':
      if (w == "nonlocal") return Tok::Nonlocal;
      if (w == "not") return Tok::Not;
      break;
    case 'o':
      if (w == "or") return Tok::Or;
      break;
    case 'p':
      if (w == "pass") return Tok::Pass;
      break;
    case 'r':
      if (w == "raise") return Tok::Raise;
      if (w == "return") return Tok::Return;
      break;
    case 't':
      if (w == "try") return Tok::Try;
      break;
    case 'w':
      if (w == "while") return Tok::While;
      if (w == "with") return Tok::With;
      break;
    case 'y':
      if (w == "yield") return Tok::Yield;
      break;
  }
  return Tok::Name;
}

namespace {

// Characters that are never part of an identifier for the host interpreter (Unicode 14)
// although the Unicode tables of utf8proc may list them as letters: later assignments, and
// characters whose NFKC form does not start or continue an identifier.
constexpr int32_t kNotIdentifier[][2] = {
    {0xCF3, 0xCF3},     {0xECE, 0xECE},     {0x2E2F, 0x2E2F},   {0x309B, 0x309C},   {0xFC5E, 0xFC63},
    {0xFDFA, 0xFDFB},   {0xFE70, 0xFE70},   {0xFE72, 0xFE72},   {0xFE74, 0xFE74},   {0xFE76, 0xFE76},
    {0xFE78, 0xFE78},   {0xFE7A, 0xFE7A},   {0xFE7C, 0xFE7C},   {0xFE7E, 0xFE7E},   {0x10EFD, 0x10EFF},
    {0x1123F, 0x11241}, {0x11F00, 0x11F10}, {0x11F12, 0x11F3A}, {0x11F3E, 0x11F42}, {0x11F50, 0x11F59},
    {0x1342F, 0x1342F}, {0x13440, 0x13455}, {0x1B132, 0x1B132}, {0x1B155, 0x1B155}, {0x1DF25, 0x1DF2A},
    {0x1E030, 0x1E06D}, {0x1E08F, 0x1E08F}, {0x1E4D0, 0x1E4F9}, {0x2B739, 0x2B739}, {0x31350, 0x323AF},
};

// Stops at the first range that starts above cp, so the table must stay in ascending order with no
// overlaps.
bool excluded(int32_t cp) {
  for (const auto& r : kNotIdentifier) {
    if (cp < r[0]) return false;
    if (cp <= r[1]) return true;
  }
  return false;
}

bool xid_start(int32_t cp) {
  // '_' is not a start here; check_identifier allows it as a first character on its own, and
  // xid_continue accepts it.
  if (cp == '_') return false;
  if (cp < 128) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  // These code points are decided before the excluded table and the category lookup.
  switch (cp) {
    case 0x1885:
    case 0x1886:
    case 0x2118:
    case 0x212E: return true;
    // characters whose NFKC form is not an identifier start
    case 0x037A:
    case 0x0E33:
    case 0x0EB3:
    case 0xFF9E:
    case 0xFF9F: return false;
  }
  if (excluded(cp)) return false;
  // Among the remaining code points, letters and letter numbers start an identifier.
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_NL: return true;
    default: return false;
  }
}

bool xid_continue(int32_t cp) {
  // ASCII continuation characters are underscores, digits and letters.
  if (cp < 128) return cp == '_' || (cp >= '0' && cp <= '9') || xid_start(cp);
  if (xid_start(cp)) return true;
  if (excluded(cp)) return false;
  switch (cp) {
    case 0x00B7:
    case 0x0387:
    case 0x19DA: return true;
    // These four code points, which xid_start rejects as starts, are accepted here as
    // continuations.
    case 0x0E33:
    case 0x0EB3:
    case 0xFF9E:
    case 0xFF9F: return true;
  }
  if (cp >= 0x1369 && cp <= 0x1371) return true;
  // Marks, decimal digits and connector punctuation may continue an identifier.
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_PC: return true;
    default: return false;
  }
}

}  // namespace

// Decodes one UTF-8 code point per step and returns false on a bad sequence or on a character that
// is not allowed where it stands. An empty name also fails. After that, the name is mapped to
// NFKC. normalized is assigned only when that form differs from the input, so on success it may
// keep whatever the caller put there.
bool check_identifier(std::string_view name, std::string& normalized) {
  // The characters are checked as written; the name they stand for is their NFKC form.
  bool first = true;
  size_t i = 0;
  while (i < name.size()) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(name.data() + i),
                                            static_cast<utf8proc_ssize_t>(name.size() - i), &cp);
    if (len <= 0) return false;
    if (first ? !(cp == '_' || xid_start(cp)) : !xid_continue(cp)) return false;
    first = false;
    i += static_cast<size_t>(len);
  }
  // The decode loop never runs for an empty name, so the empty case is rejected here.
  if (name.empty()) return false;
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(name.data()), static_cast<utf8proc_ssize_t>(name.size()),
                   &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
  if (n < 0) return false;
  std::string norm(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  // The buffer that utf8proc_map allocates is released with free() once it has been copied.
  std::free(out);
  if (norm != name) normalized = std::move(norm);
  return true;
}

// Tokens are appended to out and never cleared first. A false result means error was filled at the
// first failure.
bool tokenize(std::string_view source, uint32_t start, std::vector<Token>& out, LexError& error, LexOptions options) {
  return Lexer(source, start, out, error, options).run();
}

}  // namespace quorvel::python_ast
