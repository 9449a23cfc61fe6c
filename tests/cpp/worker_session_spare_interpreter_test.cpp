/*
 * Checks the spare-interpreter path of worker startup. A Python process is started ahead of time
 * and offered through offer_spare_interpreter, and setup_forked_workers may then fork workers from
 * it instead of starting an interpreter. offer_a_spare builds that spare over a Unix socket pair,
 * while parent_of and gone inspect the resulting processes. The fixture skips when the project's
 * interpreter is missing and dismisses any leftover spare. A separate test covers send_with_fds.
 */
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_interpreter.h"
#include "process/fd.h"
#include "process/process.h"
#include "worker_session/spare_interpreter.h"
#include "worker_session/worker_process.h"

using namespace quorvel;

namespace {

std::string venv_python() { return std::string(QUORVEL_SOURCE_DIR) + "/.venv/bin/python"; }

// The parent of a process, from /proc; 0 when it is gone.
pid_t parent_of(pid_t pid) {
  // The command name in the stat line is in parentheses and may itself hold spaces or parentheses,
  // so parsing starts after the last ')', where the state and then the parent pid follow; a
  // missing file gives empty text and so 0.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  char state = 0;
  int parent = 0;
  std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent);
  return parent;
}

// Signal 0 only checks that the process exists, and a zombie still answers, so gone also means the
// process was reaped.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The spare as the console entry point forks it, only started: the real module serving on the
// socket it finds as descriptor 3. Offered as this process's spare; its pid.
pid_t offer_a_spare() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  // Both ends are owned here: ours is released to the spare registry, and theirs is closed when
  // this function returns, once it has been passed to the child.
  process::UniqueFd ours(ends[0]), theirs(ends[1]);
  process::Command command;
  command.program = venv_python();
  command.args = {"-c", "import _socket\nfrom quorvel._bridge import _spare\n_spare._serve(_socket.socket(fileno=3))"};
  command.passed_fds = {theirs.get()};
  auto child = process::spawn(command);
  if (!child) return 0;
  pid_t pid = child->id();
  worker_session::offer_spare_interpreter(pid, ours.release());
  return pid;
}

class SpareInterpreter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(venv_python().c_str(), X_OK) != 0) GTEST_SKIP() << "no interpreter with the package installed";
  }
  // Dismissing after each test keeps a spare that one test leaves behind from serving the next.
  void TearDown() override { worker_session::dismiss_spare_interpreter(); }
};

}  // namespace

TEST(SendWithFds, TheReceiverGetsWorkingCopiesWithTheBytes) {
  int ends[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends));
  process::UniqueFd a(ends[0]), b(ends[1]);
  auto first = process::make_pipe();
  auto second = process::make_pipe();
  ASSERT_TRUE(first && second);
  const int fds[] = {first->write.get(), second->write.get()};
  ASSERT_TRUE(process::send_with_fds(a.get(), "two\n", fds));

  char data[16] = {};
  // The control buffer must be aligned for cmsghdr and sized by CMSG_SPACE for two ints to hold
  // both descriptors.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 2)];
  iovec part{data, sizeof data};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ASSERT_EQ(4, ::recvmsg(b.get(), &message, 0));
  EXPECT_EQ(std::string("two\n"), std::string(data, 4));
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  ASSERT_NE(nullptr, header);
  // A length of exactly two ints shows that both descriptors arrived in one header.
  ASSERT_EQ(CMSG_LEN(sizeof(int) * 2), header->cmsg_len);
  int received[2];
  std::memcpy(received, CMSG_DATA(header), sizeof received);
  // Each copy writes into its own pipe, in the order sent.
  for (int i = 0; i < 2; ++i) {
    // Each received copy is owned here and closed at the end of its iteration.
    process::UniqueFd copy(received[i]);
    ASSERT_EQ(1, ::write(copy.get(), i == 0 ? "1" : "2", 1));
  }
  char got = 0;
  ASSERT_EQ(1, ::read(first->read.get(), &got, 1));
  EXPECT_EQ('1', got);
  ASSERT_EQ(1, ::read(second->read.get(), &got, 1));
  EXPECT_EQ('2', got);
}

TEST_F(SpareInterpreter, ForksTheWorkersWhenOneIsOffered) {
  pid_t spare = offer_a_spare();
  ASSERT_GT(spare, 0);
  // No interpreter can be started from here: the workers can only come from the spare.
  auto started = worker_session::setup_forked_workers("/nonexistent/python", 2, nullptr, 30);
  ASSERT_TRUE(started.ok());
  ASSERT_EQ(2u, started->size());
  // A parent equal to the spare's pid shows that each worker is the spare's direct child.
  for (auto& worker : *started) EXPECT_EQ(spare, parent_of(worker.child.id()));
  // Taken: a second start finds no spare.
  auto more = worker_session::setup_forked_workers("/nonexistent/python", 2, nullptr, 30);
  ASSERT_TRUE(more.ok());
  EXPECT_TRUE(more->empty());

  std::vector<pid_t> pids;
  for (auto& worker : *started) pids.push_back(worker.child.id());
  worker_session::kill_started(*started);
  // Its workers gone, the starter reaped them and was reaped in turn.
  for (pid_t pid : pids) EXPECT_TRUE(gone(pid)) << "worker " << pid << " is left";
  EXPECT_TRUE(gone(spare));
}

TEST_F(SpareInterpreter, OneForkedBeforeTheEnvironmentChangedDeclinesAndAStarterIsStarted) {
  FakeInterpreter fake("import time\ntime.sleep(30)");
  pid_t spare = offer_a_spare();
  ASSERT_GT(spare, 0);
  ::setenv("QUORVEL_SPARE_TEST", "changed", 1);
  auto started = worker_session::setup_forked_workers(fake.path(), 2, nullptr, 30);
  ::unsetenv("QUORVEL_SPARE_TEST");
  ASSERT_TRUE(started.ok());
  ASSERT_EQ(2u, started->size());
  for (auto& worker : *started) {
    EXPECT_NE(spare, parent_of(worker.child.id()));
    // The workers are children of neither the spare nor this process, so they come from some other
    // starter process.
    EXPECT_NE(::getpid(), parent_of(worker.child.id()));
  }
  EXPECT_TRUE(gone(spare));  // ended and reaped
  worker_session::kill_started(*started);
}

TEST_F(SpareInterpreter, OneLetGoIsKilledAndReaped) {
  pid_t spare = offer_a_spare();
  ASSERT_GT(spare, 0);
  worker_session::dismiss_spare_interpreter();
  EXPECT_TRUE(gone(spare));
  worker_session::dismiss_spare_interpreter();  // none left: nothing happens
}
