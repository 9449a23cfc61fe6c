#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "channel/channel.h"

using namespace quorvel::channel;
using namespace std::chrono_literals;

TEST(Channel, ManyProducersKeepEachOwnOrder) {
  for (bool bounded_queue : {true, false}) {
    SCOPED_TRACE(bounded_queue ? "bounded" : "unbounded");
    auto [tx, rx] = bounded_queue ? bounded<std::pair<int, int>>(4) : unbounded<std::pair<int, int>>();
    constexpr int kProducers = 4, kEach = 2000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
      producers.emplace_back([p, tx = tx] {
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({p, i}));
      });
    tx.reset();
    std::vector<int> next(kProducers, 0);
    int total = 0;
    for (;;) {
      auto v = rx.receive();
      if (!v) {
        EXPECT_EQ(RecvError::Disconnected, v.error());
        break;
      }
      EXPECT_EQ(next[v->first]++, v->second);
      ++total;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(kProducers * kEach, total);
  }
}

TEST(Channel, TryReceiveTellsEmptyFromDisconnected) {
  auto [tx, rx] = unbounded<int>();
  EXPECT_EQ(RecvError::Empty, rx.try_receive().error());
  auto copy = tx;
  ASSERT_TRUE(copy.send(1));
  tx.reset();
  EXPECT_EQ(1, *rx.try_receive());
  EXPECT_EQ(RecvError::Empty, rx.try_receive().error());  // the copy still holds the channel
  ASSERT_TRUE(copy.send(2));
  copy.reset();
  EXPECT_EQ(2, *rx.try_receive());  // queued values outlive their senders
  EXPECT_EQ(RecvError::Disconnected, rx.try_receive().error());
  EXPECT_EQ(RecvError::Disconnected, rx.receive_for(1h).error());
}

TEST(Channel, ReceiveWithDeadline) {
  auto [tx, rx] = bounded<int>(2);
  EXPECT_EQ(RecvError::Timeout, rx.receive_for(10ms).error());
  EXPECT_EQ(RecvError::Timeout, rx.receive_until(Receiver<int>::Clock::now() - 1s).error());

  ASSERT_TRUE(tx.send(5));
  EXPECT_EQ(5, *rx.receive_until(Receiver<int>::Clock::now() - 1s));  // a queued value beats a past deadline

  std::thread late([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.send(6);
  });
  // The longest time-out saturates to the clock's far end and still waits, not times out.
  EXPECT_EQ(6, *rx.receive_for(Receiver<int>::Clock::duration::max()));
  late.join();
  EXPECT_EQ(RecvError::Disconnected, rx.receive_for(1h).error());

  // A wait that must react to signals asks its callback while nothing arrives.
  auto [tx2, rx2] = unbounded<int>();
  int asked = 0;
  EXPECT_EQ(RecvError::Interrupted, rx2.receive_interruptible([&] { return ++asked == 2; }).error());
  EXPECT_EQ(2, asked);
  ASSERT_TRUE(tx2.send(7));
  EXPECT_EQ(7, *rx2.receive_interruptible([] { return true; }));  // a queued value comes first

  // A huge time-out saturates instead of wrapping into the past.
  auto far = Receiver<int>::deadline_after(Receiver<int>::Clock::duration::max());
  EXPECT_EQ(Receiver<int>::Clock::time_point::max(), far);
}

TEST(Channel, LastSenderDroppedWakesBlockedReceiver) {
  auto [tx, rx] = unbounded<int>();
  auto waiting = std::async(std::launch::async, [&rx] { return rx.receive().error(); });
  std::this_thread::sleep_for(10ms);
  tx.reset();
  ASSERT_EQ(std::future_status::ready, waiting.wait_for(10s));
  EXPECT_EQ(RecvError::Disconnected, waiting.get());
}

TEST(Channel, ReceiverDroppedReleasesBlockedSender) {
  auto [tx, rx] = bounded<std::string>(1);
  ASSERT_TRUE(tx.send("fills the queue"));
  auto blocked = std::async(std::launch::async, [tx = tx]() mutable { return tx.send("waits"); });
  EXPECT_EQ(std::future_status::timeout, blocked.wait_for(20ms));
  rx.reset();
  ASSERT_EQ(std::future_status::ready, blocked.wait_for(10s));
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(tx.send("after"));
}

TEST(Channel, SendAllQueuesARunInOrder) {
  // Runs longer than a bounded queue wait for room; runs of several senders never interleave
  // out of order, and each arrives whole.
  for (std::size_t capacity : {std::size_t{0}, std::size_t{3}}) {
    SCOPED_TRACE(capacity);
    auto [tx, rx] = make_channel<std::pair<int, int>>(capacity);
    constexpr int kProducers = 3, kRuns = 200, kRun = 7;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
      producers.emplace_back([p, tx = tx] {
        std::vector<std::pair<int, int>> run;
        for (int r = 0, i = 0; r < kRuns; ++r) {
          for (int k = 0; k < kRun; ++k) run.emplace_back(p, i++);
          ASSERT_TRUE(tx.send_all(run));
          ASSERT_TRUE(run.empty());
        }
      });
    tx.reset();
    std::vector<int> next(kProducers, 0);
    int total = 0;
    while (auto v = rx.receive()) {
      EXPECT_EQ(next[v->first]++, v->second);
      ++total;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(kProducers * kRuns * kRun, total);
  }

  // A receiver that is gone takes nothing; the run is dropped.
  auto [tx, rx] = bounded<int>(2);
  rx.reset();
  std::vector<int> run{1, 2, 3};
  EXPECT_FALSE(tx.send_all(run));
  EXPECT_TRUE(run.empty());
}
