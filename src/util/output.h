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

/// The descriptors the two writers use: 1 and 2, or during a run the copies `RunOutput` took.
/// Either is the standard descriptor again once a test closed the copy, or put something else
/// under its number.
int stdout_fd();
int stderr_fd();
/// `fd` as the writers would use it now: a copy `stdout_fd` or `stderr_fd` gave out that no
/// longer names what it did is the standard descriptor; any other `fd` stays as it is.
int checked_fd(int fd);

/// For its lifetime (one run), the writers write to what descriptors 1 and 2 were when it was
/// made, whatever a test does to 1 and 2 meanwhile (it may point them at /dev/null and leave
/// them so). A run started without either keeps its number taken meanwhile (see hold_if_closed
/// in output.cpp), and gives it up at its end. Made and dropped on the interpreter thread; runs
/// may nest (a test may run the runner), each writing to what it started with.
class RunOutput {
 public:
  RunOutput();
  ~RunOutput();
  RunOutput(const RunOutput&) = delete;
  RunOutput& operator=(const RunOutput&) = delete;

 private:
  int previous_[2];
  /// A nested run's own copies, closed when it ends; -1 for none.
  int own_[2] = {-1, -1};
  /// Descriptors 1 and 2 where the run was started without them and holds their numbers; -1
  /// for none.
  int held_[2] = {-1, -1};
};

}  // namespace quorvel::util
