#include "bridge/lock_at_exit.h"

#include <Python.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace quorvel::bridge {

bool run_holding_interpreter_lock(std::chrono::milliseconds wait, std::function<void()> fn) {
  // What the locking thread and the waiting one share; the locking thread may outlive the wait.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool locked = false;
    bool done = false;
    bool abandoned = false;
    std::function<void()> fn;
  };
  auto state = std::make_shared<State>();
  state->fn = std::move(fn);
  try {
    std::thread([state] {
      PyGILState_Ensure();
      {
        std::lock_guard lock(state->mu);
        // Too late: the caller went on without Python, and `fn` may name what is gone.
        if (state->abandoned) return;
        state->locked = true;
      }
      state->cv.notify_all();
      state->fn();
      {
        std::lock_guard lock(state->mu);
        state->done = true;
      }
      state->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  std::unique_lock lock(state->mu);
  if (!state->cv.wait_for(lock, wait, [&] { return state->locked; })) {
    state->abandoned = true;
    return false;
  }
  state->cv.wait(lock, [&] { return state->done; });
  return true;
}

bool holds_interpreter_lock() { return Py_IsInitialized() && PyGILState_Check() == 1; }

}  // namespace quorvel::bridge
