/*
 * Compiles the selection expression for tests and keeps the collected items it selects, in their
 * order; an expression that fails to compile ends the run instead, its rendered error passed to a
 * reporter built just for that.
 */
#include "pipeline/transitions/query_filter.h"

#include "diagnostic/render.h"
#include "query/compile.h"
#include "query/eval.h"
#include "query/test_entry.h"
#include "reporter/session.h"

namespace quorvel::pipeline::transitions {

std::string format_dsl_error(std::string_view expression, const query::DslError& error) {
  return diagnostic::render(error.to_diagnostic(), expression);
}

types::ExitCode dsl_error_exit(std::string_view expression, const query::DslError& error,
                               const MakeErrorReporter& make_reporter) {
  std::vector<types::CollectError> errors{
      types::CollectError{types::CollectError::Message{format_dsl_error(expression, error)}}};
  // The reporter is built only here, on the error road, so a valid expression never creates one.
  reporter::ReporterPtr reporter = make_reporter();
  reporter::ReporterSession session;
  return types::final_exit_code(reporter->finish(errors, false, session));
}

std::variant<std::vector<types::TestItemPtr>, types::ExitCode> apply_query_dsl_filter(
    std::vector<types::TestItemPtr> items, std::string_view expression, const MakeErrorReporter& make_reporter) {
  auto expr = query::compile(expression, query::ResourceKind::Tests);
  if (!expr) return dsl_error_exit(expression, expr.error(), make_reporter);

  std::vector<types::TestItemPtr> kept;
  // Each selected item is moved into the result; the input vector is owned by value and dropped on
  // return.
  for (auto& item : items)
    if (query::eval(*expr, query::collected_test_entry(*item))) kept.push_back(std::move(item));
  return kept;
}

}  // namespace quorvel::pipeline::transitions
