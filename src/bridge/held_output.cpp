#include "bridge/held_output.h"

#include "bridge/py.h"
#include "bridge/python_names.h"

namespace quorvel::bridge {

HeldPythonOutput::HeldPythonOutput() {
  auto swapped = guarded([&] {
    py::module_ sys = py::module_::import("sys");
    py::object buffer =
        py::module_::import(python_names::held_streams::kModule).attr(python_names::held_streams::kBoundedText)();
    py::object out = sys.attr("stdout"), err = sys.attr("stderr");
    // Flushed first: what was printed before the hold belongs before the results.
    for (py::handle stream : {out, err})
      if (!stream.is_none()) stream.attr("flush")();
    sys.attr("stdout") = buffer;
    sys.attr("stderr") = buffer;
    old_out_ = capi::PyRef::borrow(out.ptr());
    old_err_ = capi::PyRef::borrow(err.ptr());
    buffer_ = capi::PyRef::borrow(buffer.ptr());
    return Ok{};
  });
  // The error was taken over by the result: the command goes on with the streams unchanged.
  (void)swapped;
}

HeldPythonOutput::~HeldPythonOutput() { (void)release(); }

std::string HeldPythonOutput::release() {
  if (!buffer_) return {};
  auto text = guarded([&] {
    py::module_ sys = py::module_::import("sys");
    sys.attr("stdout") = py::reinterpret_borrow<py::object>(old_out_.get());
    sys.attr("stderr") = py::reinterpret_borrow<py::object>(old_err_.get());
    return to_text(py::reinterpret_borrow<py::object>(buffer_.get()).attr("getvalue")());
  });
  buffer_ = capi::PyRef();
  old_out_ = capi::PyRef();
  old_err_ = capi::PyRef();
  return text ? std::move(text).value() : std::string();
}

}  // namespace quorvel::bridge
