#pragma once
// An empty standard input for the tests of a run, as worker processes give theirs: a test (or a
// child it starts) that reads a prompt gets end of input instead of waiting on the terminal.

namespace quorvel::process {

/// While it lives, file descriptor 0 reads from the null device; the original comes back after.
class EmptyStdin {
 public:
  EmptyStdin();
  ~EmptyStdin();
  EmptyStdin(const EmptyStdin&) = delete;
  EmptyStdin& operator=(const EmptyStdin&) = delete;

 private:
  // The original descriptor 0, kept close-on-exec so that no child inherits it; -1 when there
  // was none.
  int saved_ = -1;
  bool swapped_ = false;
};

}  // namespace quorvel::process
