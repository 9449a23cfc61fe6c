/*
 * Builds a snapshot of the state a child process would inherit from this one: the environment, the
 * working directory, an attributes text and a descriptors text. The attributes text joins the file
 * mode mask line, the ignored signals, the resource limits, the allowed processors and the nice
 * value, in that order. Each number is written with a trailing space by append, and each group
 * opens with a short tag such as "ign " or "rlim ".
 */
#include "process/inherited_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace quorvel::process {
namespace {

void append(std::string& out, unsigned long long value) {
  out += std::to_string(value);
  out += ' ';
}

// Read from /proc: umask() itself changes the mask for a moment, under other threads' feet.
// Opened close-on-exec: a child started meanwhile by another thread must not inherit it.
std::string file_mode_mask() {
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "Umask: ?";
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  std::size_t at = text.find("Umask:");
  if (at == std::string::npos) return "Umask: ?";
  // With no newline after the tag, find returns npos and the subtraction gives a huge count, so
  // substr simply takes the rest of the text.
  return text.substr(at, text.find('\n', at) - at);
}

void ignored_signals(std::string& out) {
  out += "ign ";
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    if (::sigaction(sig, nullptr, &action) != 0) continue;
    // Handlers set with SA_SIGINFO are skipped, because sa_handler and sa_sigaction share storage;
    // only plainly ignored signals add their number.
    if (!(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN) append(out, static_cast<unsigned>(sig));
  }
}

void resource_limits(std::string& out) {
  out += "rlim ";
  for (int resource = 0; resource < RLIM_NLIMITS; ++resource) {
    rlimit limit{};
    if (::getrlimit(static_cast<__rlimit_resource>(resource), &limit) != 0) continue;
    // Each resource adds two numbers, the soft limit and then the hard one; an unlimited value
    // prints as RLIM_INFINITY's number.
    append(out, limit.rlim_cur);
    append(out, limit.rlim_max);
  }
}

void processors_and_priority(std::string& out) {
  cpu_set_t set;
  CPU_ZERO(&set);
  out += "cpus ";
  if (::sched_getaffinity(0, sizeof(set), &set) == 0)
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &set)) append(out, static_cast<unsigned>(cpu));
  // getpriority can legitimately return -1, so only a changed errno marks a failure, which writes
  // "?".
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, 0);
  out += "nice ";
  out += errno == 0 ? std::to_string(nice) : "?";
  out += ' ';
}

// Descriptors without close-on-exec, which a child keeps: the standard streams among them.
void inherited_descriptors(std::string& out) {
  out += "fds ";
  // opendir opens its descriptor close-on-exec.
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  const int own = ::dirfd(dir);
  std::vector<int> fds;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", the listing's own descriptor, and numbers too large for an int.
    if (end == entry->d_name || *end != '\0' || fd == own || fd > INT_MAX) continue;
    fds.push_back(static_cast<int>(fd));
  }
  ::closedir(dir);
  // Sorted because readdir gives no order, so equal states give equal texts.
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) {
    int flags = ::fcntl(fd, F_GETFD);
    // A descriptor closed since the listing fails fcntl and is skipped, like one marked
    // close-on-exec.
    if (flags < 0 || (flags & FD_CLOEXEC)) continue;
    struct stat st {};
    if (::fstat(fd, &st) != 0) continue;
    append(out, static_cast<unsigned>(fd));
    append(out, st.st_dev);
    append(out, st.st_ino);
    append(out, static_cast<unsigned>(::fcntl(fd, F_GETFL) & O_ACCMODE));
  }
}

}  // namespace

std::string inherited_attributes() {
  std::string out = file_mode_mask();
  out += ' ';
  ignored_signals(out);
  resource_limits(out);
  processors_and_priority(out);
  return out;
}

InheritedState capture_inherited_state() {
  InheritedState state;
  for (char** entry = environ; entry && *entry; ++entry) state.env.emplace_back(*entry);
  // getcwd with a null buffer allocates the result; on failure cwd stays empty.
  if (char* cwd = ::getcwd(nullptr, 0)) {
    state.cwd = cwd;
    std::free(cwd);
  }
  state.attributes = inherited_attributes();
  inherited_descriptors(state.descriptors);
  return state;
}

}  // namespace quorvel::process
