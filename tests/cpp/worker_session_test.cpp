#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "process/fd.h"
#include "worker_session/worker_process.h"

using namespace quorvel;
using namespace quorvel::worker_session;
using namespace std::chrono_literals;

namespace {

// Collects the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    ::setenv(log::kEnvVar, "warn", 0);
    log::install_from_env();
    log::set_writer([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::set_writer(nullptr); }
  std::vector<std::string> matching(std::string_view needle) {
    std::lock_guard lock(mu_);
    std::vector<std::string> found;
    for (auto& l : lines_)
      if (l.find(needle) != std::string::npos) found.push_back(l);
    return found;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Stands in for the interpreter: an executable Python script that ignores the
// "-m quorvel._bridge.worker" it is given and runs `body` instead.
class FakeInterpreter {
 public:
  explicit FakeInterpreter(const std::string& body) {
    char tmpl[] = "/tmp/quorvel-worker-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/python";
    {
      std::ofstream f(path_);
      f << "#!/usr/bin/env python3\nimport sys\nout = sys.stdout.buffer\n" << body << "\n";
    }
    ::chmod(path_.c_str(), 0755);
  }
  ~FakeInterpreter() { std::filesystem::remove_all(dir_); }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

WorkerProcess start(const FakeInterpreter& fake) {
  auto r = setup_worker_process(fake.path());
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r->has_value());
  return std::move(**r);
}

// Every line until the channel closes; fails the test instead of hanging.
std::vector<std::string> all_lines(WorkerProcess& w) {
  std::vector<std::string> lines;
  for (;;) {
    auto line = w.lines.receive_for(20s);
    if (!line) {
      EXPECT_EQ(channel::RecvError::Disconnected, line.error());
      return lines;
    }
    lines.push_back(std::move(*line));
  }
}

}  // namespace

TEST(WorkerProcess, DeliversLinesAsWritten) {
  FakeInterpreter fake(R"(out.write(b"first\n\nlast without newline"))");
  WorkerProcess w = start(fake);
  EXPECT_EQ((std::vector<std::string>{"first\n", "\n", "last without newline"}), all_lines(w));
  EXPECT_EQ(0, w.child.wait()->code());
}

TEST(WorkerProcess, InputIsBufferedUntilFlushAndClosedOnDrop) {
  // Echoes each task line back and exits at end of input.
  FakeInterpreter fake(R"(
for line in sys.stdin.buffer:
    out.write(b"got " + line)
    out.flush()
out.write(b"bye\n")
)");
  WorkerProcess w = start(fake);
  ASSERT_TRUE(w.stdin.write("task 1\n").ok());
  EXPECT_EQ(channel::RecvError::Timeout, w.lines.receive_for(50ms).error());
  ASSERT_TRUE(w.stdin.flush().ok());
  EXPECT_EQ("got task 1\n", *w.lines.receive_for(20s));

  ASSERT_TRUE(w.stdin.write("task 2\n").ok());
  { auto dropped = std::move(w.stdin); }  // flushes, then the worker reads end of input
  EXPECT_EQ((std::vector<std::string>{"got task 2\n", "bye\n"}), all_lines(w));
  EXPECT_EQ(0, w.child.wait()->code());
}

TEST(WorkerProcess, CutsOverlongLines) {
  LogCapture logs;
  // Lines of exactly the cap, one byte over, and one whose cut splits a two-byte character.
  FakeInterpreter fake(R"(
cap = 10485760
out.write(b"a" * (cap - 1) + b"\n")
out.write(b"b" * cap + b"\n")
out.write(b"c" * (cap - 1) + "é".encode() + b"\n")
)");
  WorkerProcess w = start(fake);
  auto lines = all_lines(w);
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ(std::string(kMaxLineBytes - 1, 'a') + "\n", lines[0]);
  EXPECT_EQ(std::string(kMaxLineBytes, 'b'), lines[1]);
  EXPECT_EQ(std::string(kMaxLineBytes - 1, 'c') + "\xEF\xBF\xBD", lines[2]);

  auto cut = logs.matching("Worker stdout line exceeds 10485760 bytes — truncating");
  ASSERT_EQ(2u, cut.size());
  EXPECT_NE(std::string::npos, cut[0].find("_quorvel::worker_session"));
  EXPECT_NE(std::string::npos, cut[0].find("len=10485761"));
  EXPECT_NE(std::string::npos, cut[1].find("len=10485762"));
  EXPECT_EQ(1u, logs.matching("invalid UTF-8 on worker stdout").size());
  (void)w.child.wait();
}

TEST(WorkerProcess, ReplacesUndecodableBytes) {
  LogCapture logs;
  FakeInterpreter fake(R"(out.write(b"ok\xff\xfe then \xe2\x82x\n"))");
  WorkerProcess w = start(fake);
  EXPECT_EQ((std::vector<std::string>{"ok\xEF\xBF\xBD\xEF\xBF\xBD then \xEF\xBF\xBDx\n"}), all_lines(w));
  auto warned = logs.matching("invalid UTF-8 on worker stdout — replacing the undecodable bytes");
  ASSERT_EQ(1u, warned.size());
  EXPECT_NE(std::string::npos, warned[0].find("error=invalid utf-8 sequence of 1 bytes from index 2"));
  (void)w.child.wait();
}

TEST(DecodeWorkerLine, LossyDecoding) {
  LogCapture logs;
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain ascii\n", "plain ascii\n"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // 2, 3, 4 bytes
      {"\xC0\xAF", r + r},                    // overlong lead bytes are never valid
      {"\xE0\x80\xAF", r + r + r},            // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},            // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},    // above U+10FFFF
      {"\xF0\x9F\x98", r},                    // cut short: one replacement
      {"\xE2\x82x", r + "x"},                 // maximal subpart, then the next character
      {"\x80", r},                            // a lone continuation byte
  };
  for (auto& c : cases) EXPECT_EQ(c.out, decode_worker_line(c.in)) << c.in;
}

TEST(WorkerProcess, KillThenWaitLeavesNoZombie) {
  FakeInterpreter fake("import time\ntime.sleep(30)");
  WorkerProcess w = start(fake);
  pid_t pid = w.child.id();
  ASSERT_TRUE(w.child.kill().ok());
  EXPECT_EQ(SIGKILL, w.child.wait()->signal());
  int status;
  EXPECT_EQ(-1, ::waitpid(pid, &status, WNOHANG));
  EXPECT_EQ(ECHILD, errno);
  // The reader sees end of output once the process is gone.
  EXPECT_TRUE(all_lines(w).empty());
}

TEST(WorkerProcess, MissingInterpreterLogsAndStartsNothing) {
  LogCapture logs;
  auto r = setup_worker_process("/nonexistent/python3");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  auto lines = logs.matching("failed to spawn worker: No such file or directory");
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("ERROR _quorvel::worker_session"));
}

TEST(ReadWorkerLines, BoundedQueueBlocksReaderUntilReceiverDropped) {
  auto pipe = process::make_pipe();
  ASSERT_TRUE(pipe.ok());
  std::string lines;
  for (std::size_t i = 0; i <= kLineQueueBound; ++i) lines += "line\n";
  ASSERT_EQ(static_cast<ssize_t>(lines.size()), ::write(pipe->write.get(), lines.data(), lines.size()));

  auto [tx, rx] = channel::bounded<std::string>(kLineQueueBound);
  auto reader = std::async(std::launch::async, read_worker_lines, std::move(pipe->read), std::move(tx));
  // The write end stays open, so a reader that had queued every line would now wait in a
  // read that dropping the receiver cannot end: only a reader blocked on the full queue
  // finishes below.
  EXPECT_EQ(std::future_status::timeout, reader.wait_for(50ms));
  rx.reset();
  EXPECT_EQ(std::future_status::ready, reader.wait_for(20s));
  pipe->write.reset();  // lets even a faulty reader end, so the test cannot hang
}
