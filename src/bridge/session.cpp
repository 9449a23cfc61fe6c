/*
 * Implements FixtureSession's calls into the Python fixture session object, and the free functions
 * that pack test items into Python payloads for it. Each call runs its Python work inside guarded
 * or guarded_keeping_interrupt and returns their result. empty_on_error and collect_on_error adapt
 * that result to an empty vector or to a CollectError. create builds the session from the conftest
 * paths. load_plugins then stores a plugin registry on the session, which init_async_backend reads
 * back, so plugins must be loaded before the backend is resolved. The payload builders fill
 * preallocated lists in place and reuse str and list objects across consecutive tests with equal
 * data.
 */
#include "bridge/session.h"

#include <stdexcept>

#include "bridge/python_names.h"
#include "bridge/session_object.h"
#include "bridge/toml_json.h"
#include "worker_result/wire.h"

namespace quorvel::bridge {
namespace {

template <typename T, typename F>
std::vector<T> empty_on_error(F&& f) {
  // Any error is swallowed, so a caller cannot tell a failed call from one that found no entries.
  auto r = guarded_keeping_interrupt(std::forward<F>(f));
  if (!r) return {};
  return std::move(r).value();
}

template <typename T, typename F>
Result<T, types::CollectError> collect_on_error(F&& f) {
  auto r = guarded_keeping_interrupt(std::forward<F>(f));
  // The PyError is translated by py_collect_err; a success value passes through unchanged.
  if (!r) return fail(py_collect_err(r.error()));
  return std::move(r).value();
}

/// The first text of each pair, as a list of str filled in place: made for every test that asks
/// for a fixture.
py::list first_texts(const std::vector<types::TextPair>& pairs) {
  // py::list(n) makes n empty slots, and PyList_SET_ITEM steals one reference into each. Every
  // slot must therefore be filled before the list is used, and release() hands the new str's
  // reference over without a decref.
  py::list out(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i)
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), py::str(pairs[i].first).release().ptr());
  return out;
}

/// Each pair as a 2-tuple of str, in a list filled in place.
py::list pair_tuples(const std::vector<types::TextPair>& pairs) {
  py::list out(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    py::str a(pairs[i].first);
    py::str b(pairs[i].second);
    // a and b still own their strs if PyTuple_New fails, so the throw frees them. They are
    // released into the tuple only once it exists.
    PyObject* t = PyTuple_New(2);
    if (!t) throw py::error_already_set();
    PyTuple_SET_ITEM(t, 0, a.release().ptr());
    PyTuple_SET_ITEM(t, 1, b.release().ptr());
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), t);
  }
  return out;
}

void set_item(const py::dict& d, PyObject* key, const py::object& value) {
  // Unlike PyList_SET_ITEM, PyDict_SetItem takes new references, so value keeps its own. A nonzero
  // result means an exception is pending, which the throw carries up.
  if (PyDict_SetItem(d.ptr(), key, value.ptr()) != 0) throw py::error_already_set();
}

}  // namespace

std::vector<RawViolation> read_violations(py::handle seq) {
  std::vector<RawViolation> out;
  std::size_t n = 0;
  for_each_in_sequence(
      seq,
      [&](py::handle v) {
        // n is handed to for_each_in_sequence by pointer. The callback reserves room for n entries
        // once the capacity falls below it.
        if (out.capacity() < n) out.reserve(n);
        RawViolation rv;
        rv.node_id = read_field(v, "RawViolation", "node_id", to_text);
        rv.kind = violation_kind_from_text(read_field(v, "RawViolation", "kind", to_text));
        rv.detail = read_field(v, "RawViolation", "detail", to_text);
        out.push_back(std::move(rv));
      },
      &n);
  return out;
}

// Creating the session, loading plugins and the async backend leave a KeyboardInterrupt to their
// callers, which tell it apart: the inspector stops a load with one and carries on.
PyResult<std::pair<FixtureSession, std::vector<RawViolation>>> FixtureSession::create(
    const std::vector<std::string>& conftest_paths, const std::string& rootdir) {
  return guarded([&]() -> std::pair<FixtureSession, std::vector<RawViolation>> {
    py::module_ loader = py::module_::import(python_names::conftest_loader::kModule);
    py::dict kwargs;
    kwargs["rootdir"] = py::str(rootdir);
    py::object result = loader.attr(python_names::conftest_loader::kCreateSession)(text_list(conftest_paths), **kwargs);
    // The third element is required by the size check, but nothing reads it.
    if (!PyTuple_Check(result.ptr()) || PyTuple_GET_SIZE(result.ptr()) != 3)
      throw py::type_error("create_session must return a tuple of (session, violations, ignored)");
    py::tuple t = py::reinterpret_borrow<py::tuple>(result);
    auto violations = read_violations(t[1]);
    // Only the session and the violations are kept; the violations are read before the session
    // handle is built.
    return {FixtureSession(capi::PyRef::borrow(t[0].ptr())), std::move(violations)};
  });
}

PyResult<Ok> FixtureSession::load_plugins(const std::vector<std::string>& plugin_names,
                                          const util::TomlTable& plugin_settings) {
  return guarded([&]() -> Ok {
    py::module_ loader = py::module_::import(python_names::plugin_loader::kModule);
    // The TOML table is converted to a Python object, which the plugin loader receives along with
    // the names.
    py::object loaded = settings_object(*plugin_settings);
    py::object registry = loader.attr(python_names::plugin_loader::kLoadPlugins)(text_list(plugin_names), loaded);
    // Stored on the session object, where init_async_backend reads it back.
    py::handle(obj_.get()).attr(python_names::session::kPluginRegistry) = registry;
    return Ok{};
  });
}

PyResult<Ok> FixtureSession::init_async_backend(const std::string& backend) {
  return guarded([&]() -> Ok {
    py::module_ mod = py::module_::import(python_names::async_backend::kModule);
    // Reads the registry load_plugins stored, so this call depends on that one having run first.
    py::object registry = py::handle(obj_.get()).attr(python_names::session::kPluginRegistry);
    py::handle(obj_.get()).attr(python_names::session::kAsyncBackend) =
        mod.attr(python_names::async_backend::kResolveBackend)(py::str(backend), registry);
    return Ok{};
  });
}

std::vector<std::string> FixtureSession::plugin_anchor_dirs() {
  return empty_on_error<std::string>(
      [&] { return to_text_list(py::handle(obj_.get()).attr(python_names::session::kPluginAnchorDirs)()); });
}

Result<Ok, types::CollectError> FixtureSession::record_plugin_anchor(const std::string& dir) {
  return collect_on_error<Ok>([&] {
    py::handle(obj_.get()).attr(python_names::session::kRecordPluginAnchor)(py::str(dir));
    return Ok{};
  });
}

std::vector<std::string> FixtureSession::shared_fixture_names() {
  return empty_on_error<std::string>(
      [&] { return to_text_list(py::handle(obj_.get()).attr(python_names::session::kSharedFixtureNames)()); });
}

std::vector<std::vector<std::string>> FixtureSession::shared_fixture_groups() {
  return empty_on_error<std::vector<std::string>>([&] {
    std::vector<std::vector<std::string>> groups;
    for_each_in_sequence(py::handle(obj_.get()).attr(python_names::session::kSharedFixtureGroups)(),
                         [&](py::handle g) { groups.push_back(to_text_list(g)); });
    return groups;
  });
}

Result<std::vector<SourceDeclaration>, types::CollectError> FixtureSession::module_source_declarations(
    const std::string& module_path) {
  return collect_on_error<std::vector<SourceDeclaration>>([&] {
    std::vector<SourceDeclaration> out;
    py::object result = py::handle(obj_.get())
                            .attr(python_names::session::kRegistry)
                            .attr("module_source_declarations")(py::str(module_path));
    for_each_in_sequence(result, [&](py::handle t) {
      // A wrong shape throws type_error, which collect_on_error turns into a CollectError.
      if (!PyTuple_Check(t.ptr()) || PyTuple_GET_SIZE(t.ptr()) != 3)
        throw py::type_error("expected a tuple of (name, lifetime, line)");
      out.push_back(
          SourceDeclaration{to_text(PyTuple_GET_ITEM(t.ptr(), 0)), to_text(PyTuple_GET_ITEM(t.ptr(), 1)),
                            static_cast<std::uint32_t>(to_unsigned(PyTuple_GET_ITEM(t.ptr(), 2), UINT32_MAX))});
    });
    return out;
  });
}

std::vector<std::string> FixtureSession::process_lifetime_fixture_names() {
  return empty_on_error<std::string>(
      [&] { return to_text_list(py::handle(obj_.get()).attr(python_names::session::kProcessLifetimeFixtureNames)()); });
}

PyResult<Ok> FixtureSession::load_for_run(std::string_view module_path) {
  return guarded_keeping_interrupt([&] {
    py::handle(obj_.get()).attr(python_names::session::kLoadForRun)(py::str(module_path));
    return Ok{};
  });
}

PyResult<bool> FixtureSession::imports_as_served(std::string_view module_path,
                                                 std::span<const types::TestItemPtr> served) {
  return guarded_keeping_interrupt([&] {
    // Built from data and size, because a string_view need not be null-terminated.
    py::str path(module_path.data(), module_path.size());
    // The comparison is the Python half's, the one a worker makes of its own import.
    py::list fn_names(served.size());
    py::list param_ids(served.size());
    // The cases of one function come together and share its name's str.
    std::string_view last_name;
    py::str name;
    for (std::size_t i = 0; i < served.size(); ++i) {
      const std::string_view fn = served[i]->fn_name.view();
      if (i == 0 || fn != last_name) {
        name = py::str(fn.data(), fn.size());
        last_name = fn;
      }
      // inc_ref, because SET_ITEM steals a reference while name is kept for the next slot.
      PyList_SET_ITEM(fn_names.ptr(), static_cast<Py_ssize_t>(i), name.inc_ref().ptr());
      // An item without a param_id is sent as None.
      py::object case_id = served[i]->param_id ? py::object(py::str(*served[i]->param_id)) : py::object(py::none());
      PyList_SET_ITEM(param_ids.ptr(), static_cast<Py_ssize_t>(i), case_id.release().ptr());
    }
    // cast<bool> throws if the Python answer cannot be converted, and that becomes the call's
    // error.
    return py::handle(obj_.get()).attr(python_names::session::kImportsAsServed)(path, fn_names, param_ids).cast<bool>();
  });
}

PyResult<std::vector<std::optional<std::vector<std::string>>>> FixtureSession::environ_read_before(
    std::span<const std::string> module_paths) {
  return guarded_keeping_interrupt([&] {
    py::list paths(module_paths.size());
    for (std::size_t i = 0; i < module_paths.size(); ++i) paths[i] = py::str(module_paths[i]);
    py::object read = py::handle(obj_.get()).attr(python_names::session::kEnvironReadBefore)(paths);
    std::vector<std::optional<std::vector<std::string>>> out;
    out.reserve(module_paths.size());
    // out gets one entry for each element Python returns.
    for (py::handle names : read) {
      if (names.is_none()) {
        // None gives an empty optional, for a module never loaded in this process.
        out.emplace_back();
        continue;
      }
      // emplace_back(std::in_place) stores an engaged optional holding an empty vector, and the
      // dereference gives that vector for filling.
      std::vector<std::string>& list = *out.emplace_back(std::in_place);
      for (py::handle name : names) list.push_back(name.cast<std::string>());
    }
    return out;
  });
}

PyResult<Ok> FixtureSession::end_module(const std::string& module_path) {
  return guarded_keeping_interrupt([&] {
    // Like the other end_ and freeze calls below, only the Python method is called; the session
    // keeps no state of its own in C++.
    py::handle(obj_.get()).attr(python_names::session::kEndModule)(py::str(module_path));
    return Ok{};
  });
}

PyResult<Ok> FixtureSession::end_package(const std::string& package_path) {
  return guarded_keeping_interrupt([&] {
    py::handle(obj_.get()).attr(python_names::session::kEndPackage)(py::str(package_path));
    return Ok{};
  });
}

PyResult<Ok> FixtureSession::end_task() {
  return guarded_keeping_interrupt([&] {
    py::handle(obj_.get()).attr(python_names::session::kEndTask)();
    return Ok{};
  });
}

PyResult<Ok> FixtureSession::end_process() {
  return guarded_keeping_interrupt([&] {
    py::handle(obj_.get()).attr(python_names::session::kEndProcess)();
    return Ok{};
  });
}

PyResult<Ok> FixtureSession::pause_collector() {
  return guarded_keeping_interrupt([&] {
    py::handle(obj_.get()).attr(python_names::session::kPauseCollector)();
    return Ok{};
  });
}

PyResult<bool> FixtureSession::public_namespace_replaced() {
  return guarded_keeping_interrupt(
      [&] { return py::handle(obj_.get()).attr(python_names::session::kPublicNamespaceReplaced)().cast<bool>(); });
}

PyResult<Ok> FixtureSession::freeze_collected() {
  return guarded_keeping_interrupt([&] {
    py::handle(obj_.get()).attr(python_names::session::kFreezeCollected)();
    return Ok{};
  });
}

Result<std::vector<std::string>, types::CollectError> registered_fixture_names(FixtureSession& session) {
  return collect_on_error<std::vector<std::string>>([&] {
    return to_text_list(py::handle(session.object()).attr(python_names::session::kRegisteredFixtureNames)());
  });
}

Result<std::vector<std::pair<types::NodeId, std::string>>, types::CollectError> validate_fixture_names(
    FixtureSession& session, const std::vector<types::TestItemPtr>& items) {
  return collect_on_error<std::vector<std::pair<types::NodeId, std::string>>>([&] {
    py::list payload;
    // The same four keys for every test: interned once, not made from text per dict.
    PyObject* node_id = interned_name("node_id");
    PyObject* fixture_names = interned_name("fixture_names");
    PyObject* fixref_names = interned_name("fixref_names");
    PyObject* fixture_deps = interned_name("fixture_deps");
    // Tests of a module mostly ask for the same fixtures: a test whose pairs are those of the
    // test before it gets the same lists (nothing changes them), not new ones.
    const types::TestItem* last = nullptr;
    py::list names, reached, deps;
    for (auto& item : items) {
      // A test that asks for no fixture has nothing to check: most tests, and a dict each.
      if (item->fixture_deps.empty() && item->fixref_deps.empty()) continue;
      // Tests skipped above do not reset last, so the comparison is always with the last test that
      // asked for fixtures. If tests A and B both have fixture_deps [("db", "conftest")] and equal
      // fixref_deps, B gets A's three lists. A test C with other deps gets new ones.
      if (!last || last->fixture_deps != item->fixture_deps || last->fixref_deps != item->fixref_deps) {
        names = first_texts(item->fixture_deps);
        reached = first_texts(item->fixref_deps);
        deps = pair_tuples(item->fixture_deps);
        last = item.get();
      }
      py::dict d;
      std::string_view id = item->node_id.view();
      set_item(d, node_id, py::str(id.data(), id.size()));
      // The same list objects can sit in several dicts, so the Python side must not change them.
      set_item(d, fixture_names, names);
      set_item(d, fixref_names, reached);
      set_item(d, fixture_deps, deps);
      payload.append(d);
    }
    std::vector<std::pair<types::NodeId, std::string>> out;
    // Each (node, name) pair returned is turned into a NodeId and a name.
    for (auto& [node, name] :
         to_text_pairs(py::handle(session.object()).attr(python_names::session::kValidateFixtureNames)(payload)))
      out.emplace_back(types::NodeId(node), std::move(name));
    return out;
  });
}

PyResult<std::vector<std::vector<types::TextPair>>> fixture_refs(
    FixtureSession& session, const std::string& module_path, const std::vector<std::vector<std::string>>& name_lists) {
  return guarded([&] {
    py::list lists;
    for (const auto& names : name_lists) lists.append(text_list(names));
    py::object found =
        py::handle(session.object()).attr(python_names::session::kFixtureRefs)(py::str(module_path), lists);
    std::vector<std::vector<types::TextPair>> out;
    for_each_in_sequence(found, [&](py::handle pairs) { out.push_back(to_text_pairs(pairs)); });
    // Answers are matched to name_lists by position, so a count mismatch is an error and never a
    // partial result.
    if (out.size() != name_lists.size()) throw py::value_error("fixture_refs: one answer per list of names expected");
    return out;
  });
}

PyResult<std::vector<RawViolation>> find_unused_fixtures(FixtureSession& session,
                                                         const std::vector<types::TestItemPtr>& items) {
  return guarded_keeping_interrupt([&] {
    py::list payload;
    for (auto& item : items) {
      // A test that asks for no fixture has nothing to check: most tests, and a dict each.
      if (item->fixture_deps.empty() && item->fixref_deps.empty()) continue;
      py::dict d;
      // Each dict carries only fixture_names and is built anew for each test, without the list
      // sharing that validate_fixture_names uses.
      d["fixture_names"] = first_texts(item->fixture_deps);
      payload.append(d);
    }
    std::vector<RawViolation> out;
    for (auto& [node, name] :
         to_text_pairs(py::handle(session.object()).attr(python_names::session::kFindUnusedFixtures)(payload)))
      out.push_back(RawViolation{std::move(node), ViolationKind::UnusedFixture, std::move(name)});
    return out;
  });
}

std::vector<RawDiagnostic> drain_session_diagnostics(FixtureSession& session) {
  return empty_on_error<RawDiagnostic>([&] {
    std::vector<RawDiagnostic> out;
    // Read after every test: the name's str is made once.
    PyObject* got = PyObject_GetAttr(session.object(), interned_name(python_names::session::kDiagnostics));
    if (!got) throw py::error_already_set();
    py::object list = py::reinterpret_steal<py::object>(got);
    // PyObject_Length returns -1 with an exception pending on failure.
    Py_ssize_t n = PyObject_Length(list.ptr());
    if (n < 0) throw py::error_already_set();
    // With nothing to read, clear is never called.
    if (n == 0) return out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      // Indexing goes through the generic getitem, so any object that can be indexed by int is
      // read the same way.
      py::object d = list[py::int_(i)];
      RawDiagnostic rd;
      rd.severity = to_text(d.attr("severity"));
      rd.context = to_text(d.attr("context"));
      rd.message = to_text(d.attr("message"));
      rd.file = to_text(d.attr("file"));
      rd.lineno = static_cast<std::uint32_t>(to_unsigned(d.attr("lineno"), UINT32_MAX));
      out.push_back(std::move(rd));
    }
    // Clearing in place, rather than rebinding the attribute, empties the same list object that
    // the Python code holds. This happens only after every entry has been converted.
    list.attr("clear")();
    return out;
  });
}

}  // namespace quorvel::bridge
