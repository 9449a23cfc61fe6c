#pragma once
// Text that must not reach the terminal while the inspector owns it (log records, what Python
// code prints while loading): held here, up to a limit, and printed once the terminal is back.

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

  static constexpr std::size_t kLimit = 256 * 1024;

 private:
  std::mutex mu_;
  std::string text_;
  std::size_t dropped_ = 0;
};

}  // namespace quorvel::inspect
