#include "query/eval.h"

#include <array>

#include <re2/re2.h>
#include <utf8proc.h>

namespace quorvel::query {
namespace {

constexpr std::array<std::string_view, 5> kTestPredicates{"name", "source", "mark", "async", "uses"};
constexpr std::array<std::string_view, 6> kFixturePredicates{"name",    "source", "shared",
                                                             "autouse", "async",  "uses"};
constexpr std::array<std::string_view, 2> kMarkPredicates{"name", "used_in"};
constexpr std::array<std::string_view, 2> kPluginPredicates{"name", "protocol"};

/// The Unicode White_Space property.
bool is_white_space(utf8proc_int32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

/// The length of the white-space character at the start of `text`, or 0.
std::size_t leading_space(std::string_view text) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                            static_cast<utf8proc_ssize_t>(text.size()), &cp);
  return n > 0 && is_white_space(cp) ? static_cast<std::size_t>(n) : 0;
}

/// The length of the white-space character at the end of `text`, or 0.
std::size_t trailing_space(std::string_view text) {
  std::size_t start = text.size();
  // Step back over at most three continuation bytes to the last character's first byte.
  for (int k = 0; k < 4 && start > 0; ++k) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  std::string_view last = text.substr(start);
  std::size_t n = leading_space(last);
  return n == last.size() ? n : 0;
}

std::string_view trim(std::string_view text) {
  while (std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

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
    if (piece_matches(pred.matcher, trim(rest.substr(0, comma)))) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

const Expr::Predicate* first_invalid(const Expr& expr, std::span<const std::string_view> allowed) {
  if (auto* p = std::get_if<Expr::Predicate>(&expr.v)) {
    for (std::string_view name : allowed)
      if (name == p->name) return nullptr;
    return p;
  }
  if (auto* e = std::get_if<Expr::And>(&expr.v)) {
    if (auto* bad = first_invalid(*e->lhs, allowed)) return bad;
    return first_invalid(*e->rhs, allowed);
  }
  if (auto* e = std::get_if<Expr::Or>(&expr.v)) {
    if (auto* bad = first_invalid(*e->lhs, allowed)) return bad;
    return first_invalid(*e->rhs, allowed);
  }
  return first_invalid(*std::get<Expr::Not>(expr.v).inner, allowed);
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
  if (auto* e = std::get_if<Expr::And>(&expr.v)) return eval(*e->lhs, lookup) && eval(*e->rhs, lookup);
  if (auto* e = std::get_if<Expr::Or>(&expr.v)) return eval(*e->lhs, lookup) || eval(*e->rhs, lookup);
  return !eval(*std::get<Expr::Not>(expr.v).inner, lookup);
}

bool eval(const Expr& expr, const QueryEntry& entry) {
  auto lookup = [&entry](std::string_view name) -> std::optional<std::string_view> {
    if (const std::string* text = entry.get(name)) return std::string_view(*text);
    return std::nullopt;
  };
  return eval(expr, FieldLookup(lookup));
}

}  // namespace quorvel::query
