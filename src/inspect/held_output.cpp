/*
 * Holds text in a mutex-guarded buffer capped at kLimit bytes, or, after divert sets a descriptor,
 * writes each append straight to it; take returns the buffer with a dropped-bytes note and resets
 * both.
 */
#include "inspect/held_output.h"

#include <fmt/format.h>

#include "process/fd.h"

namespace quorvel::inspect {

HeldOutput& HeldOutput::instance() {
  static HeldOutput* held = new HeldOutput();  // a loader may still write at process exit
  return *held;
}

void HeldOutput::append(std::string_view text) {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) {
    (void)process::write_all(fd_, text);
    return;
  }
  // With 10 bytes of room and 25 appended, 10 are kept and 15 counted as dropped.
  std::size_t room = kLimit > text_.size() ? kLimit - text_.size() : 0;
  std::size_t kept = std::min(room, text.size());
  text_.append(text.substr(0, kept));
  dropped_ += text.size() - kept;
}

std::string HeldOutput::take() {
  std::lock_guard lock(mu_);
  std::string out = std::move(text_);
  text_.clear();
  if (dropped_ > 0) out += dropped_note(dropped_);
  dropped_ = 0;
  return out;
}

void HeldOutput::divert(int fd) {
  std::lock_guard lock(mu_);
  fd_ = fd;
}

std::string dropped_note(std::size_t dropped) {
  return fmt::format("[{} more bytes of output dropped while the inspector ran]\n", dropped);
}

}  // namespace quorvel::inspect
