#include "worker_session/spare_interpreter.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log/log.h"
#include "process/fd.h"
#include "process/inherited_state.h"

namespace quorvel::worker_session {
namespace {

constexpr std::string_view kLogTarget = "_quorvel::worker_session";

struct Spare {
  process::Child child;
  process::UniqueFd socket;
  /// What it inherited besides its environment, directory and descriptors (it replaces all but
  /// standard error with those it is sent): it cannot check that itself.
  std::string attributes;
};

std::mutex spare_mutex;
std::optional<Spare> spare;  // guarded by spare_mutex

std::optional<Spare> take_spare() {
  std::lock_guard lock(spare_mutex);
  return std::exchange(spare, std::nullopt);
}

// Killed rather than told: it may still be loading modules, and holds nothing of the run's.
void let_go(Spare& s) {
  (void)s.child.kill();
  (void)s.child.wait();
}

}  // namespace

void offer_spare_interpreter(pid_t pid, int socket) {
  // Where pidfds are missing, the end of the socket is how the spare learns the run is gone.
  process::make_parent_only(socket);
  Spare offered{process::Child::forked(pid), process::UniqueFd(socket), process::inherited_attributes()};
  std::optional<Spare> before;
  {
    std::lock_guard lock(spare_mutex);
    before = std::exchange(spare, std::move(offered));
  }
  if (before) let_go(*before);
}

void dismiss_spare_interpreter() {
  if (auto s = take_spare()) let_go(*s);
}

std::optional<process::Child> start_on_spare_interpreter(std::size_t count, std::span<const int> worker_fds,
                                                         const process::InheritedState* pinned) {
  std::optional<Spare> s = take_spare();
  if (!s) return std::nullopt;
  // A test run in this process may have closed the socket, and its number name another file
  // now: the request, with the workers' pipes, would go there.
  if (!s->socket.names_its_file()) {
    QLOG(Debug, kLogTarget, "the spare interpreter's socket was closed under it");
    let_go(*s);
    return std::nullopt;
  }
  if (process::inherited_attributes() != s->attributes) {
    QLOG(Debug, kLogTarget, "this process's inherited attributes changed since the spare interpreter was forked");
    let_go(*s);
    return std::nullopt;
  }
  auto input = process::make_pipe();
  auto output = process::make_pipe();
  if (!input || !output) {
    let_go(*s);
    return std::nullopt;
  }
  const process::InheritedState now = pinned ? process::InheritedState{} : process::capture_inherited_state();
  const process::InheritedState& wanted = pinned ? *pinned : now;
  std::string state = wanted.cwd;
  state.push_back('\0');
  for (const auto& entry : wanted.env) {
    state += entry;
    state.push_back('\0');
  }
  std::vector<int> fds{input->read.get(), output->write.get()};
  fds.insert(fds.end(), worker_fds.begin(), worker_fds.end());
  std::string request = fmt::format("{} {}\n", count, state.size()) + state;
  if (auto sent = process::send_with_fds(s->socket.get(), request, fds); !sent) {
    QLOG(Debug, kLogTarget, "the spare interpreter could not be reached",
         {log::field("error", process::os_error_text(sent.error()))});
    let_go(*s);
    return std::nullopt;
  }
  process::Child starter = std::move(s->child);
  starter.stdin_pipe = std::move(input->write);
  starter.stdout_pipe = std::move(output->read);
  return starter;
}

}  // namespace quorvel::worker_session
