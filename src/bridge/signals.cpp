#include "bridge/signals.h"

#include <Python.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace quorvel::bridge {
namespace {

std::atomic<bool> requested{false};

// Set before the handler is installed, on the interpreter thread.
pid_t g_process = 0;
pid_t g_interpreter_thread = 0;
struct sigaction g_python_action {};

void pass_sigint_on(int sig, siginfo_t* info, void* context) {
  const int saved = errno;
  if (::getpid() == g_process && static_cast<pid_t>(::syscall(SYS_gettid)) != g_interpreter_thread &&
      ::syscall(SYS_tgkill, g_process, g_interpreter_thread, sig) == 0) {
    errno = saved;
    return;
  }
  errno = saved;
  if ((g_python_action.sa_flags & SA_SIGINFO) != 0) g_python_action.sa_sigaction(sig, info, context);
  else g_python_action.sa_handler(sig);
}

bool is_pass_on(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == pass_sigint_on;
}

}  // namespace

SigintToInterpreterThread::SigintToInterpreterThread() {
  struct sigaction current {};
  if (::sigaction(SIGINT, nullptr, &current) != 0 || is_pass_on(current)) return;  // a nested run
  const bool sets_handler = (current.sa_flags & SA_SIGINFO) != 0
                                ? current.sa_sigaction != nullptr
                                : current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
  if (!sets_handler) return;
  g_python_action = current;
  g_process = ::getpid();
  g_interpreter_thread = static_cast<pid_t>(::syscall(SYS_gettid));
  struct sigaction ours = current;
  ours.sa_flags |= SA_SIGINFO;
  ours.sa_sigaction = pass_sigint_on;
  installed_ = ::sigaction(SIGINT, &ours, nullptr) == 0;
}

SigintToInterpreterThread::~SigintToInterpreterThread() {
  if (!installed_) return;
  // Python code of the run may have set a handler of its own meanwhile: that one stays.
  struct sigaction current {};
  if (::sigaction(SIGINT, nullptr, &current) == 0 && is_pass_on(current))
    (void)::sigaction(SIGINT, &g_python_action, nullptr);
}

void request_interrupt() { requested.store(true); }
bool interrupt_requested() { return requested.load(); }
void clear_interrupt_request() { requested.store(false); }

bool signal_interrupted() {
  if (interrupt_requested()) return true;
  if (PyErr_CheckSignals() == 0) return false;
  PyErr_Clear();
  return true;
}

bool signal_arrived_unlocked() {
  PyGILState_STATE gil = PyGILState_Ensure();
  const bool arrived = PyErr_CheckSignals() != 0;
  if (arrived) PyErr_Clear();
  PyGILState_Release(gil);
  return arrived;
}

void drop_pending_signals() {
  if (PyErr_CheckSignals() != 0) PyErr_Clear();
}

bool signal_interrupted_unlocked() {
  PyGILState_STATE gil = PyGILState_Ensure();
  bool stopped = signal_interrupted();
  PyGILState_Release(gil);
  return stopped;
}

}  // namespace quorvel::bridge
