#pragma once
// The recursive-descent parser shared by the statement, expression, pattern and literal files.

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python_ast/arena.h"
#include "python_ast/ast.h"
#include "python_ast/lexer.h"
#include "python_ast/parser.h"
#include "python_ast/token.h"

namespace quorvel::python_ast::detail {

/// Thrown inside the parser only; parse_module turns it into an error value.
struct ParseFail {
  uint32_t offset;
  const char* message;
};

/// Scratch vectors reused across a parse so that building lists allocates rarely.
template <typename T>
class Collect {
 public:
  explicit Collect(std::deque<std::vector<T>>& pool, size_t& depth) : pool_(pool), depth_(depth) {
    if (pool_.size() <= depth_) pool_.emplace_back();
    v_ = &pool_[depth_++];
    v_->clear();
  }
  ~Collect() { --depth_; }
  void push(T x) { v_->push_back(x); }
  void clear() { v_->clear(); }
  size_t size() const { return v_->size(); }
  bool empty() const { return v_->empty(); }
  T& back() { return v_->back(); }
  T& operator[](size_t i) { return (*v_)[i]; }
  Span<T> finish(Arena& a) const { return Span<T>{a.copy(v_->data(), v_->size()), static_cast<uint32_t>(v_->size())}; }

 private:
  std::deque<std::vector<T>>& pool_;
  size_t& depth_;
  std::vector<T>* v_;
};

/// The first error the host's compiler finds in a module its parser accepts (a duplicate
/// argument, `return` outside a function, `nonlocal` without a binding, ...), or nothing.
std::optional<SyntaxError> compiler_refusal(Span<Stmt*> body);

class Parser {
 public:
  Parser(std::string_view src, const std::vector<Token>& toks, Arena& arena, bool own_text)
      : src_(src), t_(toks), a_(arena), own_text_(own_text) {}

  Span<Stmt*> parse_file();
  /// The contents of one f-string replacement field, given as "(expr)".
  Expr* parse_fstring_expr();

  // ---- token access ----
  Tok k() const { return t_[p_].kind; }
  Tok k(size_t ahead) const {
    size_t i = p_ + ahead;
    return i < t_.size() ? t_[i].kind : Tok::EndMarker;
  }
  const Token& tok() const { return t_[p_]; }
  uint32_t off() const { return t_[p_].start; }
  std::string_view text(const Token& t) const { return src_.substr(t.start, t.end - t.start); }
  bool at(Tok kind) const { return k() == kind; }
  bool eat(Tok kind) {
    if (k() != kind) return false;
    ++p_;
    return true;
  }
  void expect(Tok kind) {
    if (k() != kind) fail();
    ++p_;
  }
  bool at_soft(std::string_view word) const { return k() == Tok::Name && text(tok()) == word; }
  [[noreturn]] void fail(const char* msg = "invalid syntax") const { throw ParseFail{off(), msg}; }
  [[noreturn]] void fail_at(uint32_t at, const char* msg) const { throw ParseFail{at, msg}; }

  /// An identifier token's name, normalised and owned as needed.
  std::string_view name_of(const Token& t);
  std::string_view expect_name();
  std::string_view own(std::string_view s) { return own_text_ ? a_.copy_text(s) : s; }

  // Nesting is measured in the host parser's units: its rule stack grows by about two per
  // unary operator, operator in a chain or trailer, and by about 25 per bracket level, and it
  // reports a file as too complex beyond a fixed depth. Counting the same way keeps the
  // verdicts equal and bounds our own recursion.
  struct DepthGuard {
    Parser& p;
    int weight;
    DepthGuard(Parser& parser, int w) : p(parser), weight(w) { p.deepen(w); }
    ~DepthGuard() { p.depth_ -= weight; }
  };
  void deepen(int w) {
    depth_ += w;
    if (depth_ > kMaxDepth) fail("too complex");
  }
  static constexpr int kUnaryWeight = 2;
  static constexpr int kBracketWeight = 25;
  static constexpr int kBlockWeight = 2;
  static constexpr int kDefaultWeight = 6;

  // ---- statements (parse_stmt.cpp) ----
  void statement(Collect<Stmt*>& out);
  Span<Stmt*> block();
  void simple_stmts(Collect<Stmt*>& out);
  Stmt* simple_stmt();
  Stmt* compound_stmt();
  Stmt* expr_or_assign();
  Stmt* function_def(Span<Expr*> decorators, bool is_async, uint32_t start);
  Stmt* class_def(Span<Expr*> decorators);
  Stmt* if_stmt();
  Stmt* for_stmt(bool is_async, uint32_t start);
  Stmt* while_stmt();
  Stmt* with_stmt(bool is_async, uint32_t start);
  Stmt* try_stmt();
  Stmt* import_stmt();
  Stmt* from_stmt();
  Stmt* match_stmt();
  Arguments* parameters(bool is_lambda);
  std::string_view dotted_name();

  // ---- expressions (parse_expr.cpp) ----
  Expr* star_expressions();
  Expr* star_expression();
  Expr* star_named_expression();
  Expr* named_expression();
  Expr* expression();
  Expr* disjunction();
  Expr* conjunction();
  Expr* inversion();
  Expr* comparison();
  Expr* binary(int min_prec);
  Expr* factor();
  Expr* power();
  Expr* primary(bool allow_await);
  Expr* atom();
  Expr* paren_atom();
  Expr* list_atom();
  Expr* brace_atom();
  Expr* lambdef();
  Expr* yield_expr();
  Expr* slices();
  Expr* slice_item();
  Expr* call(Expr* func, uint32_t start);
  void arguments(Collect<Expr*>& args, Collect<Keyword*>& kws, bool allow_genexp, Expr** genexp);
  Span<Comprehension*> comprehension_clauses();
  Expr* star_targets();
  Expr* star_target();
  bool can_start_expr(Tok kind) const;
  void set_context(Expr* e, ExprContext ctx, bool allow_starred);

  // ---- literals (literals.cpp) ----
  Expr* strings();
  Expr* number(const Token& t);

  // ---- patterns (parse_pattern.cpp) ----
  Pattern* patterns();
  Pattern* pattern();
  Pattern* or_pattern();
  Pattern* closed_pattern();
  Pattern* star_or_pattern();
  Expr* literal_pattern_expr(bool& is_singleton, ConstantKind& singleton);
  Expr* name_or_attr();
  Expr* signed_number();

  template <typename T>
  T* make(NodeKind kind, uint32_t offset) {
    T* n = a_.make<T>();
    n->kind = kind;
    n->offset = offset + shift_;
    return n;
  }
  template <typename T>
  Collect<T> collect();

  static constexpr int kMaxDepth = 5972;

  std::string_view src_;
  const std::vector<Token>& t_;
  Arena& a_;
  bool own_text_;
  size_t p_ = 0;
  int depth_ = 0;
  uint32_t shift_ = 0;
  uint32_t lpar_ = 0;  // the opening parenthesis of the call whose arguments are being read  // added to every offset:
                       // where an f-string field's text starts in the file
  size_t expr_depth_ = 0, stmt_depth_ = 0, kw_depth_ = 0, cmp_depth_ = 0, comp_depth_ = 0, str_depth_ = 0,
         pat_depth_ = 0, arg_depth_ = 0, item_depth_ = 0, alias_depth_ = 0, sv_depth_ = 0, case_depth_ = 0,
         handler_depth_ = 0;
  std::deque<std::vector<Expr*>> expr_pool_;
  std::deque<std::vector<Stmt*>> stmt_pool_;
  std::deque<std::vector<Keyword*>> kw_pool_;
  std::deque<std::vector<CmpOp>> cmp_pool_;
  std::deque<std::vector<Comprehension*>> comp_pool_;
  std::deque<std::vector<Pattern*>> pat_pool_;
  std::deque<std::vector<Arg*>> arg_pool_;
  std::deque<std::vector<WithItem>> item_pool_;
  std::deque<std::vector<Alias>> alias_pool_;
  std::deque<std::vector<std::string_view>> sv_pool_;
  std::deque<std::vector<MatchCase>> case_pool_;
  std::deque<std::vector<ExceptHandler*>> handler_pool_;
};

template <>
inline Collect<Expr*> Parser::collect<Expr*>() {
  return Collect<Expr*>(expr_pool_, expr_depth_);
}
template <>
inline Collect<Stmt*> Parser::collect<Stmt*>() {
  return Collect<Stmt*>(stmt_pool_, stmt_depth_);
}
template <>
inline Collect<Keyword*> Parser::collect<Keyword*>() {
  return Collect<Keyword*>(kw_pool_, kw_depth_);
}
template <>
inline Collect<CmpOp> Parser::collect<CmpOp>() {
  return Collect<CmpOp>(cmp_pool_, cmp_depth_);
}
template <>
inline Collect<Comprehension*> Parser::collect<Comprehension*>() {
  return Collect<Comprehension*>(comp_pool_, comp_depth_);
}
template <>
inline Collect<Pattern*> Parser::collect<Pattern*>() {
  return Collect<Pattern*>(pat_pool_, pat_depth_);
}
template <>
inline Collect<Arg*> Parser::collect<Arg*>() {
  return Collect<Arg*>(arg_pool_, arg_depth_);
}
template <>
inline Collect<WithItem> Parser::collect<WithItem>() {
  return Collect<WithItem>(item_pool_, item_depth_);
}
template <>
inline Collect<Alias> Parser::collect<Alias>() {
  return Collect<Alias>(alias_pool_, alias_depth_);
}
template <>
inline Collect<std::string_view> Parser::collect<std::string_view>() {
  return Collect<std::string_view>(sv_pool_, sv_depth_);
}
template <>
inline Collect<MatchCase> Parser::collect<MatchCase>() {
  return Collect<MatchCase>(case_pool_, case_depth_);
}
template <>
inline Collect<ExceptHandler*> Parser::collect<ExceptHandler*>() {
  return Collect<ExceptHandler*>(handler_pool_, handler_depth_);
}

/// Decodes string-literal tokens; in literals.cpp.
bool decode_escapes(std::string_view body, bool bytes, std::string& out);

}  // namespace quorvel::python_ast::detail
