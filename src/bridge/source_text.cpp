/*
 * Reads the file's bytes through pathlib and decodes them with importlib.util.decode_source, the
 * import system's own decoder.
 */
#include "bridge/source_text.h"

#include "bridge/py.h"

namespace quorvel::bridge {

std::optional<std::string> decoded_source(const std::filesystem::path& path) {
  auto text = guarded_keeping_interrupt([&] {
    py::object data = py::module_::import("pathlib").attr("Path")(path.string()).attr("read_bytes")();
    return to_text(py::module_::import("importlib.util").attr("decode_source")(data));
  });
  // A read or decode that fails gives nothing.
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace quorvel::bridge
