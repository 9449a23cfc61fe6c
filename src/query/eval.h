#pragma once
// Checking an expression's predicates against a resource, and evaluating it on one entry.

#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "query/ast.h"
#include "query/entry.h"
#include "query/resource.h"
#include "util/result.h"

namespace quorvel::query {

/// The predicate names a resource allows, in their documented order.
std::span<const std::string_view> valid_predicates(ResourceKind kind) noexcept;

/// Success, or `InvalidPredicate` for the first predicate (depth-first, left before right) that
/// the resource does not allow.
Result<Ok, DslError> validate_predicates(const Expr& expr, ResourceKind kind);

/// Reads one field's text by name, or none when the record has no such field. A non-owning
/// view of any callable, so a caller can evaluate over its own records without first copying
/// them into a `QueryEntry`.
class FieldLookup {
 public:
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FieldLookup> &&
                                                    std::is_invocable_r_v<std::optional<std::string_view>, const F&,
                                                                          std::string_view>>>
  FieldLookup(const F& fn)  // implicit on purpose, like a function reference
      : ctx_(&fn), call_([](const void* ctx, std::string_view name) -> std::optional<std::string_view> {
          return (*static_cast<const F*>(ctx))(name);
        }) {}
  std::optional<std::string_view> operator()(std::string_view name) const { return call_(ctx_, name); }

 private:
  const void* ctx_;
  std::optional<std::string_view> (*call_)(const void*, std::string_view);
};

/// Whether the entry satisfies the expression. Pure and thread-safe: one expression may be
/// evaluated on many entries from several threads at once.
bool eval(const Expr& expr, const QueryEntry& entry);
/// The same over fields read through `lookup`.
bool eval(const Expr& expr, FieldLookup lookup);
/// Three-valued: whether the entry satisfies the expression, or none when that depends on one
/// of `unknown_fields` (a fact the static reading does not prove). Kleene's rules: false & x
/// and true | x decide whatever x is.
std::optional<bool> eval_maybe(const Expr& expr, const QueryEntry& entry,
                               std::span<const std::string_view> unknown_fields);

}  // namespace quorvel::query
