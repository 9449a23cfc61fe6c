/*
 * Calls the Python modules named in bridge/python_names for the query command and turns their
 * answers into C++ values. Each function imports its module, fetches the session attribute it
 * needs, builds its argument objects, calls, and converts the result. The first failing step's
 * error is returned at once and the later steps are skipped. call_for_entries is the shared last
 * step of three of them: the result must convert through to_text_dicts, and each dict becomes one
 * QueryEntry.
 */
#include "query/bridge.h"

#include "bridge/python_names.h"

namespace quorvel::query::bridge {
namespace {

namespace capi = ::quorvel::bridge::capi;
namespace names = ::quorvel::bridge::python_names;
using capi::PyRef;

// Every function below hands Python the object taken from this session through this one helper.
PyRef session_object(const FixtureSession& session) { return PyRef::borrow(session.object()); }

/// Calls module.<function>(*args) and reads the answer as entries.
PyResult<std::vector<QueryEntry>> call_for_entries(const PyRef& module, const char* function,
                                                   const std::vector<PyRef>& args) {
  // A failed call and a result that is not a list of text dicts both end here with the Python
  // error.
  auto result = capi::call_method(module, function, args);
  if (!result) return fail(std::move(result.error()));
  auto dicts = capi::to_text_dicts(*result);
  if (!dicts) return fail(std::move(dicts.error()));
  std::vector<QueryEntry> out;
  out.reserve(dicts->size());
  for (auto& dict : *dicts) {
    QueryEntry entry;
    // The dicts are local copies, so keys and values are moved into the entry rather than copied.
    for (auto& [key, value] : dict) entry.set(std::move(key), std::move(value));
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

PyResult<std::vector<QueryEntry>> fixture_entries(const FixtureSession& session) {
  // The module is imported on every call; nothing is cached here.
  auto module = capi::import_module(names::query_bridge::kModule);
  if (!module) return fail(std::move(module.error()));
  auto registry = capi::get_attr(session_object(session), names::session::kRegistryAlias);
  if (!registry) return fail(std::move(registry.error()));
  // The registry is passed as the only positional argument.
  return call_for_entries(*module, names::query_bridge::kFixtureEntries, {*registry});
}

PyResult<std::vector<QueryEntry>> plugin_entries(const FixtureSession& session) {
  auto module = capi::import_module(names::query_bridge::kModule);
  if (!module) return fail(std::move(module.error()));
  auto registry = capi::get_attr(session_object(session), names::session::kPluginRegistry);
  if (!registry) return fail(std::move(registry.error()));
  return call_for_entries(*module, names::query_bridge::kPluginEntries, {*registry});
}

PyResult<std::vector<QueryEntry>> test_fixture_deps(const FixtureSession& session,
                                                    const std::vector<std::filesystem::path>& files) {
  auto module = capi::import_module(names::query_bridge::kModule);
  if (!module) return fail(std::move(module.error()));
  std::vector<PyRef> paths;
  paths.reserve(files.size());
  for (const auto& file : files) {
    // Paths are converted in the order given; the first one that cannot become a Python string
    // aborts the whole call.
    auto text = capi::new_str(file.string());
    if (!text) return fail(std::move(text.error()));
    paths.push_back(std::move(*text));
  }
  auto list = capi::new_list(paths);
  if (!list) return fail(std::move(list.error()));
  // The Python function receives the list of paths first and the session object second.
  return call_for_entries(*module, names::query_bridge::kTestFixtureDeps, {*list, session_object(session)});
}

PyResult<std::string> tree_fixtures(const FixtureSession& session, int verbosity,
                                    std::optional<std::string_view> pattern, bool use_color) {
  auto module = capi::import_module(names::fixture_lister::kModule);
  if (!module) return fail(std::move(module.error()));
  auto registry = capi::get_attr(session_object(session), names::session::kRegistryAlias);
  if (!registry) return fail(std::move(registry.error()));
  auto level = capi::new_int(verbosity);
  if (!level) return fail(std::move(level.error()));
  // When no pattern is given, Python receives None.
  PyRef pattern_obj = capi::none();
  if (pattern) {
    auto text = capi::new_str(*pattern);
    if (!text) return fail(std::move(text.error()));
    pattern_obj = std::move(*text);
  }
  auto function = capi::get_attr(*module, names::fixture_lister::kTreeFixturesFromRegistry);
  if (!function) return fail(std::move(function.error()));
  // The registry goes positionally; verbosity, pattern and use_color go as keywords.
  auto tree = capi::call_kwargs(
      *function, {{"verbosity", *level}, {"pattern", pattern_obj}, {"use_color", capi::new_bool(use_color)}},
      {*registry});
  if (!tree) return fail(std::move(tree.error()));
  // The returned tree must convert to a string, or its conversion error is returned.
  return capi::to_string(*tree);
}

}  // namespace quorvel::query::bridge
