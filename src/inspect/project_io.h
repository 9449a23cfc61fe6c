#pragma once
// The standard streams of this process while the inspector runs. The project's code that the
// inspector loads runs in this process, and so do the children it starts: it reads an empty
// standard input (as a run gives its tests) and its output, down to the descriptors, goes to
// a held file instead of the screen the inspector draws; the inspector keeps the terminal
// through descriptors of its own.

#include <functional>
#include <memory>
#include <string>

#include "inspect/term/tty.h"
#include "process/fd.h"
#include "util/result.h"

namespace quorvel::inspect {

class ProjectIo {
 public:
  /// Swaps the standard streams: fails (with nothing changed) when standard output is not a
  /// terminal, or when no terminal to read keys from or no file to hold output in can be had.
  static Result<std::unique_ptr<ProjectIo>> begin();
  /// Ends as `end` does when it was not called; what was held is then lost.
  ~ProjectIo();
  ProjectIo(const ProjectIo&) = delete;
  ProjectIo& operator=(const ProjectIo&) = delete;

  /// The inspector's own descriptors of the terminal, and the held file.
  term::Terminal terminal() const;
  /// Gives descriptors 0-2 back what they were while `fn` runs a program the user works in
  /// (the editor).
  void lend(const std::function<void()>& fn);
  /// Puts descriptors 0-2 back and returns what was held (up to `HeldOutput::kLimit` bytes
  /// of the file, with a note of the rest); empty after the first call.
  std::string end();

 private:
  ProjectIo() = default;
  void swap_in() const;
  void put_back() const;
  process::UniqueFd input_, output_, held_, null_;
  /// The descriptors 0-2 found at the start, kept close-on-exec; none for one that was closed.
  process::UniqueFd saved_[3];
  bool ended_ = true;
};

}  // namespace quorvel::inspect
