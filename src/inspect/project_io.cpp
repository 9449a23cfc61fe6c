/*
 * Redirects descriptors 0-2 of this process while the inspector runs. begin duplicates the
 * terminal and the original streams to close-on-exec descriptors numbered 3 or higher. It then
 * points stdin at /dev/null and stdout and stderr at an unnamed temporary file, and hands that
 * file to HeldOutput. lend and end restore the saved descriptors through put_back; lend reapplies
 * swap_in afterwards, while end reads back what the held file collected. ended_ starts true, so a
 * ProjectIo dropped by a failing begin does nothing in its destructor.
 */
#include "inspect/project_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "inspect/held_output.h"
#include "process/fd.h"

namespace quorvel::inspect {
namespace {

std::string os_error(std::string_view what) { return std::string(what) + ": " + process::os_error_text(errno); }

// An unnamed file in the temporary directory (TMPDIR, else /tmp): nothing of it outlives the
// process.
int open_held_file() {
  const char* env = std::getenv("TMPDIR");
  int fd = -1;
  // Tries TMPDIR when it is set and non-empty, then /tmp. O_TMPFILE gives a file with no name;
  // where that fails, mkostemp creates a named file that is unlinked at once, so only the
  // descriptor keeps it alive.
  for (const std::string& dir : {std::string(env && *env ? env : "/tmp"), std::string("/tmp")}) {
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string name = dir + "/quorvel-inspect-XXXXXX";
    fd = ::mkostemp(name.data(), O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      ::unlink(name.c_str());
      return fd;
    }
  }
  // Both directories failed, so this is -1, and errno from the last attempt is what begin reports.
  return fd;
}

}  // namespace

Result<std::unique_ptr<ProjectIo>> ProjectIo::begin() {
  if (isatty(STDOUT_FILENO) != 1) return fail(std::string(term::kNotATerminal));
  std::unique_ptr<ProjectIo> io(new ProjectIo());
  // Keys come from standard input when it is the terminal, else from the terminal itself.
  io->input_ = process::UniqueFd(isatty(STDIN_FILENO) == 1 ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3)
                                                           : ::open("/dev/tty", O_RDWR | O_CLOEXEC));
  if (!io->input_) return fail(os_error("cannot open /dev/tty"));
  io->output_ = process::UniqueFd(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!io->output_) return fail(os_error("cannot duplicate standard output"));
  io->held_ = process::UniqueFd(open_held_file());
  if (!io->held_) return fail(os_error("cannot make a file to hold the project's output"));
  io->null_ = process::UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!io->null_) return fail(os_error("cannot open /dev/null"));
  // A descriptor among 0-2 that was closed at the start yields an empty UniqueFd, which put_back
  // turns back into a close.
  for (int i = 0; i < 3; ++i) io->saved_[i] = process::UniqueFd(::fcntl(i, F_DUPFD_CLOEXEC, 3));
  // From here on the destructor's call to end restores the original streams.
  io->ended_ = false;
  io->swap_in();
  HeldOutput::instance().divert(io->held_.get());
  return io;
}

// dup2 clears close-on-exec on 0-2: the children the project starts read and write the same.
void ProjectIo::swap_in() const {
  ::dup2(null_.get(), STDIN_FILENO);
  ::dup2(held_.get(), STDOUT_FILENO);
  ::dup2(held_.get(), STDERR_FILENO);
}

void ProjectIo::put_back() const {
  for (int i = 0; i < 3; ++i) {
    if (saved_[i]) {
      ::dup2(saved_[i].get(), i);
    } else {
      ::close(i);
    }
  }
}

term::Terminal ProjectIo::terminal() const {
  return term::Terminal{input_.get(), output_.get(), held_.get(), HeldOutput::kLimit};
}

void ProjectIo::lend(const std::function<void()>& fn) {
  // After end the streams are already the originals, so fn simply runs without swapping.
  if (ended_) return fn();
  put_back();
  fn();
  swap_in();
}

std::string ProjectIo::end() {
  if (ended_) return {};
  ended_ = true;
  // HeldOutput stops writing into the held file before the descriptors are restored and the file
  // is read back.
  HeldOutput::instance().divert(-1);
  put_back();
  std::string out;
  std::vector<char> buf(HeldOutput::kLimit);
  std::size_t got = 0;
  while (got < buf.size()) {
    // Reads at explicit offsets because the file is open with O_APPEND. EINTR retries the read;
    // zero or any other error ends it.
    ssize_t n = ::pread(held_.get(), buf.data() + got, buf.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.assign(buf.data(), got);
  struct stat st {};
  // If the file holds 1000 bytes more than kLimit, only kLimit bytes are kept and the note reports
  // 1000. A newline is added first, when missing, so the note starts on its own line.
  if (::fstat(held_.get(), &st) == 0 && static_cast<std::size_t>(st.st_size) > got) {
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += dropped_note(static_cast<std::size_t>(st.st_size) - got);
  }
  out += HeldOutput::instance().take();
  return out;
}

ProjectIo::~ProjectIo() { (void)end(); }

}  // namespace quorvel::inspect
