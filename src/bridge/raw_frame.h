#pragma once
// Reading a traceback frame that the Python half hands over on the in-process road.

#include "bridge/py.h"
#include "worker_result/wire.h"

namespace quorvel::bridge {

/// Reads the attributes file, lineno, name, line and locals, in that order, all required; the
/// first one that is missing or of the wrong type ends the read with the Python exception it
/// raised (AttributeError, TypeError, OverflowError). Needs the interpreter lock.
PyResult<worker_result::RawFrame> read_raw_frame(py::handle frame);

}  // namespace quorvel::bridge
