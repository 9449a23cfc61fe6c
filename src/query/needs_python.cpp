#include "query/needs_python.h"

#include "config/query_predicates.h"
#include "log/log.h"
#include "query/compile.h"

namespace quorvel::query {

bool expr_needs_python(const Expr& expr) {
  // A long operator chain is deep on its left side only: follow that side in a loop.
  for (const Expr* e = &expr;;) {
    if (auto* a = std::get_if<Expr::And>(&e->v)) {
      if (expr_needs_python(*a->rhs)) return true;
      e = a->lhs.get();
    } else if (auto* o = std::get_if<Expr::Or>(&e->v)) {
      if (expr_needs_python(*o->rhs)) return true;
      e = o->lhs.get();
    } else if (auto* p = std::get_if<Expr::Predicate>(&e->v)) {
      const config::QueryPredicate* known = config::find_query_predicate(p->name);
      return known && known->needs_python;
    } else {
      return expr_needs_python(*std::get<Expr::Not>(e->v).inner);
    }
  }
}

bool needs_python(ResourceKind kind, std::optional<std::string_view> expression) {
  if (kind == ResourceKind::Fixtures || kind == ResourceKind::Plugins) return true;
  if (!expression) return false;
  // Unchecked against the resource: the command checks that itself and reports it.
  auto parsed = compile(*expression, std::nullopt);
  if (!parsed) {
    // Starting Python for nothing costs time; missing it would answer the query wrongly. The
    // command reports the bad expression itself, so this is only a trace of the decision.
    QLOG(Debug, "_quorvel::query", "DSL parse failed, assuming Python needed",
         {log::field("expr", *expression), log::field("error", parsed.error().message())});
    return true;
  }
  return expr_needs_python(*parsed);
}

}  // namespace quorvel::query
