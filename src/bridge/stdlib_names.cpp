#include "bridge/stdlib_names.h"

#include <pybind11/pybind11.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/load_thread.h"
#include "bridge/py.h"
#include "bridge/py_object.h"
#include "log/log.h"

namespace quorvel::bridge {

const prescan::StdlibNames& init_stdlib_names() {
  if (const prescan::StdlibNames* names = prescan::stdlib_names()) return *names;
  prescan::StdlibNames names;
  try {
    py::object listed = py::module_::import("sys").attr("stdlib_module_names");
    for (py::handle item : listed) {
      if (!py::isinstance<py::str>(item)) throw py::type_error("stdlib_module_names holds a non-text element");
      std::string name;
      if (!capi::str_utf8(item.ptr(), name)) throw py::error_already_set();
      names.insert(std::move(name));
    }
  } catch (py::error_already_set& e) {
    QLOG(Warn, "_quorvel::prescan", "sys.stdlib_module_names unavailable — lazy collection disabled for this run",
         {log::field("error", e.what())});
    names.clear();
  } catch (std::exception& e) {
    QLOG(Warn, "_quorvel::prescan", "sys.stdlib_module_names unavailable — lazy collection disabled for this run",
         {log::field("error", e.what())});
    names.clear();
  }
  return prescan::fill_stdlib_names(std::move(names));
}

namespace {

/// Whether the import system finds a top-level module, without importing it: one that an import
/// hook provides (the finder of an editable install) or an archive on the path holds.
bool import_system_finds(std::string_view top) {
  InterpreterLock lock;
  auto found = guarded([&] {
    return !py::module_::import("importlib.util").attr("find_spec")(py::str(top.data(), top.size())).is_none();
  });
  // A finder that fails leaves the name found nowhere: its importers are chosen on any change.
  if (!found) return false;
  return *found;
}

/// Where the import system puts a top-level module, without importing it: the directories of a
/// package, or the file of a module. An import hook's finder (an editable install's) answers
/// with the place it maps the name to, wherever that is.
std::vector<std::filesystem::path> import_system_places(std::string_view top) {
  InterpreterLock lock;
  std::vector<std::filesystem::path> out;
  auto read = guarded([&] {
    py::object spec = py::module_::import("importlib.util").attr("find_spec")(py::str(top.data(), top.size()));
    if (spec.is_none()) return true;
    std::string text;
    py::object dirs = py::getattr(spec, "submodule_search_locations", py::none());
    if (!dirs.is_none()) {
      for (py::handle dir : dirs)
        if (py::isinstance<py::str>(dir) && capi::str_utf8(dir.ptr(), text)) out.emplace_back(text);
        else PyErr_Clear();
      return true;
    }
    py::object origin = py::getattr(spec, "origin", py::none());
    if (py::isinstance<py::str>(origin) && capi::str_utf8(origin.ptr(), text)) out.emplace_back(text);
    else PyErr_Clear();
    return true;
  });
  // A finder that fails tells no place: the name stays one found outside, as it was.
  if (!read) out.clear();
  return out;
}

}  // namespace

import_graph::Interpreter interpreter_modules() {
  InterpreterLock lock;
  init_stdlib_names();
  std::vector<std::filesystem::path> search_path, library;
  auto imported = std::make_shared<prescan::StdlibNames>();
  auto read = guarded([&] {
    py::module_ sys = py::module_::import("sys");
    std::string text;
    for (py::handle entry : sys.attr("path"))
      if (py::isinstance<py::str>(entry) && capi::str_utf8(entry.ptr(), text)) search_path.emplace_back(text);
      else PyErr_Clear();
    py::object paths = py::module_::import("sysconfig").attr("get_paths")();
    for (const char* key : {"stdlib", "platstdlib", "purelib", "platlib"}) {
      py::object dir = paths.attr("get")(key);
      if (py::isinstance<py::str>(dir) && capi::str_utf8(dir.ptr(), text)) library.emplace_back(text);
      else PyErr_Clear();
    }
    for (py::handle name : sys.attr("modules").attr("copy")())
      if (py::isinstance<py::str>(name) && capi::str_utf8(name.ptr(), text))
        imported->insert(text.substr(0, text.find('.')));
      else PyErr_Clear();
    return true;
  });
  // A path that cannot be read leaves fewer names found: the files importing the others are
  // chosen whatever changed.
  if (!read) QLOG(Warn, "_quorvel::affected", "sys.path unreadable", {log::field("error", read.error().display())});
  return {std::move(search_path), std::move(library),
          [imported](std::string_view top) {
            const prescan::StdlibNames* stdlib = prescan::stdlib_names();
            return imported->contains(top) || (stdlib && stdlib->contains(top)) || import_system_finds(top);
          },
          [](std::string_view top) {
            const prescan::StdlibNames* stdlib = prescan::stdlib_names();
            if (stdlib && stdlib->contains(top)) return std::vector<std::filesystem::path>{};
            return import_system_places(top);
          }};
}

}  // namespace quorvel::bridge
