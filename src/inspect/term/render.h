#pragma once
// Turns frames into terminal bytes: only the cells that differ from the previous frame are
// written, so an unchanged frame costs nothing.

#include <string>

#include "inspect/term/buffer.h"

namespace quorvel::inspect::term {

class Renderer {
 public:
  /// The bytes that bring the screen from the last frame to `next`. After a size change or
  /// `invalidate`, the whole screen is cleared and written.
  std::string frame(const Buffer& next);
  /// Forgets what is on the screen, so the next frame is written whole (after the editor).
  void invalidate() { valid_ = false; }

 private:
  Buffer last_;
  bool valid_ = false;
};

/// The SGR sequence that sets exactly this style (starting from a reset).
std::string sgr(const Style& style);

}  // namespace quorvel::inspect::term
