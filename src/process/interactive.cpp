/*
 * Ignores SIGINT and SIGQUIT while an object lives, and puts back the earlier actions when it is
 * destroyed.
 */
#include "process/interactive.h"

namespace quorvel::process {

IgnoreInteractiveSignals::IgnoreInteractiveSignals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // The previous action is kept here so that the destructor can restore exactly it.
  sigaction(SIGINT, &ignore, &old_int_);
  sigaction(SIGQUIT, &ignore, &old_quit_);
}

IgnoreInteractiveSignals::~IgnoreInteractiveSignals() {
  sigaction(SIGINT, &old_int_, nullptr);
  sigaction(SIGQUIT, &old_quit_, nullptr);
}

}  // namespace quorvel::process
