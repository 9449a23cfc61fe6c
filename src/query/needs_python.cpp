#include "query/needs_python.h"

#include "log/log.h"
#include "query/compile.h"

namespace quorvel::query {

bool expr_needs_python(const Expr& expr) {
  if (auto* p = std::get_if<Expr::Predicate>(&expr.v))
    return p->name == "uses" || p->name == "shared" || p->name == "autouse" || p->name == "protocol";
  if (auto* e = std::get_if<Expr::And>(&expr.v)) return expr_needs_python(*e->lhs) || expr_needs_python(*e->rhs);
  if (auto* e = std::get_if<Expr::Or>(&expr.v)) return expr_needs_python(*e->lhs) || expr_needs_python(*e->rhs);
  return expr_needs_python(*std::get<Expr::Not>(expr.v).inner);
}

bool needs_python(ResourceKind kind, std::optional<std::string_view> expression) {
  if (kind == ResourceKind::Fixtures || kind == ResourceKind::Plugins) return true;
  if (!expression) return false;
  auto tokens = lex(*expression);
  auto parsed = tokens ? parse(*tokens) : Result<Expr, DslError>(fail(tokens.error()));
  if (!parsed) {
    // Starting Python for nothing costs time; missing it would answer the query wrongly.
    QLOG(Warn, "_quorvel::query", "DSL parse failed, assuming Python needed",
         {log::field("expr", *expression), log::field("error", parsed.error().message())});
    return true;
  }
  return expr_needs_python(*parsed);
}

}  // namespace quorvel::query
