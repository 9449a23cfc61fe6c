#pragma once
// The syntax tree of a Python module. Node kinds and field names follow Python's own `ast`
// module; every node carries the byte offset of its first character in the source. Nodes live
// in an Arena owned by the tree, are trivially destructible and never change once built.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvel::python_ast {

/// A read-only run of arena-allocated elements.
template <typename T>
struct Span {
  T* data = nullptr;
  uint32_t size = 0;

  T* begin() const { return data; }
  T* end() const { return data + size; }
  T& operator[](size_t i) const { return data[i]; }
  bool empty() const { return size == 0; }
};

enum class NodeKind : uint8_t {
  // statements
  FunctionDef,
  AsyncFunctionDef,
  ClassDef,
  Return,
  Delete,
  Assign,
  AugAssign,
  AnnAssign,
  For,
  AsyncFor,
  While,
  If,
  With,
  AsyncWith,
  Match,
  Raise,
  Try,
  TryStar,
  Assert,
  Import,
  ImportFrom,
  Global,
  Nonlocal,
  Expr,
  Pass,
  Break,
  Continue,
  // expressions
  BoolOp,
  NamedExpr,
  BinOp,
  UnaryOp,
  Lambda,
  IfExp,
  Dict,
  Set,
  ListComp,
  SetComp,
  DictComp,
  GeneratorExp,
  Await,
  Yield,
  YieldFrom,
  Compare,
  Call,
  FormattedValue,
  JoinedStr,
  Constant,
  Attribute,
  Subscript,
  Starred,
  Name,
  List,
  Tuple,
  Slice,
  // patterns
  MatchValue,
  MatchSingleton,
  MatchSequence,
  MatchMapping,
  MatchClass,
  MatchStar,
  MatchAs,
  MatchOr,
};

/// The `ast` class name of a kind ("FunctionDef", "Call", ...).
std::string_view kind_name(NodeKind kind);

enum class ExprContext : uint8_t { Load, Store, Del };
enum class BoolOpKind : uint8_t { And, Or };
enum class Operator : uint8_t {
  Add,
  Sub,
  Mult,
  MatMult,
  Div,
  Mod,
  Pow,
  LShift,
  RShift,
  BitOr,
  BitXor,
  BitAnd,
  FloorDiv
};
enum class UnaryOpKind : uint8_t { Invert, Not, UAdd, USub };
enum class CmpOp : uint8_t { Eq, NotEq, Lt, LtE, Gt, GtE, Is, IsNot, In, NotIn };

std::string_view operator_name(Operator op);
std::string_view unary_name(UnaryOpKind op);
std::string_view cmpop_name(CmpOp op);

struct Node {
  NodeKind kind;
  uint32_t offset = 0;
};

struct Stmt : Node {};
struct Expr : Node {};
struct Pattern : Node {};

/// Checked downcast: null unless `node` is non-null and of kind K.
template <typename T>
const T* as(const Node* node, NodeKind k) {
  return node != nullptr && node->kind == k ? static_cast<const T*>(node) : nullptr;
}

// ---- helpers records ----

struct Arg {
  uint32_t offset = 0;
  std::string_view arg;
  Expr* annotation = nullptr;
};

struct Arguments {
  Span<Arg*> posonlyargs;
  Span<Arg*> args;
  Arg* vararg = nullptr;
  Span<Arg*> kwonlyargs;
  Span<Expr*> kw_defaults;  // entries are null where a keyword-only parameter has no default
  Arg* kwarg = nullptr;
  Span<Expr*> defaults;
};

struct Keyword {
  uint32_t offset = 0;
  bool has_arg = false;  // false for a `**mapping` argument
  std::string_view arg;
  Expr* value = nullptr;
};

struct Alias {
  uint32_t offset = 0;
  std::string_view name;  // dotted name, or "*"
  bool has_asname = false;
  std::string_view asname;
};

struct Comprehension {
  Expr* target = nullptr;
  Expr* iter = nullptr;
  Span<Expr*> ifs;
  bool is_async = false;
};

struct WithItem {
  Expr* context_expr = nullptr;
  Expr* optional_vars = nullptr;
};

struct ExceptHandler {
  uint32_t offset = 0;
  Expr* type = nullptr;
  bool has_name = false;
  std::string_view name;
  Span<Stmt*> body;
};

struct MatchCase {
  Pattern* pattern = nullptr;
  Expr* guard = nullptr;
  Span<Stmt*> body;
};

// ---- statements ----

struct FunctionDef : Stmt {  // also AsyncFunctionDef
  std::string_view name;
  Arguments* args = nullptr;
  Span<Stmt*> body;
  Span<Expr*> decorator_list;
  Expr* returns = nullptr;
};
struct ClassDef : Stmt {
  std::string_view name;
  Span<Expr*> bases;
  Span<Keyword*> keywords;
  Span<Stmt*> body;
  Span<Expr*> decorator_list;
};
struct Return : Stmt {
  Expr* value = nullptr;
};
struct Delete : Stmt {
  Span<Expr*> targets;
};
struct Assign : Stmt {
  Span<Expr*> targets;
  Expr* value = nullptr;
};
struct AugAssign : Stmt {
  Expr* target = nullptr;
  Operator op = Operator::Add;
  Expr* value = nullptr;
};
struct AnnAssign : Stmt {
  Expr* target = nullptr;
  Expr* annotation = nullptr;
  Expr* value = nullptr;
  bool simple = false;
};
struct For : Stmt {  // also AsyncFor
  Expr* target = nullptr;
  Expr* iter = nullptr;
  Span<Stmt*> body;
  Span<Stmt*> orelse;
};
struct While : Stmt {
  Expr* test = nullptr;
  Span<Stmt*> body;
  Span<Stmt*> orelse;
};
struct If : Stmt {
  Expr* test = nullptr;
  Span<Stmt*> body;
  Span<Stmt*> orelse;
};
struct With : Stmt {  // also AsyncWith
  Span<WithItem> items;
  Span<Stmt*> body;
};
struct Match : Stmt {
  Expr* subject = nullptr;
  Span<MatchCase> cases;
};
struct Raise : Stmt {
  Expr* exc = nullptr;
  Expr* cause = nullptr;
};
struct Try : Stmt {  // also TryStar
  Span<Stmt*> body;
  Span<ExceptHandler*> handlers;
  Span<Stmt*> orelse;
  Span<Stmt*> finalbody;
};
struct Assert : Stmt {
  Expr* test = nullptr;
  Expr* msg = nullptr;
};
struct Import : Stmt {
  Span<Alias> names;
};
struct ImportFrom : Stmt {
  bool has_module = false;
  std::string_view module;
  Span<Alias> names;
  uint32_t level = 0;
};
struct Global : Stmt {
  Span<std::string_view> names;
};  // also Nonlocal
struct ExprStmt : Stmt {
  Expr* value = nullptr;
};  // kind Expr
// Pass, Break and Continue are plain Stmt.

// ---- expressions ----

struct BoolOp : Expr {
  BoolOpKind op = BoolOpKind::And;
  Span<Expr*> values;
};
struct NamedExpr : Expr {
  Expr* target = nullptr;
  Expr* value = nullptr;
};
struct BinOp : Expr {
  Expr* left = nullptr;
  Operator op = Operator::Add;
  Expr* right = nullptr;
};
struct UnaryOp : Expr {
  UnaryOpKind op = UnaryOpKind::Not;
  Expr* operand = nullptr;
};
struct Lambda : Expr {
  Arguments* args = nullptr;
  Expr* body = nullptr;
};
struct IfExp : Expr {
  Expr* test = nullptr;
  Expr* body = nullptr;
  Expr* orelse = nullptr;
};
struct Dict : Expr {
  Span<Expr*> keys;  // null key for a `**mapping` entry
  Span<Expr*> values;
};
struct Comp : Expr {    // ListComp, SetComp, GeneratorExp; DictComp uses `key` too
  Expr* key = nullptr;  // DictComp only
  Expr* elt = nullptr;  // the element, or the value of a DictComp
  Span<Comprehension*> generators;
};
struct Await : Expr {
  Expr* value = nullptr;
};  // also Yield (value may be null), YieldFrom
struct Compare : Expr {
  Expr* left = nullptr;
  Span<CmpOp> ops;
  Span<Expr*> comparators;
};
struct Call : Expr {
  Expr* func = nullptr;
  Span<Expr*> args;
  Span<Keyword*> keywords;
};
struct FormattedValue : Expr {
  Expr* value = nullptr;
  int conversion = -1;  // -1, or 's', 'r', 'a'
  Expr* format_spec = nullptr;
};
struct JoinedStr : Expr {
  Span<Expr*> values;
};

enum class ConstantKind : uint8_t { None, True, False, Ellipsis, Int, Float, Complex, Str, Bytes };

struct Constant : Expr {
  ConstantKind value_kind = ConstantKind::None;
  bool int_overflow = false;  // an Int too large for `int_value`
  uint64_t int_value = 0;
  double float_value = 0.0;  // Float, and the imaginary part of Complex
  std::string_view text;     // Str and Bytes: the decoded value (UTF-8 for Str); Int: literal
};
struct Attribute : Expr {
  Expr* value = nullptr;
  std::string_view attr;
  ExprContext ctx = ExprContext::Load;
};
struct Subscript : Expr {
  Expr* value = nullptr;
  Expr* slice = nullptr;
  ExprContext ctx = ExprContext::Load;
};
struct Starred : Expr {
  Expr* value = nullptr;
  ExprContext ctx = ExprContext::Load;
};
struct Name : Expr {
  std::string_view id;
  ExprContext ctx = ExprContext::Load;
};
struct Sequence : Expr {  // List and Tuple
  Span<Expr*> elts;
  ExprContext ctx = ExprContext::Load;
};
struct Slice : Expr {
  Expr* lower = nullptr;
  Expr* upper = nullptr;
  Expr* step = nullptr;
};

// ---- patterns ----

struct MatchValue : Pattern {
  Expr* value = nullptr;
};
struct MatchSingleton : Pattern {
  ConstantKind value = ConstantKind::None;
};
struct MatchSequence : Pattern {
  Span<Pattern*> patterns;
};  // also MatchOr
struct MatchMapping : Pattern {
  Span<Expr*> keys;
  Span<Pattern*> patterns;
  bool has_rest = false;
  std::string_view rest;
};
struct MatchClass : Pattern {
  Expr* cls = nullptr;
  Span<Pattern*> patterns;
  Span<std::string_view> kwd_attrs;
  Span<Pattern*> kwd_patterns;
};
struct MatchStar : Pattern {
  bool has_name = false;
  std::string_view name;
};
struct MatchAs : Pattern {
  Pattern* pattern = nullptr;
  bool has_name = false;
  std::string_view name;
};

inline bool is_function_def(const Node* n) {
  return n != nullptr && (n->kind == NodeKind::FunctionDef || n->kind == NodeKind::AsyncFunctionDef);
}

}  // namespace quorvel::python_ast
