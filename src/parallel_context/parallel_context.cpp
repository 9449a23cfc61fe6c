/*
 * Renders the line a reporter prints beneath a worker's result: the worker's number and at most
 * three tests still in flight, read from the shared set when the line is rendered.
 */
#include "parallel_context/parallel_context.h"

#include <vector>

#include <fmt/format.h>

#include "colors/colors.h"

namespace quorvel::parallel_context {

std::string ParallelContext::fmt_line(bool color) const {
  std::vector<types::SharedText> ids;
  if (in_flight) {
    std::lock_guard lock(in_flight->mu);
    ids.assign(in_flight->ids.begin(), in_flight->ids.end());
  }
  std::string list;
  if (ids.empty()) {
    list = "(none)";
  } else {
    for (std::size_t i = 0; i < ids.size() && i < 3; ++i) {
      std::string_view id = ids[i].view();
      auto cut = id.rfind("::");
      // Keeps what follows the last "::", so "a.py::T::test_x" shows as "test_x".
      if (cut != std::string_view::npos) id = id.substr(cut + 2);
      if (i > 0) list += ", ";
      list += id;
    }
    // Five ids show three names, then "(+2 more)".
    if (ids.size() > 3) list = fmt::format("{} (+{} more)", list, ids.size() - 3);
  }
  std::string line = fmt::format("  worker #{} | concurrent: {}", worker, list);
  return color ? colors::color_dim(line, true) : line;
}

}  // namespace quorvel::parallel_context
