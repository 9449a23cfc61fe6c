#include "process/empty_stdin.h"

#include <fcntl.h>
#include <unistd.h>

namespace quorvel::process {

EmptyStdin::EmptyStdin() {
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) return;  // tests then read the real input, as before
  if (null == 0) {
    // There was no standard input: the null device is it now, and goes again at the end.
    ::fcntl(0, F_SETFD, 0);
    swapped_ = true;
    return;
  }
  saved_ = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  // dup2 clears close-on-exec on the new descriptor 0: children read the null device too.
  swapped_ = ::dup2(null, 0) == 0;
  ::close(null);
}

EmptyStdin::~EmptyStdin() {
  if (!swapped_) {
    if (saved_ >= 0) ::close(saved_);
    return;
  }
  if (saved_ >= 0) {
    ::dup2(saved_, 0);
    ::close(saved_);
  } else {
    ::close(0);
  }
}

}  // namespace quorvel::process
