#include "query/eval.h"

#include <algorithm>
#include <array>
#include <vector>

#include <re2/re2.h>

#include "config/query_predicates.h"
#include "util/text.h"

namespace quorvel::query {
namespace {

static_assert(config::kOnTests == 1u << static_cast<unsigned>(ResourceKind::Tests) &&
                  config::kOnFixtures == 1u << static_cast<unsigned>(ResourceKind::Fixtures) &&
                  config::kOnMarks == 1u << static_cast<unsigned>(ResourceKind::Marks) &&
                  config::kOnPlugins == 1u << static_cast<unsigned>(ResourceKind::Plugins),
              "the predicate table's resource bits follow ResourceKind");

/// The names of the table's predicates that the resource with bit `on` takes, in table order.
template <unsigned On>
constexpr auto names_on() {
  constexpr std::size_t count = [] {
    std::size_t n = 0;
    for (const auto& p : config::kQueryPredicates) n += (p.resources & On) ? 1 : 0;
    return n;
  }();
  std::array<std::string_view, count> names{};
  std::size_t i = 0;
  for (const auto& p : config::kQueryPredicates)
    if (p.resources & On) names[i++] = p.name;
  return names;
}

constexpr auto kTestPredicates = names_on<config::kOnTests>();
constexpr auto kFixturePredicates = names_on<config::kOnFixtures>();
constexpr auto kMarkPredicates = names_on<config::kOnMarks>();
constexpr auto kPluginPredicates = names_on<config::kOnPlugins>();

bool piece_matches(const Matcher& matcher, std::string_view piece) {
  if (auto* m = std::get_if<Matcher::Contains>(&matcher.v)) return piece.find(m->text) != std::string_view::npos;
  if (auto* m = std::get_if<Matcher::Exact>(&matcher.v)) return piece == m->text;
  if (auto* m = std::get_if<Matcher::Regex>(&matcher.v))
    return RE2::PartialMatch(re2::StringPiece(piece.data(), piece.size()), *m->re);
  return false;
}

bool predicate_holds(const Expr::Predicate& pred, std::optional<std::string_view> field) {
  if (!field) return false;
  if (std::holds_alternative<Matcher::Any>(pred.matcher.v)) return !field->empty() && *field != "false";
  // Each comma-separated value is tested alone, so "slow, db" matches an exact "db".
  std::string_view rest = *field;
  while (true) {
    const std::size_t comma = rest.find(',');
    if (piece_matches(pred.matcher, util::trim_unicode(rest.substr(0, comma)))) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

/// The right-hand operand of an operator node, or none for a predicate or a negation.
const Expr* chain_rhs(const Expr& expr) {
  if (auto* e = std::get_if<Expr::And>(&expr.v)) return e->rhs.get();
  if (auto* e = std::get_if<Expr::Or>(&expr.v)) return e->rhs.get();
  return nullptr;
}

const Expr& chain_lhs(const Expr& expr) {
  if (auto* e = std::get_if<Expr::And>(&expr.v)) return *e->lhs;
  return *std::get<Expr::Or>(expr.v).lhs;
}

const Expr::Predicate* first_invalid(const Expr& expr, std::span<const std::string_view> allowed) {
  // An operator chain is a tree as deep as the chain is long, grown on its left side: walk down
  // that side in a loop, then look at the operands from the leftmost one on.
  std::vector<const Expr*> operands;
  const Expr* leftmost = &expr;
  for (; const Expr* rhs = chain_rhs(*leftmost); leftmost = &chain_lhs(*leftmost)) operands.push_back(rhs);
  operands.push_back(leftmost);
  for (auto it = operands.rbegin(); it != operands.rend(); ++it) {
    const Expr& operand = **it;
    const Expr::Predicate* bad = nullptr;
    if (auto* p = std::get_if<Expr::Predicate>(&operand.v)) {
      if (std::find(allowed.begin(), allowed.end(), p->name) == allowed.end()) bad = p;
    } else if (auto* n = std::get_if<Expr::Not>(&operand.v)) {
      bad = first_invalid(*n->inner, allowed);
    } else {
      bad = first_invalid(operand, allowed);  // a chain in parentheses
    }
    if (bad) return bad;
  }
  return nullptr;
}

}  // namespace

std::span<const std::string_view> valid_predicates(ResourceKind kind) noexcept {
  switch (kind) {
    case ResourceKind::Tests: return kTestPredicates;
    case ResourceKind::Fixtures: return kFixturePredicates;
    case ResourceKind::Marks: return kMarkPredicates;
    case ResourceKind::Plugins: return kPluginPredicates;
  }
  return {};
}

Result<Ok, DslError> validate_predicates(const Expr& expr, ResourceKind kind) {
  if (const Expr::Predicate* bad = first_invalid(expr, valid_predicates(kind)))
    return fail(DslError{DslError::InvalidPredicate{bad->name, std::string(resource_name(kind))}});
  return Ok{};
}

bool eval(const Expr& expr, FieldLookup lookup) {
  if (auto* p = std::get_if<Expr::Predicate>(&expr.v)) return predicate_holds(*p, lookup(p->name));
  if (auto* n = std::get_if<Expr::Not>(&expr.v)) return !eval(*n->inner, lookup);
  // An operator chain: gather its nodes down the left side, then go from the leftmost operand
  // up, each operator looking at its right operand only when the value so far does not decide
  // it. A loop rather than recursion, so that a chain of any length is safe.
  std::size_t length = 0;
  const Expr* leftmost = &expr;
  for (; chain_rhs(*leftmost); leftmost = &chain_lhs(*leftmost)) ++length;
  std::array<const Expr*, 32> few;
  std::vector<const Expr*> many;
  if (length > few.size()) many.resize(length);
  const Expr** nodes = length > few.size() ? many.data() : few.data();
  std::size_t i = length;
  for (const Expr* e = &expr; i > 0; e = &chain_lhs(*e)) nodes[--i] = e;  // nodes[0]: the lowest

  bool value = eval(*leftmost, lookup);
  for (i = 0; i < length; ++i) {
    const bool is_and = std::holds_alternative<Expr::And>(nodes[i]->v);
    if (value != is_and) continue;  // false & x, true | x
    value = eval(*chain_rhs(*nodes[i]), lookup);
  }
  return value;
}

std::optional<bool> eval_maybe(const Expr& expr, const QueryEntry& entry,
                               std::span<const std::string_view> unknown_fields) {
  if (auto* p = std::get_if<Expr::Predicate>(&expr.v)) {
    if (std::find(unknown_fields.begin(), unknown_fields.end(), p->name) != unknown_fields.end()) return std::nullopt;
    const std::string* text = entry.get(p->name);
    return predicate_holds(*p, text ? std::optional<std::string_view>(*text) : std::nullopt);
  }
  if (auto* n = std::get_if<Expr::Not>(&expr.v)) {
    std::optional<bool> inner = eval_maybe(*n->inner, entry, unknown_fields);
    return inner ? std::optional<bool>(!*inner) : std::nullopt;
  }
  // As `eval`, a chain from its leftmost operand up in a loop; an unknown operand decides
  // nothing, a known one decides as in two values (false & x, true | x).
  std::vector<const Expr*> nodes;
  const Expr* leftmost = &expr;
  for (; chain_rhs(*leftmost); leftmost = &chain_lhs(*leftmost)) nodes.push_back(leftmost);
  std::optional<bool> value = eval_maybe(*leftmost, entry, unknown_fields);
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    const bool is_and = std::holds_alternative<Expr::And>((*it)->v);
    if (value && *value != is_and) continue;
    std::optional<bool> rhs = eval_maybe(*chain_rhs(**it), entry, unknown_fields);
    if (!value) {
      if (rhs && *rhs != is_and) value = rhs;  // unknown & false, unknown | true
    } else {
      value = rhs;
    }
  }
  return value;
}

bool eval(const Expr& expr, const QueryEntry& entry) {
  auto lookup = [&entry](std::string_view name) -> std::optional<std::string_view> {
    if (const std::string* text = entry.get(name)) return std::string_view(*text);
    return std::nullopt;
  };
  return eval(expr, FieldLookup(lookup));
}

}  // namespace quorvel::query
