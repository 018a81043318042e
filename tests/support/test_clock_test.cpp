/*
 * Tests TestClock without real sleeps in manual mode. Each test starts threads that sleep on the
 * clock and waits with WaitForSleepers until they are blocked. It then advances or stops the clock
 * and checks counts, deadlines and return values. Stop behavior runs once per mode through a
 * parameterized fixture, and two tests time scaled mode against real time.
 */
#include "support/test_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace oru::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(TestClockManualTest, TimeStandsStillUntilAdvanced) {
  TestClock clock;
  EXPECT_EQ(clock.NowTicks(), TestClock::kStartTicks);
  EXPECT_EQ(UnixSeconds(clock.Now()), TestClock::kStartUnixSeconds.count());
  EXPECT_EQ(clock.NowTicks(), TestClock::kStartTicks);

  clock.Advance(milliseconds(1500));
  EXPECT_EQ(clock.NowTicks(), TestClock::kStartTicks + milliseconds(1500));
  EXPECT_EQ(clock.Now(), Clock::WallTime(TestClock::kStartUnixSeconds) + milliseconds(1500));
  // A negative step counts as zero.
  clock.Advance(milliseconds(-100));
  EXPECT_EQ(clock.NowTicks(), TestClock::kStartTicks + milliseconds(1500));

  // A changed wall clock leaves the monotonic ticks alone.
  clock.SetNow(Clock::WallTime(seconds(1000)));
  EXPECT_EQ(UnixSeconds(clock.Now()), 1000);
  EXPECT_EQ(clock.NowTicks(), TestClock::kStartTicks + milliseconds(1500));
  // The SetNow shift is kept, so two seconds later the wall clock reads 1002.
  clock.Advance(seconds(2));
  EXPECT_EQ(UnixSeconds(clock.Now()), 1002);
}

TEST(TestClockManualTest, SleeperWakesExactlyAtItsDeadline) {
  TestClock clock;
  std::atomic<int> result{-1};
  std::thread sleeper([&] { result = clock.SleepFor(milliseconds(100)) ? 1 : 0; });
  // Blocks until the thread has registered; the deadline is then start plus 100 ms, because manual
  // time stood still.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(clock.NextDeadline(), TestClock::kStartTicks + milliseconds(100));

  clock.Advance(milliseconds(99));
  EXPECT_EQ(clock.SleeperCount(), 1u);  // deadline not reached: still blocked
  // The deadline check is <=, so reaching exactly 100 ms wakes it.
  clock.Advance(milliseconds(1));
  EXPECT_EQ(clock.SleeperCount(), 0u);  // released by Advance itself
  sleeper.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(clock.NextDeadline(), Clock::Ticks::max());
}

TEST(TestClockManualTest, AdvanceWakesOnlyDueSleepers) {
  TestClock clock;
  std::vector<milliseconds> durations = {milliseconds(300), milliseconds(100), milliseconds(200)};
  std::vector<std::atomic<bool>> done(durations.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < durations.size(); ++i) {
    threads.emplace_back([&, i] {
      EXPECT_TRUE(clock.SleepFor(durations[i]));
      done[i] = true;
    });
  }
  ASSERT_TRUE(clock.WaitForSleepers(3));
  // 250 ms passes the 100 and 200 ms deadlines (threads 1 and 2) but not the 300 ms one.
  clock.Advance(milliseconds(250));
  EXPECT_EQ(clock.SleeperCount(), 1u);
  EXPECT_EQ(clock.NextDeadline(), TestClock::kStartTicks + milliseconds(300));
  threads[1].join();
  threads[2].join();
  EXPECT_TRUE(done[1] && done[2]);
  EXPECT_FALSE(done[0]);
  // Lands exactly on thread 0's 300 ms deadline.
  clock.Advance(milliseconds(50));
  threads[0].join();
  EXPECT_TRUE(done[0]);
}

TEST(TestClockManualTest, AdvanceToNextDeadlineStepsOnlyToAnExistingSleeper) {
  TestClock clock;
  EXPECT_EQ(clock.AdvanceToNextDeadline(), std::nullopt);  // nobody sleeps: time stays
  std::stop_source wake;
  std::thread poller([&] { EXPECT_FALSE(clock.SleepFor(milliseconds(200), wake.get_token())); });
  std::thread waiter([&] { EXPECT_TRUE(clock.SleepFor(milliseconds(1000))); });
  ASSERT_TRUE(clock.WaitForSleepers(2));
  // Woken by another event: the next step is the other sleeper's, whole.
  wake.request_stop();
  poller.join();
  // The stop callback has already unregistered the 200 ms sleeper, so the only deadline left is
  // 1000 ms away, beyond at_most.
  EXPECT_EQ(clock.AdvanceToNextDeadline(milliseconds(200)), std::nullopt);
  EXPECT_EQ(clock.NowTicks(), TestClock::kStartTicks);
  // The default at_most allows the whole 1000 ms jump, which releases the waiter.
  EXPECT_EQ(clock.AdvanceToNextDeadline(), milliseconds(1000));
  waiter.join();
  EXPECT_EQ(clock.NowTicks(), TestClock::kStartTicks + milliseconds(1000));
  EXPECT_EQ(clock.AdvanceToNextDeadline(), std::nullopt);
}

// A worker that sleeps in a loop: after each Advance the test waits for it to
// be back in SleepFor, so every step is deterministic without real sleeps.
TEST(TestClockManualTest, WaitForSleepersStepsALoopingWorker) {
  TestClock clock;
  std::atomic<int> rounds{0};
  std::stop_source stop;
  std::thread worker([&] {
    while (clock.SleepFor(milliseconds(1000), stop.get_token())) ++rounds;
  });
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(milliseconds(1000));
    // Returns only once the worker has counted the round and re-entered SleepFor, so rounds is
    // exactly i.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(rounds, i);
  }
  // SleepFor then returns false, which ends the loop without another round.
  stop.request_stop();
  worker.join();
  EXPECT_EQ(rounds, 5);
  EXPECT_EQ(clock.SleeperCount(), 0u);
}

TEST(TestClockManualTest, ZeroDurationAndEarlyStopReturnAtOnce) {
  TestClock clock;
  EXPECT_TRUE(clock.SleepFor(milliseconds(0)));
  EXPECT_TRUE(clock.SleepFor(milliseconds(-1)));
  std::stop_source stopped;
  stopped.request_stop();
  // The stop check comes before the duration check, so even a zero duration returns false here.
  EXPECT_FALSE(clock.SleepFor(milliseconds(0), stopped.get_token()));
  EXPECT_FALSE(clock.SleepFor(milliseconds::max(), stopped.get_token()));
  EXPECT_EQ(clock.SleeperCount(), 0u);
  // Nothing registered, so this times out after 1 ms of real time.
  EXPECT_FALSE(clock.WaitForSleepers(1, milliseconds(1)));
}

struct ModeCase {
  const char* name;
  bool scaled;
};

// Names each parameter in gtest output by its mode.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class TestClockStopTest : public ::testing::TestWithParam<ModeCase> {
 protected:
  std::unique_ptr<TestClock> MakeClock() const {
    // At factor 1000, a 100-hour sleep still needs 360 s of real time, so only the stop can end
    // these sleeps within the test.
    if (GetParam().scaled) return std::make_unique<TestClock>(TestClock::Scaled{1000});
    return std::make_unique<TestClock>();
  }
};

// An endless sleep ends the moment its stop is requested, in both modes.
TEST_P(TestClockStopTest, StopInterruptsSleepAtOnce) {
  std::unique_ptr<TestClock> clock = MakeClock();
  std::stop_source stop;
  std::atomic<int> result{-1};
  std::thread sleeper([&] { result = clock->SleepFor(milliseconds::max(), stop.get_token()) ? 1 : 0; });
  ASSERT_TRUE(clock->WaitForSleepers(1));
  stop.request_stop();
  // request_stop runs the callback synchronously before returning, so the count is already zero
  // before the join.
  EXPECT_EQ(clock->SleeperCount(), 0u);
  sleeper.join();
  EXPECT_EQ(result, 0);
}

// Two sleepers on one clock: stopping one leaves the other asleep.
TEST_P(TestClockStopTest, StopReleasesOnlyItsOwnSleeper) {
  std::unique_ptr<TestClock> clock = MakeClock();
  std::stop_source first;
  std::stop_source second;
  std::thread a([&] { EXPECT_FALSE(clock->SleepFor(std::chrono::hours(100), first.get_token())); });
  std::thread b([&] { EXPECT_FALSE(clock->SleepFor(std::chrono::hours(100), second.get_token())); });
  ASSERT_TRUE(clock->WaitForSleepers(2));
  first.request_stop();
  a.join();
  // Only a's sleeper was released; b's is still registered.
  EXPECT_EQ(clock->SleeperCount(), 1u);
  second.request_stop();
  b.join();
}

INSTANTIATE_TEST_SUITE_P(Modes, TestClockStopTest,
                         ::testing::Values(ModeCase{"Manual", false}, ModeCase{"Scaled", true}),
                         [](const auto& mode) { return std::string(mode.param.name); });

TEST(TestClockScaledTest, RunsRealTimeMultiplied) {
  TestClock clock(TestClock::Scaled{1000});
  const auto real_start = std::chrono::steady_clock::now();
  const Clock::Ticks start = clock.NowTicks();
  const Clock::WallTime wall_start = clock.Now();
  // Ten clock seconds pass in about ten real milliseconds.
  EXPECT_TRUE(clock.SleepFor(seconds(10)));
  const auto real_elapsed = std::chrono::steady_clock::now() - real_start;
  // At least, not exactly: real time keeps adding scaled ticks after the wake.
  EXPECT_GE(clock.NowTicks() - start, seconds(10));
  EXPECT_GE(clock.Now() - wall_start, seconds(10));
  // Ten clock seconds need about 10 ms of real time at this factor; the bound leaves room for slow
  // machines.
  EXPECT_LT(real_elapsed, seconds(5));  // far below ten real seconds
}

TEST(TestClockScaledTest, AdvanceJumpsAheadAndWakesSleepers) {
  TestClock clock(TestClock::Scaled{1});  // real speed: only Advance can wake it soon
  std::atomic<int> result{-1};
  std::thread sleeper([&] { result = clock.SleepFor(std::chrono::hours(1)) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  const Clock::Ticks before = clock.NowTicks();
  // Jumps offset_ past the one-hour deadline; real time also adds ticks, hence the >= check.
  clock.Advance(std::chrono::hours(2));
  EXPECT_GE(clock.NowTicks() - before, std::chrono::hours(2));
  sleeper.join();
  EXPECT_EQ(result, 1);
}

}  // namespace
}  // namespace oru::testing
