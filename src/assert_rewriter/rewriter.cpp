#include "assert_rewriter/rewriter.h"

#include <algorithm>
#include <optional>

#include "bridge/assert_raise.h"

namespace quorvel::assert_rewriter {

using bridge::PyResult;
using bridge::capi::Kwargs;
using bridge::capi::PyRef;

namespace {

// `var` names a new variable, so it cannot be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TRY_ASSIGN(var, expr)                                      \
  auto var##_result = (expr);                                      \
  if (!var##_result) return fail(std::move(var##_result.error())); \
  auto var = std::move(*var##_result)
// NOLINTEND(bugprone-macro-parentheses)

#define TRY(expr)                                                  \
  do {                                                             \
    auto try_result_ = (expr);                                     \
    if (!try_result_) return fail(std::move(try_result_.error())); \
  } while (0)

// Where the nodes made for one assert sit: the assert's own span. The end is copied as
// well: left to fix_missing_locations, a module-level node would inherit the end of line 1
// and compile() would refuse the tree. With the whole span on every made node, the tree
// needs no location pass, which over a whole module costs more than parsing it.
struct Pos {
  std::int64_t lineno = 0;
  std::int64_t col_offset = 0;
  std::optional<std::int64_t> end_lineno;
  std::optional<std::int64_t> end_col_offset;
};

// The node classes of the `ast` module, each fetched once per module rewritten: a module
// holds many asserts and every assert makes about twenty nodes.
class NodeClasses {
 public:
  explicit NodeClasses(PyRef ast) : ast_(std::move(ast)) {}

  PyResult<PyRef> get(const char* cls) {
    if (const PyRef* found = find(fetched_, cls)) return *found;
    TRY_ASSIGN(type, bridge::capi::get_attr(ast_, cls));
    fetched_.emplace_back(cls, type);
    return type;
  }

  // One instance of a class without fields (Load, IsNot, Lt), shared by every node that
  // needs it, as the parser shares its own.
  PyResult<PyRef> shared(const char* cls) {
    if (const PyRef* found = find(shared_, cls)) return *found;
    TRY_ASSIGN(type, get(cls));
    TRY_ASSIGN(made, bridge::capi::call_no_args(type));
    shared_.emplace_back(cls, made);
    return made;
  }

  // The attribute name as an interned str, made once per module like the classes.
  PyResult<PyRef> key(const char* attr) {
    if (const PyRef* found = find(keys_, attr)) return *found;
    TRY_ASSIGN(text, bridge::capi::interned(attr));
    keys_.emplace_back(attr, text);
    return text;
  }

 private:
  using Entries = std::vector<std::pair<const char*, PyRef>>;

  // Callers pass literals, so the pointer almost always matches; the text is compared only
  // when none does (the same literal may sit at two addresses).
  static const PyRef* find(const Entries& entries, const char* wanted) {
    for (const auto& [name, value] : entries)
      if (name == wanted) return &value;
    for (const auto& [name, value] : entries)
      if (std::string_view(name) == wanted) return &value;
    return nullptr;
  }

  PyRef ast_;
  Entries fetched_;
  Entries keys_;
  Entries shared_;
};

// obj.<name>, the name interned once per module.
PyResult<PyRef> attr(NodeClasses& ast, const PyRef& obj, const char* name) {
  TRY_ASSIGN(key, ast.key(name));
  return bridge::capi::get_attr(obj, key);
}

PyResult<PyRef> list_attr(NodeClasses& ast, const PyRef& obj, const char* name) {
  TRY_ASSIGN(key, ast.key(name));
  return bridge::capi::get_list_attr(obj, key);
}

class Builder {
 public:
  Builder(NodeClasses& classes, Pos pos) : classes_(classes), pos_(pos) {}

  // ast.<cls>(**kwargs), with the assert's position. The class's constructor
  // sets each keyword as an attribute; writing them straight into the node's dict skips
  // building a keyword dict per node and the attribute protocol per field (node classes hold
  // no descriptors for their fields or positions).
  PyResult<PyRef> node(const char* cls, const Kwargs& kwargs) {
    TRY_ASSIGN(type, classes_.get(cls));
    TRY_ASSIGN(made, bridge::capi::call_no_args(type));
    TRY_ASSIGN(fields, bridge::capi::instance_dict(made));
    for (const auto& [name, value] : kwargs) TRY(set(fields, name, value));
    TRY(make_positions());
    for (const auto& [name, value] : positions_) TRY(set(fields, name, value));
    return made;
  }

  NodeClasses& classes() { return classes_; }

  PyResult<PyRef> make_constant(std::string_view text) {
    TRY_ASSIGN(value, bridge::capi::new_str(text));
    return node("Constant", {{"value", value}});
  }

  // `MARKER.check(*args)`: the check is reached through a constant, which `bind` replaces once
  // the module is compiled (see bridge/assert_raise.h), never through a name.
  PyResult<PyRef> make_call(const std::vector<PyRef>& args) {
    TRY_ASSIGN(marker, bridge::capi::new_str(bridge::kCheckMarker));
    TRY_ASSIGN(constant, node("Constant", {{"value", marker}}));
    TRY_ASSIGN(method, classes_.key(bridge::kCheckMethod));
    TRY_ASSIGN(load, classes_.shared("Load"));
    TRY_ASSIGN(func, node("Attribute", {{"value", constant}, {"attr", method}, {"ctx", load}}));
    TRY_ASSIGN(arg_list, bridge::capi::new_list(args));
    TRY_ASSIGN(keywords, bridge::capi::new_list({}));
    return node("Call", {{"func", func}, {"args", arg_list}, {"keywords", keywords}});
  }

  // `None is not MARKER.check(*args) < msg`, the one expression of a rewritten assert (see
  // bridge/assert_raise.h): the message is evaluated only once the check failed, and the
  // check's outcome waits for it on the value stack, bound to no name. An assert without a
  // message (`msg` None) ends in `<= None`: no message, not even an empty one.
  // With `dead`, the last operand is `(last if 1 else dead)`: see rewrite_compare.
  PyResult<PyRef> make_check(const std::vector<PyRef>& args, const PyRef& msg, const PyRef* dead = nullptr) {
    TRY_ASSIGN(call, make_call(args));
    TRY_ASSIGN(left, node("Constant", {{"value", bridge::capi::none()}}));
    TRY_ASSIGN(is_not, classes_.shared("IsNot"));
    const bool has_msg = !bridge::capi::is_none(msg);
    TRY_ASSIGN(lt, classes_.shared(has_msg ? "Lt" : "LtE"));
    TRY_ASSIGN(ops, bridge::capi::new_list({is_not, lt}));
    PyRef last = msg;
    if (!has_msg) {
      TRY_ASSIGN(none, node("Constant", {{"value", bridge::capi::none()}}));
      last = std::move(none);
    }
    if (dead) {
      TRY_ASSIGN(one, bridge::capi::new_int(1));
      TRY_ASSIGN(taken, node("Constant", {{"value", one}}));
      TRY_ASSIGN(branch, node("IfExp", {{"test", taken}, {"body", last}, {"orelse", *dead}}));
      last = std::move(branch);
    }
    TRY_ASSIGN(comparators, bridge::capi::new_list({call, last}));
    TRY_ASSIGN(compare, node("Compare", {{"left", left}, {"ops", ops}, {"comparators", comparators}}));
    return node("Expr", {{"value", compare}});
  }

 private:
  PyResult<Ok> set(const PyRef& fields, const char* name, const PyRef& value) {
    TRY_ASSIGN(key, classes_.key(name));
    return bridge::capi::dict_set(fields, key, value);
  }

  // The position keywords, made on first use and shared by every node of the assert.
  PyResult<Ok> make_positions() {
    if (!positions_.empty()) return Ok{};
    TRY_ASSIGN(lineno, bridge::capi::new_int(pos_.lineno));
    TRY_ASSIGN(col, bridge::capi::new_int(pos_.col_offset));
    positions_.emplace_back("lineno", std::move(lineno));
    positions_.emplace_back("col_offset", std::move(col));
    if (pos_.end_lineno && pos_.end_col_offset) {
      TRY_ASSIGN(end_lineno, bridge::capi::new_int(*pos_.end_lineno));
      TRY_ASSIGN(end_col, bridge::capi::new_int(*pos_.end_col_offset));
      positions_.emplace_back("end_lineno", std::move(end_lineno));
      positions_.emplace_back("end_col_offset", std::move(end_col));
    }
    return Ok{};
  }

  NodeClasses& classes_;
  Pos pos_;
  Kwargs positions_;
};

using Statements = std::vector<PyRef>;

// How an operand of `is` or `is not` stands to the compiler's warning of a comparison with a
// literal, which it gives when the operand folds to a constant other than None, True, False or
// Ellipsis: only constants and operators and tuples of them fold. Calls and subscripts are left
// out (as the text rewrite leaves them out): compiled twice, they could warn twice.
enum class Operand : std::uint8_t { Other, Literal, Singleton };

PyResult<Operand> identity_operand(NodeClasses& ast, const PyRef& node, int depth) {
  if (depth > 100) return Operand::Other;
  TRY_ASSIGN(kind, bridge::capi::class_name(node));
  if (kind == "Constant") {
    TRY_ASSIGN(value, attr(ast, node, "value"));
    TRY_ASSIGN(type, bridge::capi::class_name(value));
    return type == "NoneType" || type == "bool" || type == "ellipsis" ? Operand::Singleton : Operand::Literal;
  }
  std::vector<PyRef> parts;
  if (kind == "UnaryOp") {
    TRY_ASSIGN(operand, attr(ast, node, "operand"));
    parts.push_back(std::move(operand));
  } else if (kind == "BinOp") {
    TRY_ASSIGN(left, attr(ast, node, "left"));
    TRY_ASSIGN(right, attr(ast, node, "right"));
    parts.push_back(std::move(left));
    parts.push_back(std::move(right));
  } else if (kind == "Tuple") {
    TRY_ASSIGN(elements, list_attr(ast, node, "elts"));
    TRY_ASSIGN(count, bridge::capi::list_size(elements));
    for (std::size_t i = 0; i < count; ++i) {
      TRY_ASSIGN(element, bridge::capi::list_item(elements, i));
      parts.push_back(std::move(element));
    }
  } else {
    return Operand::Other;
  }
  for (const PyRef& part : parts) {
    TRY_ASSIGN(found, identity_operand(ast, part, depth + 1));
    if (found == Operand::Other) return Operand::Other;
  }
  return Operand::Literal;
}

// `L is R` (or `is not`) with each operand that may be a literal as it is and any other one
// None, at the comparison's own place, for a branch never taken; nothing when neither may be.
// The compiler warns of `is` with a literal only where it compiles that comparison.
PyResult<std::optional<PyRef>> identity_with_literal(Builder& b, const PyRef& test, const PyRef& left, const PyRef& op,
                                                     const PyRef& right) {
  TRY_ASSIGN(left_kind, identity_operand(b.classes(), left, 0));
  TRY_ASSIGN(right_kind, identity_operand(b.classes(), right, 0));
  if (left_kind != Operand::Literal && right_kind != Operand::Literal) return std::optional<PyRef>{};
  auto side = [&](Operand kind, const PyRef& operand) -> PyResult<PyRef> {
    if (kind == Operand::Literal) return operand;
    return b.node("Constant", {{"value", bridge::capi::none()}});
  };
  TRY_ASSIGN(dead_left, side(left_kind, left));
  TRY_ASSIGN(dead_right, side(right_kind, right));
  TRY_ASSIGN(ops, bridge::capi::new_list({op}));
  TRY_ASSIGN(comparators, bridge::capi::new_list({dead_right}));
  TRY_ASSIGN(compare, b.node("Compare", {{"left", dead_left}, {"ops", ops}, {"comparators", comparators}}));
  // The warning names the line the comparison starts on, as for the assert as written.
  TRY_ASSIGN(fields, bridge::capi::instance_dict(compare));
  for (const char* name : {"lineno", "col_offset", "end_lineno", "end_col_offset"}) {
    auto value = attr(b.classes(), test, name);
    if (!value) continue;
    TRY(bridge::capi::dict_set(fields, name, *value));
  }
  return std::optional<PyRef>{compare};
}

// The comparison form, or nothing for chains and operators without a text.
PyResult<std::optional<Statements>> rewrite_compare(Builder& b, const PyRef& test, const PyRef& msg) {
  TRY_ASSIGN(comparators, list_attr(b.classes(), test, "comparators"));
  TRY_ASSIGN(count, bridge::capi::list_size(comparators));
  if (count != 1) return std::optional<Statements>{};
  TRY_ASSIGN(ops, list_attr(b.classes(), test, "ops"));
  TRY_ASSIGN(op, bridge::capi::list_item(ops, 0));
  TRY_ASSIGN(op_class, bridge::capi::class_name(op));
  std::string_view text = op_str(op_class);
  if (text.empty()) return std::optional<Statements>{};
  TRY_ASSIGN(left, attr(b.classes(), test, "left"));
  TRY_ASSIGN(right, bridge::capi::list_item(comparators, 0));

  TRY_ASSIGN(arg_op, b.make_constant(text));
  if (text == "is" || text == "is not") {
    TRY_ASSIGN(dead, identity_with_literal(b, test, left, op, right));
    if (dead) {
      TRY_ASSIGN(check, b.make_check({left, right, arg_op}, msg, &*dead));
      return std::optional<Statements>{Statements{check}};
    }
  }
  TRY_ASSIGN(check, b.make_check({left, right, arg_op}, msg));
  return std::optional<Statements>{Statements{check}};
}

PyResult<Statements> rewrite_value(Builder& b, const PyRef& test, const PyRef& msg) {
  TRY_ASSIGN(check, b.make_check({test}, msg));
  return Statements{check};
}

PyResult<std::optional<std::int64_t>> optional_int_attr(NodeClasses& ast, const PyRef& node, const char* name) {
  auto value = attr(ast, node, name);
  if (!value || bridge::capi::is_none(*value)) return std::optional<std::int64_t>{};
  TRY_ASSIGN(number, bridge::capi::to_int64(*value));
  return std::optional<std::int64_t>{number};
}

// The replacement statements of one assert, or nothing when it stays as written.
PyResult<std::optional<Statements>> rewrite_assert(NodeClasses& ast, const PyRef& stmt, BareAssertCtx& ctx) {
  TRY_ASSIGN(msg_node, attr(ast, stmt, "msg"));
  if (bridge::capi::is_none(msg_node)) {
    TRY_ASSIGN(line_obj, attr(ast, stmt, "lineno"));
    TRY_ASSIGN(line, bridge::capi::to_int64(line_obj));
    if (!ctx.function_stack.empty()) ctx.bare_lines[ctx.function_stack.front()].push_back(line);
  }
  TRY_ASSIGN(test, attr(ast, stmt, "test"));
  TRY_ASSIGN(lineno_obj, attr(ast, stmt, "lineno"));
  TRY_ASSIGN(col_obj, attr(ast, stmt, "col_offset"));
  Pos pos;
  TRY_ASSIGN(lineno, bridge::capi::to_int64(lineno_obj));
  TRY_ASSIGN(col, bridge::capi::to_int64(col_obj));
  pos.lineno = lineno;
  pos.col_offset = col;
  TRY_ASSIGN(end_lineno, optional_int_attr(ast, stmt, "end_lineno"));
  TRY_ASSIGN(end_col, optional_int_attr(ast, stmt, "end_col_offset"));
  pos.end_lineno = end_lineno;
  pos.end_col_offset = end_col;
  if (!end_lineno || !end_col) ctx.unpositioned = true;
  TRY_ASSIGN(test_class, bridge::capi::class_name(test));
  if (test_class == "BoolOp") return std::optional<Statements>{};
  if (test_class == "Tuple") {
    // Always true unless empty: as written, the compiler warns of it as it does for plain Python.
    TRY_ASSIGN(elements, list_attr(ast, test, "elts"));
    TRY_ASSIGN(count, bridge::capi::list_size(elements));
    if (count > 0) return std::optional<Statements>{};
  }

  Builder b(ast, pos);
  std::optional<Statements> made;
  if (test_class == "Compare") {
    TRY_ASSIGN(compared, rewrite_compare(b, test, msg_node));
    made = std::move(compared);
  } else {
    TRY_ASSIGN(value_form, rewrite_value(b, test, msg_node));
    made = std::move(value_form);
  }
  return made;
}

PyResult<Ok> rewrite_body(NodeClasses& ast, const PyRef& body, BareAssertCtx& ctx);

PyResult<Ok> walk_attr(NodeClasses& ast, const PyRef& node, const char* name, BareAssertCtx& ctx) {
  TRY_ASSIGN(list, list_attr(ast, node, name));
  return rewrite_body(ast, list, ctx);
}

// Walks the `body` of each element of a list attribute (exception handlers, match cases).
PyResult<Ok> walk_each_body(NodeClasses& ast, const PyRef& node, const char* name, BareAssertCtx& ctx) {
  TRY_ASSIGN(list, list_attr(ast, node, name));
  for (std::size_t i = 0;; ++i) {
    TRY_ASSIGN(size, bridge::capi::list_size(list));
    if (i >= size) break;
    TRY_ASSIGN(element, bridge::capi::list_item(list, i));
    TRY(walk_attr(ast, element, "body", ctx));
  }
  return Ok{};
}

PyResult<Ok> rewrite_body(NodeClasses& ast, const PyRef& body, BareAssertCtx& ctx) {
  std::size_t i = 0;
  for (;;) {
    // Replacements change the length, so it is read again before every step.
    TRY_ASSIGN(size, bridge::capi::list_size(body));
    if (i >= size) break;
    TRY_ASSIGN(stmt, bridge::capi::list_item(body, i));
    TRY_ASSIGN(kind, bridge::capi::class_name(stmt));
    if (kind == "Assert") {
      TRY_ASSIGN(replacement, rewrite_assert(ast, stmt, ctx));
      if (!replacement) {
        ++i;
        continue;
      }
      TRY(bridge::capi::list_replace_item(body, i, *replacement));
      i += replacement->size();
      continue;
    }
    if (kind == "FunctionDef" || kind == "AsyncFunctionDef") {
      TRY_ASSIGN(name_obj, attr(ast, stmt, "name"));
      TRY_ASSIGN(name, bridge::capi::to_string(name_obj));
      ctx.function_stack.push_back(std::move(name));
      auto walked = walk_attr(ast, stmt, "body", ctx);
      ctx.function_stack.pop_back();
      TRY(walked);
    } else if (kind == "ClassDef") {
      TRY(walk_attr(ast, stmt, "body", ctx));
    } else if (kind == "With" || kind == "AsyncWith") {
      TRY(walk_attr(ast, stmt, "body", ctx));
    } else if (kind == "If" || kind == "For" || kind == "AsyncFor" || kind == "While") {
      TRY(walk_attr(ast, stmt, "body", ctx));
      TRY(walk_attr(ast, stmt, "orelse", ctx));
    } else if (kind == "Try" || kind == "TryStar") {
      TRY(walk_attr(ast, stmt, "body", ctx));
      TRY(walk_attr(ast, stmt, "orelse", ctx));
      TRY(walk_each_body(ast, stmt, "handlers", ctx));
      TRY(walk_attr(ast, stmt, "finalbody", ctx));
    } else if (kind == "Match") {
      TRY(walk_each_body(ast, stmt, "cases", ctx));
    }
    ++i;
  }
  return Ok{};
}

}  // namespace

std::string_view op_str(std::string_view cls) {
  static constexpr std::pair<std::string_view, std::string_view> kOps[] = {
      {"Eq", "=="},  {"NotEq", "!="}, {"Lt", "<"},         {"LtE", "<="}, {"Gt", ">"},
      {"GtE", ">="}, {"Is", "is"},    {"IsNot", "is not"}, {"In", "in"},  {"NotIn", "not in"},
  };
  for (auto [name, text] : kOps)
    if (name == cls) return text;
  return {};
}

PyResult<PyRef> BareAssertCtx::into_py_dict() {
  TRY_ASSIGN(dict, bridge::capi::new_dict());
  for (auto& [name, lines] : bare_lines) {
    std::sort(lines.begin(), lines.end());
    std::vector<PyRef> items;
    items.reserve(lines.size());
    for (auto line : lines) {
      TRY_ASSIGN(number, bridge::capi::new_int(line));
      items.push_back(std::move(number));
    }
    TRY_ASSIGN(list, bridge::capi::new_list(items));
    TRY(bridge::capi::dict_set(dict, name, list));
  }
  return dict;
}

PyResult<Rewritten> rewrite_asserts(std::string_view source, std::string_view filename) {
  TRY_ASSIGN(ast, bridge::capi::import_module("ast"));
  TRY_ASSIGN(parse, bridge::capi::get_attr(ast, "parse"));
  TRY_ASSIGN(source_obj, bridge::capi::new_str(source));
  TRY_ASSIGN(filename_obj, bridge::capi::new_str(filename));
  TRY_ASSIGN(tree, bridge::capi::call_kwargs(parse, {{"source", source_obj}, {"filename", filename_obj}}));
  BareAssertCtx ctx;
  NodeClasses classes(ast);
  TRY(walk_attr(classes, tree, "body", ctx));
  // The parser gives every assert its end, so this pass only runs for a host that did not.
  if (ctx.unpositioned) TRY(bridge::capi::call_method(ast, "fix_missing_locations", {tree}));
  TRY_ASSIGN(lines, ctx.into_py_dict());
  return Rewritten{std::move(tree), std::move(lines)};
}

}  // namespace quorvel::assert_rewriter
