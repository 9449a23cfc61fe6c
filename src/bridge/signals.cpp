#include "bridge/signals.h"

#include <Python.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "process/fatal_signal.h"

namespace quorvel::bridge {
namespace {

std::atomic<bool> requested{false};
// Whether a SIGINT from outside the process (the terminal's Ctrl+C) arrived during the run.
std::atomic<bool> g_from_outside{false};

// Set before the handler is installed, on the interpreter thread.
pid_t g_process = 0;
pid_t g_interpreter_thread = 0;
struct sigaction g_python_action {};

void pass_sigint_on(int sig, siginfo_t* info, void* context) {
  const int saved = errno;
  // Workers lead process groups of their own, out of the terminal's reach: they hear the key
  // now, with this process, as they would in its group, so that what they finish from here on
  // comes after the key and is not taken for work done before it. Not a SIGINT this process
  // sent itself (a test run here that checks its own handling of one, or the relay below): it
  // never reached the terminal's job either.
  const bool from_here = info != nullptr && info->si_code <= 0 && info->si_pid == ::getpid();
  if (!from_here) {
    process::signal_child_groups(sig);
    // Kept apart from the KeyboardInterrupt Python raises: the code that was running may catch
    // that one and carry on, and the key would be lost on the run.
    g_from_outside.store(true);
  }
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

// The hook that was in place before the run's: every other unraisable exception goes to it.
PyObject* g_previous_hook = nullptr;

// A KeyboardInterrupt raised inside code Python does not let raise (a weak reference's callback,
// as the import system's module locks use, or an object's __del__) comes here and would be
// printed and dropped: the key pressed while such code ran would be lost. The interrupt is made
// pending again instead, and is raised by the code that runs next. Written in C, so that no
// Python code of the hook itself comes after it to take it.
PyObject* keep_interrupt(PyObject*, PyObject* unraisable) {
  PyObject* type = PyObject_GetAttrString(unraisable, "exc_type");
  if (type == nullptr) return nullptr;
  const bool interrupt =
      PyType_Check(type) != 0 && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type),
                                                  reinterpret_cast<PyTypeObject*>(PyExc_KeyboardInterrupt)) != 0;
  Py_DECREF(type);
  if (interrupt) {
    (void)PyErr_SetInterruptEx(SIGINT);
    Py_RETURN_NONE;
  }
  return PyObject_CallOneArg(g_previous_hook, unraisable);
}

PyMethodDef g_keep_interrupt{"keep_interrupt", keep_interrupt, METH_O, nullptr};

// Installs keep_interrupt as sys.unraisablehook; the hook in place before is kept.
bool install_keep_interrupt() {
  PyObject* previous = PySys_GetObject("unraisablehook");  // borrowed
  if (previous == nullptr) return false;
  PyObject* ours = PyCFunction_New(&g_keep_interrupt, nullptr);
  if (ours == nullptr) {
    PyErr_Clear();
    return false;
  }
  Py_INCREF(previous);
  g_previous_hook = previous;
  const bool set = PySys_SetObject("unraisablehook", ours) == 0;
  Py_DECREF(ours);
  if (!set) {
    PyErr_Clear();
    Py_CLEAR(g_previous_hook);
  }
  return set;
}

// Puts the previous hook back, unless the run's code set one of its own meanwhile.
void remove_keep_interrupt() {
  PyObject* current = PySys_GetObject("unraisablehook");  // borrowed
  if (current != nullptr && PyCFunction_Check(current) != 0 &&
      PyCFunction_GET_FUNCTION(current) == reinterpret_cast<PyCFunction>(keep_interrupt)) {
    if (PySys_SetObject("unraisablehook", g_previous_hook) != 0) PyErr_Clear();
  }
  Py_CLEAR(g_previous_hook);
}

}  // namespace

SigintToInterpreterThread::SigintToInterpreterThread() {
  struct sigaction current {};
  if (::sigaction(SIGINT, nullptr, &current) != 0 || is_pass_on(current)) return;  // a nested run
  const bool sets_handler = (current.sa_flags & SA_SIGINFO) != 0
                                ? current.sa_sigaction != nullptr
                                : current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
  if (!sets_handler) return;
  process::forget_child_group_interrupts();
  g_from_outside.store(false);
  hook_installed_ = install_keep_interrupt();
  g_python_action = current;
  g_process = ::getpid();
  g_interpreter_thread = static_cast<pid_t>(::syscall(SYS_gettid));
  struct sigaction ours = current;
  ours.sa_flags |= SA_SIGINFO;
  ours.sa_sigaction = pass_sigint_on;
  installed_ = ::sigaction(SIGINT, &ours, nullptr) == 0;
}

SigintToInterpreterThread::~SigintToInterpreterThread() {
  if (hook_installed_) remove_keep_interrupt();
  if (!installed_) return;
  process::forget_child_group_interrupts();
  // Python code of the run may have set a handler of its own meanwhile: that one stays.
  struct sigaction current {};
  if (::sigaction(SIGINT, nullptr, &current) == 0 && is_pass_on(current))
    (void)::sigaction(SIGINT, &g_python_action, nullptr);
  // A key after the summary must not be taken for one pressed during a later run in this
  // process, which may not put the handler in place (SIGINT ignored there).
  g_from_outside.store(false);
}

void request_interrupt() { requested.store(true); }
bool interrupt_requested() { return requested.load(); }
bool interrupted_from_outside() { return g_from_outside.load(); }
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
