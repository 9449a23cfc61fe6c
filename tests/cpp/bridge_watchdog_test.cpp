#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/watchdog.h"
#include "types/exit.h"
#include "types/item.h"

using namespace quorvel;
using bridge::TestWatchdog;
using namespace std::chrono_literals;

namespace {

types::TestItem item(const char* name) {
  types::TestItem t;
  t.fn_name = types::SharedText(name);
  t.node_id = types::NodeId::make("a.py", name, std::nullopt);
  return t;
}

// Stands in for the run's end: says what overran and ends the process as the real action does.
void report_and_exit(const TestWatchdog::Watched& what, double limit_secs, double elapsed_ms) {
  std::string name = what.item ? std::string(what.item->node_id.view()) : what.scope;
  std::fprintf(stderr, "overran: %s limit=%g past_limit=%d\n", name.c_str(), limit_secs,
               elapsed_ms >= limit_secs * 1000.0 ? 1 : 0);
  std::fflush(stderr);
  std::_Exit(7);
}

}  // namespace

// The interpreter thread is stuck in each case: only the watchdog's own thread can end the run.
TEST(TestWatchdogDeathTest, TakesTheRunOverOnceTheLimitIsPast) {
  const types::TestItem stuck = item("test_stuck");
  EXPECT_EXIT(
      {
        TestWatchdog w(0s, report_and_exit);
        w.begin(stuck, 0.05);
        std::this_thread::sleep_for(30s);
      },
      ::testing::ExitedWithCode(7), "overran: a.py::test_stuck limit=0.05 past_limit=1");
  EXPECT_EXIT(
      {
        TestWatchdog w(0s, report_and_exit);
        w.begin_scope("end_module(a.py)", 0.05);
        std::this_thread::sleep_for(30s);
      },
      ::testing::ExitedWithCode(7), "overran: end_module\\(a.py\\) limit=0.05 past_limit=1");
  // A lowered limit still counts from the test's start, so it can be past at once: counted
  // from the change instead, it would run out only after the process ended by itself.
  EXPECT_EXIT(
      {
        TestWatchdog w(0s, report_and_exit);
        w.begin(stuck, 3600.0);
        std::this_thread::sleep_for(1s);
        w.set_limit(0.8);
        std::this_thread::sleep_for(500ms);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(7), "overran: a.py::test_stuck limit=0.8 past_limit=1");
  // An action that returns does not let the stuck run go on.
  EXPECT_EXIT(
      {
        TestWatchdog w(0s, [](const TestWatchdog::Watched&, double, double) {});
        w.begin(stuck, 0.05);
        std::this_thread::sleep_for(30s);
      },
      ::testing::ExitedWithCode(types::exit_code::kStopped), "");
}

TEST(TestWatchdog, NeverActsOnWhatEndsInTimeOrIsNotTimed) {
  std::atomic<int> overruns{0};
  {
    TestWatchdog w(0s, [&](const TestWatchdog::Watched&, double, double) { ++overruns; });
    const types::TestItem quick = item("test_quick");
    // Many short tests and scope ends, each well inside its limit, while the thread waits.
    for (int i = 0; i < 200; ++i) {
      w.begin(quick, 5.0);
      w.end();
      w.begin_scope("end_module(a.py)", 5.0);
      w.end();
    }
    // Not timed: no limit, a limit taken away, and limits no run can reach or that make no sense.
    w.begin(quick, std::nullopt);
    std::this_thread::sleep_for(50ms);
    w.end();
    w.begin(quick, 0.3);
    w.set_limit(std::nullopt);
    std::this_thread::sleep_for(400ms);
    w.end();
    for (double limit : {1e300, -1.0, 0.0}) {
      w.begin(quick, limit);
      std::this_thread::sleep_for(20ms);
      w.end();
    }
    // Nothing in flight any more: a limit that ran out while idle is no overrun.
    std::this_thread::sleep_for(50ms);
  }  // the destructor stops and joins the thread
  EXPECT_EQ(0, overruns.load());
}
