#include "lib/entry.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "assert_rewriter/rewriter.h"
#include "log/log.h"
#include "reporter/log_writer.h"
#include "pipeline/run.h"
#include "types/item.h"

namespace quorvel::lib {

std::optional<types::ExitCode> run_command(std::vector<std::string> args) {
  auto result = pipeline::run(std::move(args));
  if (!result) return std::nullopt;
  return types::final_exit_code(*result);
}

RewriteResult rewrite_asserts(const std::string& source, const std::string& filename) {
  auto result = assert_rewriter::rewrite_asserts(source, filename);
  if (!result) {
    std::move(result.error()).restore();
    return {};
  }
  return RewriteResult{result->tree.release(), result->bare_lines.release()};
}

std::vector<std::string_view> builtin_marker_names() {
  std::vector<std::string_view> names;
  for (auto& [name, bit] : types::kBuiltinMarkers) names.push_back(name);
  return names;
}

void trace(std::string_view level, std::string_view module, std::string_view message) {
  log::emit(log::record_level(level), "_quorvel", message, {log::Field{"python_module", std::string(module)}});
}

void install_logging() {
  // Log lines go through the progress-aware writer so that they print above a live bar.
  if (log::install_from_env()) reporter::log_writer::install();
}

}  // namespace quorvel::lib
