#pragma once
// The selection expression (-E) applied to the collected tests.

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "query/ast.h"
#include "query/entry.h"
#include "reporter/reporter.h"
#include "types/exit.h"
#include "types/item.h"

namespace quorvel::pipeline::transitions {

/// Builds the reporter that shows an early error; called only when one happens.
using MakeErrorReporter = std::function<reporter::ReporterPtr()>;

/// The error rendered against the expression text, without colour.
std::string format_dsl_error(std::string_view expression, const query::DslError& error);

/// Reports the rendered error as the run's one collection error; the reporter's code, 255 read as 0.
types::ExitCode dsl_error_exit(std::string_view expression, const query::DslError& error,
                               const MakeErrorReporter& make_reporter);

/// The items the expression selects, in order; an expression that does not lex, parse or
/// validate for tests ends the run through `dsl_error_exit`.
std::variant<std::vector<types::TestItemPtr>, types::ExitCode> apply_query_dsl_filter(
    std::vector<types::TestItemPtr> items, std::string_view expression, const MakeErrorReporter& make_reporter);

}  // namespace quorvel::pipeline::transitions
