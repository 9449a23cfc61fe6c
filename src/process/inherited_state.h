#pragma once
// What a child process takes over from this one when it is started: its environment, its
// working directory and the process attributes that survive exec. A child started early from a
// copy of this state is the same as one started now when the two copies are equal.

#include <string>
#include <vector>

namespace quorvel::process {

struct InheritedState {
  /// The environment's "NAME=value" entries, in the order the process holds them.
  std::vector<std::string> env;
  /// The working directory; empty when it cannot be read.
  std::string cwd;
  /// The other attributes exec keeps, in one text: the file mode mask, the ignored signals,
  /// the resource limits, the allowed processors and the scheduling priority.
  std::string attributes;
  /// The file descriptors a child inherits (number, device, inode, access mode), in one text.
  std::string descriptors;

  bool operator==(const InheritedState&) const = default;
};

/// This process's `attributes` now, alone: cheaper than the whole state.
std::string inherited_attributes();

/// This process's state now. Reads the environment without locking it: call it from the thread
/// that may change the environment (the interpreter thread) or while nothing else does.
InheritedState capture_inherited_state();

}  // namespace quorvel::process
