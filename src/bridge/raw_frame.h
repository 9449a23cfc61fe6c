#pragma once
// Reading a traceback frame that the Python half hands over on the in-process road.

#include <pybind11/pybind11.h>

#include "util/result.h"
#include "worker_result/wire.h"

namespace quorvel::bridge {

/// Reads the attributes file, lineno, name, line and locals, in that order, all required; the
/// first one that is missing or of the wrong type ends the read with the Python exception it
/// raised (AttributeError, TypeError, OverflowError). Needs the interpreter lock.
Result<worker_result::RawFrame, pybind11::error_already_set> read_raw_frame(pybind11::handle frame);

}  // namespace quorvel::bridge
