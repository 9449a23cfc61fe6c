// The live bar, the log writer that prints above it, and the terminal reporter on a real
// pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "reporter/factory.h"
#include "reporter/log_writer.h"
#include "reporter/progress_bar.h"
#include "reporter/tty.h"
#include "reporter_records.h"

using namespace quorvel::reporter;
using namespace reporter_records;

namespace {

// Reads whatever is available on a non-blocking descriptor.
std::string drain(int fd) {
  // Reads until `read` returns 0 or fails. On the non-blocking read end, an empty pipe makes it
  // fail at once, so this returns whatever is buffered without waiting.
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (pipe(fds) == 0) {
      r = fds[0];
      w = fds[1];
      // Only the read end is non-blocking, so `drain` never waits.
      fcntl(r, F_SETFL, O_NONBLOCK);
    }
  }
  ~Pipe() {
    close(r);
    close(w);
  }
};

}  // namespace

TEST(LogWriter, EventTextIsCleaned) {
  // The invalid byte 0xFF becomes the UTF-8 replacement character, and trailing spaces and
  // newlines are trimmed.
  EXPECT_EQ("a\xEF\xBF\xBD"
            "b",
            log_writer::clean_event_text("a\xFF"
                                         "b \n\n  "));
  EXPECT_EQ("", log_writer::clean_event_text(" \n\t"));
  EXPECT_EQ("é", log_writer::clean_event_text("é\n"));
}

TEST(LogWriter, PrintsAboveARegisteredBarElsePlainly) {
  Pipe p;
  // The bar writes into the pipe, so its drawing can be read back byte for byte.
  auto bar = std::make_shared<ProgressBar>(3, p.w, true);
  ASSERT_TRUE(bar->set_template("  {pos}/{len}  {msg}"));
  bar->set_message("test_a");
  log_writer::register_bar(bar);
  log_writer::PbMakeWriter make;
  {
    auto w = make.make_writer();
    w.write("first part, ");
    w.write("second part\n\n");
  }
  // Writes are gathered until the writer is destroyed and then emitted as one line with trailing
  // blank lines trimmed. After it the bar is redrawn, starting with "\r" and ending with
  // erase-to-end-of-line. Nothing needs clearing first, because the bar was not yet on screen.
  EXPECT_EQ("first part, second part\n\r  0/3  test_a\x1b[K", drain(p.r));
  {
    auto w = make.make_writer();
    w.write("another");
  }
  // The bar is on screen now, so it is cleared before the line and drawn again after it.
  EXPECT_EQ("\r\x1b[2Kanother\n\r  0/3  test_a\x1b[K", drain(p.r));

  // Once the bar is deregistered, lines go plainly to stderr with trailing spaces trimmed, and
  // none reach the pipe.
  log_writer::deregister();
  testing::internal::CaptureStderr();
  {
    auto w = make.make_writer();
    w.write("after   \n");
  }
  { auto w = make.make_writer(); }  // nothing written: nothing printed
  {
    auto w = make.make_writer();
    w.write("  \n");
  }
  EXPECT_EQ("after\n", testing::internal::GetCapturedStderr());
  EXPECT_EQ("", drain(p.r));
}

TEST(LogWriter, ReporterDroppedWithoutFinishUnhooksItsBar) {
  Pipe p;
  auto bar = std::make_shared<ProgressBar>(1, p.w, true);
  log_writer::register_bar(bar);
  auto tty = std::make_unique<TtyReporter>(ReporterOpts{}, bar);
  // The reporter is destroyed without `finish`; the test asserts that this still unhooks the bar
  // from the log writer.
  tty.reset();
  // Discards whatever the bar wrote so far, so the check below sees only the log line.
  drain(p.r);
  testing::internal::CaptureStderr();
  {
    auto w = log_writer::PbMakeWriter().make_writer();
    w.write("plain");
  }
  EXPECT_EQ("plain\n", testing::internal::GetCapturedStderr());
  EXPECT_EQ("", drain(p.r));
}

TEST(ProgressBar, TemplatesAndTicks) {
  ProgressBar bar(4, -1, false);
  // Rejected: an unknown key, an unknown spinner colour and an unclosed brace.
  EXPECT_FALSE(bar.set_template("{pos} {nope}"));
  EXPECT_FALSE(bar.set_template("{spinner:.mauve}"));
  EXPECT_FALSE(bar.set_template("{pos"));
  ASSERT_TRUE(bar.set_template("  {pos}/{len}  {spinner:.cyan}  {msg} {{x}}"));
  bar.set_tick_strings({"a", "b", ""});
  bar.inc(2);
  bar.set_message("t1, t2");
  // "{{x}}" renders as the literal "{x}". The spinner shows the first tick string in cyan.
  EXPECT_EQ("  2/4  \x1b[36ma\x1b[0m  t1, t2 {x}", bar.render());
  bar.finish_and_clear();
  // After `finish_and_clear` the spinner renders empty and the rest stays.
  EXPECT_EQ("  2/4    t1, t2 {x}", bar.render());
  bar.set_stock_bar_style();
  // The stock style draws a 40-cell bar; at 2 of 4 it is half filled: 20 "#", a ">" and 19 "-".
  EXPECT_EQ("[####################>-------------------] 2/4 t1, t2", bar.render());
}

namespace {

// Just enough of a terminal to see the final screen: printable text, CR, LF, and the
// erase-line sequences; other escape sequences are skipped.
std::vector<std::string> screen_of(const std::string& bytes) {
  // Each row is a list of cells holding one character each, so that column arithmetic works with
  // multi-byte text.
  std::vector<std::vector<std::string>> rows(1);
  std::size_t row = 0, col = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r') {
      col = 0;
      ++i;
    } else if (c == '\n') {
      ++row;
      if (rows.size() <= row) rows.resize(row + 1);
      ++i;
    } else if (c == 0x1b && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < bytes.size() && !(bytes[j] >= 0x40 && bytes[j] <= 0x7e)) ++j;
      std::string params = bytes.substr(i + 2, j - i - 2);
      char final = j < bytes.size() ? bytes[j] : 0;
      if (final == 'K' && params == "2") rows[row].clear();
      if (final == 'K' && params.empty() && rows[row].size() > col) rows[row].resize(col);
      i = j + 1;
    } else {
      // The UTF-8 lead byte gives the character's length, and writing past the row end pads it
      // with spaces.
      std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      if (rows[row].size() <= col) rows[row].resize(col + 1, " ");
      rows[row][col++] = bytes.substr(i, len);
      i += len;
    }
  }
  std::vector<std::string> lines;
  for (auto& r : rows) {
    std::string line;
    for (auto& cell : r) line += cell;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace

TEST(TerminalRun, BarLogLinesAndFailuresShareTheScreen) {
  int master = -1;
  struct winsize ws {};
  ws.ws_row = 40;
  ws.ws_col = 100;
  // The child runs on a pseudo-terminal of 40 rows by 100 columns; the parent reads everything it
  // draws from `master`.
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Child: one terminal run with a log event in the middle, then a second run in the same
    // process, whose log line must not go to the first run's bar.
    quorvel::log::install_from_env();
    ReporterOpts opts;
    opts.items = 3;
    opts.functions = 3;
    opts.name_width = 30;
    auto reporter = make_reporter(opts, true, std::nullopt, std::nullopt, {});
    reporter->test_started(item("t.py::test_one"));
    // Waits while a test is running, so the bar is drawn at least once with that test's name in
    // its message.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    reporter->test_completed(item("t.py::test_one"), passed(), nullptr, 1.0);
    QLOG(Warn, "_quorvel::test", "worker restarted");
    reporter->test_started(item("t.py::test_two"));
    reporter->test_completed(item("t.py::test_two"), failed("boom"), nullptr, 2.0);
    reporter->test_started(item("t.py::test_three"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    reporter->test_completed(item("t.py::test_three"), passed(), nullptr, 1.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int code = reporter->finish({}, false, ReporterSession{});
    reporter.reset();
    QLOG(Warn, "_quorvel::test", "between runs");
    // `_exit` ends the forked child without running the gtest process's destructors or exit
    // handlers again; its status carries `finish`'s result, 1 for the one failure.
    _exit(code);
  }
  std::string bytes;
  for (;;) {
    pollfd pfd{master, POLLIN, 0};
    // Stops after 5 seconds without output or when the read fails.
    if (poll(&pfd, 1, 5000) <= 0) break;
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child is gone
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(1, WEXITSTATUS(status));

  // The bar was drawn while tests ran ...
  EXPECT_NE(std::string::npos, bytes.find("  0/3  test_one")) << bytes;
  EXPECT_NE(std::string::npos, bytes.find("  2/3  test_three")) << bytes;

  // ... and the final screen holds every line in order, with no bar left behind.
  std::vector<std::string> screen = screen_of(bytes);
  std::vector<std::string> interesting;
  for (auto& line : screen) {
    // Log lines are matched by substring, so whatever prefix the log formatter adds, each compares
    // as a fixed token.
    if (line.find("worker restarted") != std::string::npos) interesting.push_back("LOG worker restarted");
    else if (line.find("between runs") != std::string::npos) interesting.push_back("LOG between runs");
    else interesting.push_back(line);
  }
  std::vector<std::string> expected{
      "collected 3 items", "", "LOG worker restarted", " FAIL   test_two                       2.0ms",
      "      └ boom",      "",
  };
  ASSERT_GE(interesting.size(), expected.size()) << bytes;
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(expected[i], interesting[i]) << i << "\n" << bytes;
  std::string all;
  for (auto& l : interesting) all += l + "\n";
  EXPECT_NE(std::string::npos, all.find("  1 failed · 2 passed\n")) << all;
  // The log line written after the reporter was destroyed ends the screen as a plain line, not on
  // the first run's bar.
  EXPECT_TRUE(all.ends_with("LOG between runs\n")) << all;
  // No "n/3" bar text is left on the final screen.
  EXPECT_EQ(std::string::npos, all.find("/3  ")) << all;
}
