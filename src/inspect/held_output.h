#pragma once
// Text that must not reach the terminal while the inspector owns it (log records, what Python
// code prints while loading): held here, up to a limit, and printed once the terminal is back.
// While the project's descriptor-level output is held in a file, the text joins it there, in
// the order written, so that a process that dies still has all of it in one place.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace quorvel::inspect {

class HeldOutput {
 public:
  /// The process-wide holder.
  static HeldOutput& instance();
  /// Keeps the text while there is room; beyond it, counts what is dropped.
  void append(std::string_view text);
  /// Everything held (with a note of what was dropped), emptying the holder.
  std::string take();
  /// From now on, text is written to `fd` (an open file that the caller reads back), or again
  /// kept here when `fd` is -1.
  void divert(int fd);

  static constexpr std::size_t kLimit = 256 * 1024;

 private:
  std::mutex mu_;
  std::string text_;
  std::size_t dropped_ = 0;
  int fd_ = -1;
};

/// The note that ends held output of which `dropped` bytes did not fit.
std::string dropped_note(std::size_t dropped);

}  // namespace quorvel::inspect
