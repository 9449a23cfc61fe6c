#pragma once
// Writing to the process's standard output and error. Whatever stdio still holds for the stream
// is flushed first, so the order stays with earlier writes; the bytes then go straight to the
// descriptor. Python's own buffered streams are not touched: a caller that may follow Python
// output flushes those itself (see bridge::flush_python_std_streams).

#include <string_view>

namespace quorvel::util {

/// Writes to standard output; a failed write is ignored.
void write_stdout(std::string_view text);
/// Writes to standard error; a failed write is ignored.
void write_stderr(std::string_view text);

}  // namespace quorvel::util
