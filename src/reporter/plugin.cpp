#include "reporter/plugin.h"

#include <fmt/format.h>

#include "bridge/lock_at_exit.h"
#include "bridge/signals.h"
#include "log/log.h"

namespace quorvel::reporter {
namespace {

namespace capi = bridge::capi;

constexpr std::string_view kTarget = "_quorvel::reporter::plugin";

// Keyword arguments of one call; a value that could not be made is left out.
struct Kwargs {
  capi::Kwargs items;
  std::optional<bridge::PyError> error;

  void add(const char* name, bridge::PyResult<capi::PyRef> value) {
    if (value) {
      items.emplace_back(name, std::move(value).value());
    } else if (!error) {
      error = std::move(value).error();
    }
  }
};

// The thread that ends a run stuck past its time limit reports without Python when the stuck
// code keeps the interpreter lock: making a Python object or calling one then would crash the
// process, so the plugin sits that report out.
bool python_available(const char* method) {
  if (bridge::holds_interpreter_lock()) return true;
  QLOG(Warn, kTarget, fmt::format("Plugin reporter {} not called: the interpreter is held by a stuck test", method));
  return false;
}

void call(const capi::LockedRef& object, const char* method, const Kwargs& kwargs) {
  auto callable = capi::get_attr(object.ref(), method);
  bridge::PyResult<capi::PyRef> result = callable ? capi::call_kwargs(*callable, kwargs.items)
                                                  : bridge::PyResult<capi::PyRef>(fail(std::move(callable).error()));
  if (result) return;
  const bridge::PyError& error = result.error();
  // Reporting errors never fail the run, but Ctrl+C landing in a plugin must still stop it.
  if (error.is_keyboard_interrupt()) bridge::request_interrupt();
  QLOG(Warn, kTarget, fmt::format("Plugin reporter {} error: {}", method, error.display()));
}

}  // namespace

void PyPluginReporter::test_started(const types::TestItem& item) {
  if (!python_available("test_started")) return;
  Kwargs kwargs;
  kwargs.add("item", capi::new_str(item.node_id.view()));
  call(object_, "test_started", kwargs);
}

void PyPluginReporter::test_completed(const types::TestItem& item, const types::TestOutcome& outcome,
                                      const ParallelContext* /*context*/, types::DurationMs duration) {
  if (!python_available("test_completed")) return;
  Kwargs kwargs;
  kwargs.add("item", capi::new_str(item.node_id.view()));
  kwargs.add("outcome", capi::new_str(types::outcome_kind_name(outcome.kind())));
  kwargs.add("duration_ms", capi::new_float(duration));
  call(object_, "test_completed", kwargs);
}

types::ExitCode PyPluginReporter::finish(const std::vector<types::CollectError>& collect_errors, bool stopped,
                                         const ReporterSession& /*session*/) {
  if (!python_available("finish")) return types::exit_code::kNoOpinion;
  Kwargs kwargs;
  kwargs.add("collect_errors", capi::new_int(static_cast<std::int64_t>(collect_errors.size())));
  // Plugins know the flag by the name their interface gave it first.
  kwargs.add("interrupted", capi::new_bool(stopped));
  if (kwargs.error) {
    QLOG(Warn, kTarget, fmt::format("Plugin reporter finish kwargs error: {}", kwargs.error->display()));
    return types::exit_code::kNoOpinion;
  }
  call(object_, "finish", kwargs);
  return types::exit_code::kNoOpinion;
}

}  // namespace quorvel::reporter
