/*
 * Tests the retry stage: choosing which items to retry from timing records, rerunning them through
 * a reporter with scripted attempts and a wait hook, merging flaky timings back, and the sleep
 * that checks for signals. `Recorder` logs what a reporter receives. `Script` answers each attempt
 * from a per-id queue and fails when the queue is empty. `no_wait` lets every delay pass at once.
 */
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>

#include "reporter_records.h"
#include "retry/retry.h"

using namespace quorvel;
using types::OutcomeKind;
using namespace reporter_records;

namespace {

types::TestItemPtr ptr(const std::string& id) { return std::make_shared<const types::TestItem>(item(id)); }

struct Recorder : reporter::Reporter {
  std::vector<std::string> events;
  std::vector<types::TestOutcome> outcomes;
  void test_started(const types::TestItem& i) override { events.push_back("start " + i.node_id.str()); }
  void test_completed(const types::TestItem& i, const types::TestOutcome& o, const reporter::ParallelContext* ctx,
                      types::DurationMs) override {
    events.push_back("done " + i.node_id.str() + (ctx ? " ctx" : ""));
    outcomes.push_back(o);
  }
  types::ExitCode finish(const std::vector<types::CollectError>&, bool, const reporter::ReporterSession&) override {
    // The value is not checked by these tests.
    return 255;
  }
};

/// Attempts answer from a script per node id; a missing script answers "failed".
struct Script {
  std::map<std::string, std::deque<std::optional<types::TestOutcome>>> answers;
  std::vector<std::string> calls;
  retry::RunAttempt fn() {
    // Captures `this`, so the `Script` must outlive the function. A `std::nullopt` answer stands
    // for an attempt cut short by an interrupt.
    return [this](const types::TestItem& i) -> std::optional<types::TestOutcome> {
      calls.push_back(i.node_id.str());
      auto& q = answers[i.node_id.str()];
      if (q.empty()) return failed("boom");
      auto o = std::move(q.front());
      q.pop_front();
      return o;
    };
  }
};

retry::Wait no_wait() {
  // Returning true lets the run go on; a false return, as the delay test shows, stops the
  // remaining attempts.
  return [](std::chrono::milliseconds) { return true; };
}

}  // namespace

TEST(Retry, IdentifiesFailedItemsByLastFailingRecord) {
  std::vector<types::TestItemPtr> items{ptr("a::t1"), ptr("a::t2"), ptr("a::t3"), ptr("a::t4")};
  std::vector<types::TestTiming> timings{
      {types::NodeId("a::t3"), 1, OutcomeKind::Error},   {types::NodeId("a::t1"), 1, OutcomeKind::Failed},
      {types::NodeId("a::t1"), 1, OutcomeKind::Timeout}, {types::NodeId("a::t2"), 1, OutcomeKind::XPassed},
      {types::NodeId("a::t4"), 1, OutcomeKind::Passed},  {types::NodeId("gone"), 1, OutcomeKind::Failed}};
  // The last record for each id decides: t1's Failed is replaced by Timeout. The XPassed and
  // Passed records, and the unknown id "gone", give no items, and the result follows the order of
  // `items`.
  auto failed_items = retry::identify_failed_items(items, timings);
  ASSERT_EQ(2u, failed_items.size());
  EXPECT_EQ("a::t1", failed_items[0].item->node_id.str());
  EXPECT_EQ(OutcomeKind::Timeout, failed_items[0].kind);
  EXPECT_EQ(OutcomeKind::Error, failed_items[1].kind);
}

TEST(Retry, PassingAttemptIsReportedFlakyWithItsNumber) {
  Script s;
  s.answers["a::fail_then_pass"] = {failed("x"), passed()};
  s.answers["a::strict_xpass"] = {xpassed(true), xpassed(true)};
  s.answers["a::skips"] = {skipped("later")};
  Recorder rep;
  retry::RetrySettings settings;
  settings.retries = 2;
  auto r = retry::run_retries(settings,
                              {{ptr("a::fail_then_pass"), OutcomeKind::Error},
                               {ptr("a::strict_xpass"), OutcomeKind::Failed},
                               {ptr("a::skips"), OutcomeKind::Timeout}},
                              rep, s.fn(), no_wait());
  // Each item is retried until an attempt passes or the retries run out. The strict xpass counts
  // as failing both times, while the skip passes on its first try.
  EXPECT_EQ((std::vector<std::string>{"a::fail_then_pass", "a::fail_then_pass", "a::strict_xpass", "a::strict_xpass",
                                      "a::skips"}),
            s.calls);
  // Only items that finally pass are reported, as a start and a done with no parallel context.
  EXPECT_EQ((std::vector<std::string>{"start a::fail_then_pass", "done a::fail_then_pass", "start a::skips",
                                      "done a::skips"}),
            rep.events);
  ASSERT_EQ(2u, rep.outcomes.size());
  auto* f = rep.outcomes[0].get_if<types::outcome::Flaky>();
  ASSERT_NE(nullptr, f);
  EXPECT_EQ("passed on retry 2 of 2", f->message);
  // The first kind comes from the input, Error here, not from the scripted "failed" attempt.
  EXPECT_EQ(OutcomeKind::Error, f->first_kind);
  EXPECT_EQ(2u, f->retries);
  EXPECT_EQ("passed on retry 1 of 2", rep.outcomes[1].get_if<types::outcome::Flaky>()->message);
  EXPECT_EQ(1u, rep.outcomes[1].get_if<types::outcome::Flaky>()->retries);
  ASSERT_EQ(2u, r.flaky_ids.size());
  // The timings hold the skip as a Flaky record.
  EXPECT_EQ(OutcomeKind::Flaky, r.timings[1].kind);
  EXPECT_EQ("a::skips", r.timings[1].node_id.str());
  EXPECT_FALSE(r.interrupted);
}

TEST(Retry, DelayComesBeforeEveryAttemptAndInterruptsStop) {
  Script s;
  Recorder rep;
  retry::RetrySettings settings;
  settings.retries = 3;
  settings.delay_secs = 2;
  std::vector<std::chrono::milliseconds> waits;
  int allowed = 2;
  auto wait = [&](std::chrono::milliseconds d) {
    waits.push_back(d);
    return allowed-- > 0;
  };
  // With 3 retries and a 2s delay, `wait` is asked for 2000ms before each attempt. `allowed`
  // answers true, true, then false, so the third wait stops the run after two attempts.
  auto r = retry::run_retries(settings, {{ptr("a::t"), OutcomeKind::Failed}}, rep, s.fn(), wait);
  EXPECT_EQ(3u, waits.size());
  EXPECT_EQ(std::chrono::milliseconds(2000), waits[0]);
  EXPECT_EQ(2u, s.calls.size());
  EXPECT_TRUE(r.interrupted);

  // Ctrl+C inside an attempt stops the rest too; nothing of it is reported.
  Script cut;
  cut.answers["a::t"] = {std::nullopt};
  settings.delay_secs = 0;
  // The `nullopt` answer ends the whole run: "a::u" is never tried and nothing is reported.
  auto r2 = retry::run_retries(settings, {{ptr("a::t"), OutcomeKind::Failed}, {ptr("a::u"), OutcomeKind::Failed}}, rep,
                               cut.fn(), no_wait());
  EXPECT_TRUE(r2.interrupted);
  EXPECT_EQ(std::vector<std::string>{"a::t"}, cut.calls);
  EXPECT_TRUE(rep.events.empty());

  // Without retries nothing runs.
  settings.retries = 0;
  Script none;
  retry::run_retries(settings, {{ptr("a::t"), OutcomeKind::Failed}}, rep, none.fn(), no_wait());
  EXPECT_TRUE(none.calls.empty());
}

TEST(Retry, MergeReplacesFlakyRecordsOnly) {
  std::vector<types::TestTiming> timings{{types::NodeId("a"), 5, OutcomeKind::Failed},
                                         {types::NodeId("b"), 6, OutcomeKind::Failed},
                                         {types::NodeId("c"), 7, OutcomeKind::Passed}};
  auto merged =
      retry::merge_flaky_timings(timings, {types::NodeId("a")}, {{types::NodeId("a"), 1, OutcomeKind::Flaky}});
  ASSERT_EQ(3u, merged.size());
  EXPECT_EQ("b", merged[0].node_id.str());
  EXPECT_EQ("c", merged[1].node_id.str());
  EXPECT_EQ(OutcomeKind::Flaky, merged[2].kind);
  EXPECT_EQ(1.0, merged[2].duration);
}

TEST(Retry, SleepChecksForSignalsEvery100ms) {
  int checks = 0;
  auto started = std::chrono::steady_clock::now();
  // The check returns false, meaning no interrupt, so the full second is slept and true is
  // returned.
  EXPECT_TRUE(retry::interruptible_sleep(std::chrono::milliseconds(1000), [&] {
    ++checks;
    return false;
  }));
  // Ten slices on a quiet machine; a loaded one may oversleep each of them, so half are asked
  // for: one sleep of the whole second would give a single check.
  EXPECT_GE(checks, 5);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));

  checks = 0;
  // The second check reports an interrupt, so the hour-long sleep ends after two checks and
  // returns false.
  EXPECT_FALSE(retry::interruptible_sleep(std::chrono::hours(1), [&] { return ++checks == 2; }));
  EXPECT_EQ(2, checks);
}
