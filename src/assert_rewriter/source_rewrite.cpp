#include "assert_rewriter/source_rewrite.h"

#include <algorithm>
#include <unordered_map>

#include "bridge/assert_raise.h"
#include "python_ast/lexer.h"
#include "python_ast/module.h"

namespace quorvel::assert_rewriter {

using python_ast::Tok;
using python_ast::Token;

namespace {

// The check's marker as a Python string literal: its NUL written as an escape.
const std::string& marker_literal() {
  static const std::string literal = [] {
    std::string out = "'";
    for (char ch : bridge::kCheckMarker) {
      if (ch == '\0') out += "\\x00";
      else out += ch;
    }
    return out + "'";
  }();
  return literal;
}

bool opens(Tok k) { return k == Tok::LPar || k == Tok::LSqb || k == Tok::LBrace; }
bool closes(Tok k) { return k == Tok::RPar || k == Tok::RSqb || k == Tok::RBrace; }

// The blocks around the line being read: the tree rewrite keys bare asserts by the outermost
// function, and lists the `def` lines of top-level functions and of top-level classes' methods.
struct Block {
  enum Kind : std::uint8_t { Def, Class, Other } kind = Other;
  std::string name;
};

// One comparison operator at the top level of an assert's test: its first and last token.
struct CompareOp {
  std::size_t first;
  std::size_t last;
  std::string_view text;
};

class Rewriter {
 public:
  Rewriter(std::string_view source, const std::vector<Token>& toks) : src_(source), toks_(toks) {}

  std::string_view text(std::size_t from, std::size_t to) const {
    return src_.substr(toks_[from].start, toks_[to - 1].end - toks_[from].start);
  }

  // The index behind the bracket that opens at `i` (or `end` when it stays open).
  std::size_t skip_group(std::size_t i, std::size_t end) const {
    int depth = 0;
    for (; i < end; ++i) {
      if (opens(toks_[i].kind)) ++depth;
      if (closes(toks_[i].kind) && --depth == 0) return i + 1;
    }
    return end;
  }

  // Indices of the tokens of [from, to) outside every bracket.
  std::vector<std::size_t> top_level(std::size_t from, std::size_t to) const {
    std::vector<std::size_t> out;
    for (std::size_t i = from; i < to;) {
      out.push_back(i);
      i = opens(toks_[i].kind) ? skip_group(i, to) : i + 1;
    }
    return out;
  }

  // How the tree rewrite treats an assert's test: a comparison of two operands, a value, or
  // left as written (boolean operators and chained comparisons); nothing for a shape this
  // reading cannot vouch for.
  enum class Shape : std::uint8_t { Compare, Value, Unchanged };

  // Narrows [from, to) to the test inside its outer parentheses.
  std::optional<Shape> shape(std::size_t& from, std::size_t& to, CompareOp& op) const {
    // The tree holds no node for parentheses around the whole test: `(a == b)` is a comparison,
    // while `(a, b)`, `(x for x in y)`, `(yield)` and `(x := y)` are values.
    while (to - from >= 2 && toks_[from].kind == Tok::LPar && skip_group(from, to) == to) {
      bool other = to - from == 2;
      bool tuple = false;
      for (std::size_t i : top_level(from + 1, to - 1)) {
        Tok k = toks_[i].kind;
        if (k == Tok::Comma) tuple = true;
        if (k == Tok::Comma || k == Tok::For || k == Tok::Async || k == Tok::Yield || k == Tok::ColonEqual)
          other = true;
      }
      // A tuple is always true: as written, the compiler warns of it as it does for plain Python.
      if (tuple) return Shape::Unchanged;
      if (other) return Shape::Value;
      ++from;
      --to;
    }
    std::vector<std::size_t> top = top_level(from, to);
    bool conditional = false, boolean = false, negated = false;
    std::vector<CompareOp> ops;
    for (std::size_t n = 0; n < top.size(); ++n) {
      std::size_t i = top[n];
      Tok k = toks_[i].kind;
      Tok next = n + 1 < top.size() ? toks_[top[n + 1]].kind : Tok::EndMarker;
      switch (k) {
        case Tok::Lambda:
        case Tok::Colon:
        case Tok::ColonEqual:
        case Tok::Yield:
        case Tok::For:
        case Tok::Comma:
        case Tok::Semi: return std::nullopt;
        case Tok::If:
        case Tok::Else: conditional = true; break;
        case Tok::And:
        case Tok::Or: boolean = true; break;
        case Tok::Not:
          if (next == Tok::In) {
            ops.push_back({i, top[n + 1], "not in"});
            ++n;
          } else {
            negated = true;
          }
          break;
        case Tok::Is:
          if (next == Tok::Not) {
            ops.push_back({i, top[n + 1], "is not"});
            ++n;
          } else {
            ops.push_back({i, i, "is"});
          }
          break;
        case Tok::In: ops.push_back({i, i, "in"}); break;
        case Tok::EqEqual: ops.push_back({i, i, "=="}); break;
        case Tok::NotEqual:
          // `<>` is an error to the interpreter; the text must not turn it into `!=`.
          if (text(i, i + 1) != "!=") return std::nullopt;
          ops.push_back({i, i, "!="});
          break;
        case Tok::Less: ops.push_back({i, i, "<"}); break;
        case Tok::LessEqual: ops.push_back({i, i, "<="}); break;
        case Tok::Greater: ops.push_back({i, i, ">"}); break;
        case Tok::GreaterEqual: ops.push_back({i, i, ">="}); break;
        default: break;
      }
    }
    // Loosest binding first: a conditional expression, then `or`/`and`, then `not`.
    if (conditional) return Shape::Value;
    if (boolean) return Shape::Unchanged;
    if (negated) return Shape::Value;
    if (ops.empty()) return Shape::Value;
    if (ops.size() > 1) return Shape::Unchanged;
    op = ops.front();
    if (op.first == from || op.last + 1 == to) return std::nullopt;
    return Shape::Compare;
  }

  // The replacement of the assert statement of tokens [at, end) (the `assert` keyword first),
  // or nothing when the module needs the tree rewrite. Adds its line to `bare` when it has no
  // message.
  std::optional<std::optional<std::string>> rewrite_assert(std::size_t at, std::size_t end, bool& bare) const {
    if (end <= at + 1) return std::nullopt;
    std::string_view whole = text(at, end);
    // Only an assert alone on one physical line keeps every line number as a single statement.
    if (whole.find('\n') != std::string_view::npos || whole.find('\r') != std::string_view::npos) return std::nullopt;
    std::size_t comma = end;
    for (std::size_t i : top_level(at + 1, end)) {
      Tok k = toks_[i].kind;
      if (k == Tok::Semi || k == Tok::Lambda || k == Tok::Colon || k == Tok::ColonEqual) return std::nullopt;
      if (k == Tok::Comma) {
        if (comma != end) return std::nullopt;
        comma = i;
      }
    }
    if (comma == at + 1 || comma + 1 == end) return std::nullopt;
    bare = comma == end;
    CompareOp op{};
    std::size_t from = at + 1, to = comma;
    auto kind = shape(from, to, op);
    if (!kind) return std::nullopt;
    if (*kind == Shape::Unchanged) return std::optional<std::string>{};
    // One expression, `None is not MARKER.check(a, b, "OP") < (msg)` (see bridge/assert_raise.h):
    // it binds no name, and the message, in parentheses of its own whatever its precedence, is
    // evaluated only once the check failed. Without a message it ends in `<= None`.
    std::string out = "None is not ";
    out += marker_literal();
    out += '.';
    out += bridge::kCheckMethod;
    out += '(';
    std::string dead;
    if (*kind == Shape::Compare) {
      out += text(from, op.first);
      out += ", ";
      out += text(op.last + 1, to);
      out += ", \"";
      out += op.text;
      out += '"';
      if (op.text == "is" || op.text == "is not") {
        auto found = identity_with_literal(from, op, to);
        if (!found) return std::nullopt;
        dead = std::move(*found);
      }
    } else {
      out += text(at + 1, comma);
    }
    std::string last = comma == end ? "None" : "(" + std::string(text(comma + 1, end)) + ")";
    // The compiler warns of `is` with a literal only where it compiles that comparison: a branch
    // never taken holds it, which costs no instruction (the branch is dropped as it is compiled).
    if (!dead.empty()) last = "(" + last + " if 1 else " + dead + ")";
    out += comma == end ? ") <= " : ") < ";
    out += last;
    return std::optional<std::string>{std::move(out)};
  }

  // How an operand of `is` or `is not` stands to the compiler's warning of a comparison with a
  // literal, which it gives when the operand folds to a constant other than None, True, False or
  // Ellipsis.
  enum class Operand : std::uint8_t { Other, Literal, Singleton, Unsure };

  Operand identity_operand(std::size_t from, std::size_t to) const {
    if (to == from + 1) {
      Tok k = toks_[from].kind;
      if (k == Tok::None || k == Tok::True || k == Tok::False || k == Tok::Ellipsis) return Operand::Singleton;
    }
    // Whether the token before ends an operand: a bracket behind it calls or subscripts it, which
    // the copy leaves out, as the tree rewrite does, since compiling it twice could warn twice.
    bool ended = false;
    for (std::size_t i = from; i < to; ++i) {
      switch (toks_[i].kind) {
        case Tok::String: {
          std::string_view t = text(i, i + 1);
          std::string_view prefix = t.substr(0, t.find_first_of("'\""));
          if (prefix.find_first_of("fF") != std::string_view::npos) return Operand::Other;
          // An escape the compiler warns of would be warned of twice.
          if (t.find('\\') != std::string_view::npos) return Operand::Unsure;
          ended = true;
          break;
        }
        case Tok::Number:
        case Tok::True:
        case Tok::False:
        case Tok::None:
        case Tok::Ellipsis:
        case Tok::RPar:
        case Tok::RSqb:
        case Tok::RBrace: ended = true; break;
        case Tok::LPar:
        case Tok::LSqb:
        case Tok::LBrace:
          if (ended) return Operand::Other;
          break;
        case Tok::Plus:
        case Tok::Minus:
        case Tok::Star:
        case Tok::Slash:
        case Tok::DoubleSlash:
        case Tok::Percent:
        case Tok::DoubleStar:
        case Tok::Tilde:
        case Tok::Amper:
        case Tok::VBar:
        case Tok::Circumflex:
        case Tok::LeftShift:
        case Tok::RightShift:
        case Tok::At:
        case Tok::Comma:
        case Tok::Colon:
        case Tok::Not: ended = false; break;
        default: return Operand::Other;
      }
    }
    return Operand::Literal;
  }

  // `(L) is (R)` with each operand that may be a literal copied and any other one None, for the
  // branch never taken; empty when neither may be; nothing when the tree rewrite must decide.
  std::optional<std::string> identity_with_literal(std::size_t from, const CompareOp& op, std::size_t to) const {
    Operand left = identity_operand(from, op.first);
    Operand right = identity_operand(op.last + 1, to);
    if (left == Operand::Unsure || right == Operand::Unsure) return std::nullopt;
    if (left != Operand::Literal && right != Operand::Literal) return std::string{};
    auto side = [&](Operand kind, std::size_t a, std::size_t b) {
      return kind == Operand::Literal ? "(" + std::string(text(a, b)) + ")" : std::string("None");
    };
    return side(left, from, op.first) + " " + std::string(op.text) + " " + side(right, op.last + 1, to);
  }

 private:
  std::string_view src_;
  const std::vector<Token>& toks_;
};

}  // namespace

std::optional<SourceRewrite> rewrite_source(std::string_view source, bool rewrite) {
  if (source.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<Token> toks;
  python_ast::LexError error;
  if (!python_ast::tokenize(source, 0, toks, error)) return std::nullopt;
  python_ast::LineIndex lines = python_ast::build_line_index(source);
  auto line_of = [&](const Token& t) { return static_cast<std::int64_t>(python_ast::offset_to_line(lines, t.start)); };
  Rewriter rw(source, toks);

  SourceRewrite result;
  std::unordered_map<std::string, std::size_t> bare_index;  // position in result.bare_lines
  std::vector<Block> stack;
  Block last_header;
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < toks.size()) {
    Tok k = toks[i].kind;
    if (k == Tok::EndMarker) break;
    if (k == Tok::Indent) {
      stack.push_back(last_header);
      ++i;
      continue;
    }
    if (k == Tok::Dedent) {
      if (!stack.empty()) stack.pop_back();
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < toks.size() && toks[end].kind != Tok::Newline && toks[end].kind != Tok::EndMarker) ++end;

    Block header;
    std::size_t h = toks[i].kind == Tok::Async ? i + 1 : i;
    if (h + 1 < end && toks[h + 1].kind == Tok::Name && (toks[h].kind == Tok::Def || toks[h].kind == Tok::Class)) {
      header.kind = toks[h].kind == Tok::Def ? Block::Def : Block::Class;
      header.name = std::string(rw.text(h + 1, h + 2));
      if (header.kind == Block::Def) {
        if (stack.empty()) result.def_lines.emplace_back(header.name, line_of(toks[i]));
        else if (stack.size() == 1 && stack.front().kind == Block::Class)
          result.def_lines.emplace_back(stack.front().name + "::" + header.name, line_of(toks[i]));
      }
    }
    last_header = header;

    if (rewrite) {
      for (std::size_t j = i; j < end; ++j) {
        if (toks[j].kind != Tok::Assert) continue;
        // An assert behind another statement or a compound header on its line.
        if (j != i) return std::nullopt;
        bool bare = false;
        auto replacement = rw.rewrite_assert(i, end, bare);
        if (!replacement) return std::nullopt;
        if (bare) {
          auto outer = std::find_if(stack.begin(), stack.end(), [](const Block& b) { return b.kind == Block::Def; });
          if (outer != stack.end()) {
            // A file of a thousand tests has a thousand functions: found by name, not by a walk.
            auto [at_index, added] = bare_index.try_emplace(outer->name, result.bare_lines.size());
            if (added) result.bare_lines.emplace_back(outer->name, std::vector<std::int64_t>{});
            result.bare_lines[at_index->second].second.push_back(line_of(toks[i]));
          }
        }
        if (*replacement) {
          result.text.append(source.substr(copied, toks[i].start - copied));
          result.text += **replacement;
          copied = toks[end - 1].end;
          result.changed = true;
        }
      }
    }
    i = end + 1;
  }
  if (result.changed) result.text.append(source.substr(copied));
  for (auto& [name, found] : result.bare_lines) std::sort(found.begin(), found.end());
  return result;
}

}  // namespace quorvel::assert_rewriter
