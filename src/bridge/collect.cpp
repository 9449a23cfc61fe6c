/*
 * Imports one test module through the Python importer and turns its result into shared test items
 * and raw violations. collect_module_with_session_obj first imports the importer module. It then
 * calls its collect function with the module path, the session object and the violations flag.
 * Finally it reads the returned (items, violations) tuple, each item field by field through
 * read_item. A failure at any stage becomes a single CollectError for the module, and a Ctrl+C
 * during the call also requests an interrupt of the run.
 */
#include "bridge/collect.h"

#include "bridge/python_names.h"
#include "bridge/session_object.h"
#include "bridge/signals.h"

#include <memory>
#include <optional>

namespace quorvel::bridge {
namespace {

// A class in the arranged list is recorded by its __name__ as a Type entry; any other object is
// converted to text as a Name.
types::ArrangedEntry read_arranged(py::handle entry) {
  if (PyType_Check(entry.ptr())) return {types::ArrangedEntry::Kind::Type, to_text(entry.attr("__name__"))};
  return {types::ArrangedEntry::Kind::Name, to_text(entry)};
}

std::vector<types::ArrangedEntry> read_arranged_list(py::handle seq) {
  std::vector<types::ArrangedEntry> out;
  for_each_in_sequence(seq, [&](py::handle e) { out.push_back(read_arranged(e)); });
  return out;
}

// None becomes an empty optional, which NodeId::make receives as no parameter id.
std::optional<std::string> read_param_id(py::handle obj) {
  if (obj.is_none()) return std::nullopt;
  return to_text(obj);
}

types::TestItemPtr read_item(const std::string& module_path, py::handle obj) {
  constexpr const char* R = "CollectedItem";
  auto item = std::make_shared<types::TestItem>();
  std::string fn_name = read_field(obj, R, "fn_name", to_text);
  item->lineno = read_field(obj, R, "lineno", [](py::handle h) { return to_unsigned(h, UINT64_MAX); });
  item->markers = types::MarkerSet::from(read_field(obj, R, "markers", to_text_list));
  item->param_id = read_field(obj, R, "param_id", read_param_id);
  for (auto& [name, value] : read_field(obj, R, "param_values", to_text_pairs))
    item->param_values.push_back(types::ParamPair{std::move(name), std::move(value)});
  item->is_async = read_field(obj, R, "is_async", to_bool);
  item->fixture_deps = read_field(obj, R, "fixture_deps", to_text_pairs);
  item->fixref_deps = read_field(obj, R, "fixref_deps", to_text_pairs);
  item->arranged = read_field(obj, R, "arranged", read_arranged_list);
  // The node id comes from the module path, the function name and the parameter id, so items of
  // one function differ only by param_id.
  item->node_id = types::NodeId::make(module_path, fn_name, item->param_id);
  item->fn_name = types::SharedText(fn_name);
  return item;
}

// For example, a CollectionError shown as "CollectionError: bad marker" becomes the message
// "collection error: bad marker", tied to no file. Any other error, such as "ImportError: no
// module x", becomes a File error for module_path with "no module x".
types::CollectError call_error(const std::string& module_path, const PyError& err) {
  std::string text = err.display();
  if (err.type_name() == "CollectionError") {
    constexpr std::string_view prefix = "CollectionError: ";
    if (text.rfind(prefix, 0) == 0) text.erase(0, prefix.size());
    return {types::CollectError::Message{"collection error: " + text}};
  }
  constexpr std::string_view prefix = "ImportError: ";
  if (text.rfind(prefix, 0) == 0) text.erase(0, prefix.size());
  return {types::CollectError::File{module_path, std::move(text)}};
}

}  // namespace

Result<ModuleCollection, types::CollectError> collect_module_with_session_obj(const std::string& module_path,
                                                                              py::handle session_object,
                                                                              bool collect_violations) {
  py::object importer;
  py::dict kwargs;
  auto prepared = guarded_keeping_interrupt([&] {
    importer = py::module_::import(python_names::importer::kModule);
    kwargs["collect_violations"] = py::bool_(collect_violations);
    return Ok{};
  });
  if (!prepared) return fail(py_collect_err(prepared.error()));

  // A missing attribute and an exception raised by the importer are both failures of the call.
  auto called = guarded([&] {
    return importer.attr(python_names::importer::kCollectModule)(py::str(module_path), session_object, **kwargs);
  });
  if (!called) {
    // Ctrl+C during the import is no fault of the module: the collection stops as interrupted.
    if (called.error().is_keyboard_interrupt()) request_interrupt();
    return fail(call_error(module_path, called.error()));
  }

  auto read = guarded_keeping_interrupt([&] {
    py::object result = *called;
    // Anything but a 2-tuple raises a TypeError inside the guard, which then reaches the caller as
    // a collection error.
    if (!PyTuple_Check(result.ptr()) || PyTuple_GET_SIZE(result.ptr()) != 2)
      throw py::type_error("collect_module must return a tuple of (items, violations)");
    ModuleCollection out;
    std::size_t n = 0;
    for_each_in_sequence(
        PyTuple_GET_ITEM(result.ptr(), 0),
        [&](py::handle obj) {
          // n is the sequence length that for_each_in_sequence reports, so the vector is reserved
          // once that length is known rather than grown item by item.
          if (out.items.capacity() < n) out.items.reserve(n);
          out.items.push_back(read_item(module_path, obj));
        },
        &n);
    out.violations = read_violations(PyTuple_GET_ITEM(result.ptr(), 1));
    return out;
  });
  if (!read) return fail(py_collect_err(read.error()));
  return std::move(read).value();
}

// Takes the session wrapper and passes its Python object to the overload above.
Result<ModuleCollection, types::CollectError> collect_module_with_session_obj(const std::string& module_path,
                                                                              const FixtureSession& session,
                                                                              bool collect_violations) {
  return collect_module_with_session_obj(module_path, py::handle(session.object()), collect_violations);
}

}  // namespace quorvel::bridge
