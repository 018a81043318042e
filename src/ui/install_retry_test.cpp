/*
 * Tests the retry decisions and the retry queue through the production functions.
 * testing::TestClock stands in for real time, so waits end only when the test advances the clock.
 * Timing tests run the waiting call on a worker thread, wait with WaitForSleepers until it sleeps,
 * then advance time in steps to show that nothing happens before the deadline. Decision tests are
 * table-driven, with SCOPED_TRACE naming the failing row. FailRepeatedly replays one task's
 * failures so that each allowance is walked through to its final outcome.
 */
#include "ui/install_retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/test_clock.h"

namespace oru {
namespace {

using std::chrono::milliseconds;

// Each row holds a result code, a task type, the expected action and whether disk handling is
// asked for. Code 13 varies only with the task type, and 2, 27 and -1 show that unlisted codes
// fall to kFailure.
TEST(DownloadResultTest, ResultCodesChooseTheHandling) {
  struct Case {
    int32_t result;
    int32_t type;
    DownloadResultAction action;
    bool disk;
  };
  const Case cases[] = {
      {0, PT_PRODUCT, DownloadResultAction::kNone, false},
      {1, PT_DEPENDENT, DownloadResultAction::kWaitAlreadyDownloaded, false},
      {13, PT_PRODUCT, DownloadResultAction::kExitUserCancel, false},
      {13, PT_DEPENDENT, DownloadResultAction::kIgnoreUserCancel, false},
      {13, PT_DOTNET, DownloadResultAction::kIgnoreUserCancel, false},
      {10, PT_PRODUCT, DownloadResultAction::kFailure, true},
      {2, PT_PRODUCT, DownloadResultAction::kFailure, false},
      {27, PT_DEPENDENT, DownloadResultAction::kFailure, false},
      {-1, PT_PRODUCT, DownloadResultAction::kFailure, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "result " << c.result << " type " << c.type);
    DownloadResultDecision decision = DecideDownloadResult(c.result, c.type);
    EXPECT_EQ(decision.action, c.action);
    EXPECT_EQ(decision.disk_handling, c.disk);
  }
}

// Drives the 50 sleeps one 100 ms advance at a time: after 49 advances the waiter must still be
// running, and only the 50th lets it return true.
TEST(DownloadResultTest, AlreadyDownloadedWaitsFiveSecondsOnTheClock) {
  testing::TestClock clock;
  std::atomic<bool> done{false};
  bool waited = false;
  std::thread waiter([&] {
    waited = WaitAfterAlreadyDownloaded(clock, [] { return false; });
    done = true;
  });
  for (int step = 0; step < 49; ++step) {
    clock.WaitForSleepers(1);
    clock.Advance(milliseconds(100));
  }
  // done is atomic because the main thread reads it while the waiter thread writes it.
  EXPECT_FALSE(done.load());
  clock.WaitForSleepers(1);
  clock.Advance(milliseconds(100));
  waiter.join();
  EXPECT_TRUE(waited);
}

// exiting is set after the first sleep ends and while the second is pending. The check before the
// third step sees it, so the call returns false long before 50 steps.
TEST(DownloadResultTest, AlreadyDownloadedWaitStopsWhenTheWindowExits) {
  testing::TestClock clock;
  std::atomic<bool> exiting{false};
  bool waited = true;
  std::thread waiter([&] { waited = WaitAfterAlreadyDownloaded(clock, [&] { return exiting.load(); }); });
  clock.WaitForSleepers(1);
  clock.Advance(milliseconds(100));
  clock.WaitForSleepers(1);
  exiting = true;
  clock.Advance(milliseconds(100));
  waiter.join();
  EXPECT_FALSE(waited);
}

// Alternating tasks (odd i for the product, even i for the dependent) show that the budget is
// shared. Eight grants split 4 and 4, and the ninth is refused without changing the task's count.
TEST(RetryQueueTest, EightFailuresOverSeveralTasksExhaustTheSharedBudget) {
  DownTask product;
  product.product_id = 100;
  DownTask dependent;
  dependent.product_id = 200;
  RetryQueue queue;
  for (int i = 1; i <= kTotalRetryBudget; ++i) {
    DownTask& task = i % 2 ? product : dependent;
    EXPECT_EQ(queue.TryQueueDownloadRetry(task), std::optional<int32_t>(i));
  }
  EXPECT_EQ(product.down_retries, 4);
  EXPECT_EQ(dependent.down_retries, 4);
  // The ninth failure finds no budget left: the run ends.
  EXPECT_EQ(queue.TryQueueDownloadRetry(product), std::nullopt);
  EXPECT_EQ(product.down_retries, 4);
  EXPECT_EQ(queue.TotalRetries(), 8);

  std::vector<int32_t> taken = queue.TakeAll();
  // Ids come out in grant order, one per granted retry.
  EXPECT_EQ(taken, (std::vector<int32_t>{100, 200, 100, 200, 100, 200, 100, 200}));
  EXPECT_TRUE(queue.TakeAll().empty());
  EXPECT_EQ(queue.TotalRetries(), 8);  // taking the queue does not refund the budget
}

// Four threads each ask five times, so 20 requests compete for 8 slots. Exactly 8 must be granted
// and queued, which needs the check and the spend to be atomic.
TEST(RetryQueueTest, ConcurrentFailuresNeverSpendMoreThanTheBudget) {
  RetryQueue queue;
  std::vector<std::unique_ptr<DownTask>> tasks;
  std::vector<std::thread> threads;
  std::atomic<int> granted{0};
  for (int t = 0; t < 4; ++t) tasks.push_back(std::make_unique<DownTask>());
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        if (queue.TryQueueDownloadRetry(*tasks[static_cast<size_t>(t)])) ++granted;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(granted.load(), kTotalRetryBudget);
  EXPECT_EQ(queue.TakeAll().size(), static_cast<size_t>(kTotalRetryBudget));
}

TEST(RetryQueueTest, InstallRetriesCountOnTheTaskAndTheTotal) {
  DownTask task;
  task.product_id = 7;
  RetryQueue queue;
  ASSERT_TRUE(queue.TryQueueDownloadRetry(task));
  EXPECT_EQ(queue.QueueInstallRetry(task), 2);
  EXPECT_EQ(task.install_retries, 1);
  EXPECT_EQ(task.down_retries, 1);
  EXPECT_EQ(queue.TakeAll(), (std::vector<int32_t>{7, 7}));
}

TEST(RunFailedTest, ForkRunExitsOtherRunsShowTheFailurePage) {
  EXPECT_TRUE(AfterLastRetryFailed(true).exit_fork_run);
  EXPECT_FALSE(AfterLastRetryFailed(true).show_failure_page);
  EXPECT_FALSE(AfterLastRetryFailed(false).exit_fork_run);
  EXPECT_TRUE(AfterLastRetryFailed(false).show_failure_page);
}

// Walks one task through its install failures with one exit code, as the
// window does: decide, and on a retry count it.
std::vector<InstallResultDecision> FailRepeatedly(int32_t code, int times, bool forced = true) {
  std::vector<InstallResultDecision> decisions;
  // One counter serves as both the task's retries and the run total, as if this task were the
  // run's only one; the allowances walked here stay well under the budget of 8.
  int32_t retries = 0;
  for (int i = 0; i < times; ++i) {
    InstallResultDecision decision = DecideInstallResult(code, retries, retries, forced);
    decisions.push_back(decision);
    // Only retries are counted, so once the allowance is spent every later call repeats the final
    // decision.
    if (decision.action == InstallResultAction::kRetry) ++retries;
  }
  return decisions;
}

// Each row lists the delay expected for each allowed retry, so the list length is the allowance.
// FailRepeatedly runs allowance + 1 failures on a forced task, so the extra failure must end the
// run. For example, code 7 has allowance 3, waits 3000, 6000 and then 9000 ms, and its fourth
// failure gives kLastRetryFailed.
TEST(InstallResultTest, AllowancesAndDelaysPerExitCode) {
  struct Case {
    int32_t code;
    int32_t category;
    std::vector<int64_t> delays_ms;  // one per allowed retry
  };
  const Case cases[] = {
      {2, 1, {500}},
      {5, 1, {500}},
      {7, 2, {3000, 6000, 9000}},
      {8, 2, {5000, 10000, 10000}},
      {1, 3, {2000, 4000}},
      {3, 3, {2000, 4000}},
      {4, 3, {2000, 4000}},
      {6, 3, {1000, 2000}},
      {1603, 4, {1000, 2000, 3000}},
      {-1, 4, {1000, 2000, 3000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "code " << c.code);
    std::vector<InstallResultDecision> decisions = FailRepeatedly(c.code, static_cast<int>(c.delays_ms.size()) + 1);
    for (size_t i = 0; i < c.delays_ms.size(); ++i) {
      EXPECT_EQ(decisions[i].action, InstallResultAction::kRetry);
      EXPECT_EQ(decisions[i].category, c.category);
      EXPECT_EQ(decisions[i].allowance, static_cast<int32_t>(c.delays_ms.size()));
      EXPECT_EQ(decisions[i].delay, milliseconds(c.delays_ms[i]));
    }
    EXPECT_EQ(decisions.back().action, InstallResultAction::kLastRetryFailed);
  }
}

// Each call has zero retries on both counts, so every code here gets a retry decision with its
// note and log line. Codes 2, 6 and 1618 have no recover value but still log the generic line.
TEST(InstallResultTest, RecoverNotesAndLogLines) {
  struct Case {
    int32_t code;
    std::optional<std::string> recover;
    const char* log;
  };
  const Case cases[] = {
      {1, "1", "[INFO] OruWnd OnInstall, fatal error 1: will retry after delay."},
      {4, "4", "[INFO] OruWnd OnInstall, fatal error 4: will retry after delay."},
      {7, "error7_wait", "[INFO] OruWnd OnInstall, error 7: waiting for system resources..."},
      {8, "error8_pending", "[INFO] OruWnd OnInstall, error 8: system restart may be required."},
      {2, std::nullopt, "[INFO] OruWnd OnInstall, unknown error 2: will retry."},
      {6, std::nullopt, "[INFO] OruWnd OnInstall, unknown error 6: will retry."},
      {1618, std::nullopt, "[INFO] OruWnd OnInstall, unknown error 1618: will retry."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    InstallResultDecision decision = DecideInstallResult(c.code, 0, 0, true);
    EXPECT_EQ(decision.install_recover, c.recover);
    EXPECT_EQ(decision.recover_log, c.log);
  }
}

// Success gives kNone even when both counts are spent. Code 8 with no task retries still retries
// at a total of 7 and ends the run at 8. Optional code 2 (allowance 1) retries once and is then
// recorded instead of ending the run.
TEST(InstallResultTest, SuccessBudgetAndOptionalDependents) {
  EXPECT_EQ(DecideInstallResult(0, 0, 0, true).action, InstallResultAction::kNone);
  EXPECT_EQ(DecideInstallResult(0, 5, 8, false).action, InstallResultAction::kNone);
  // The shared budget ends retries even when the task has some left.
  EXPECT_EQ(DecideInstallResult(8, 0, 7, true).action, InstallResultAction::kRetry);
  EXPECT_EQ(DecideInstallResult(8, 0, 8, true).action, InstallResultAction::kLastRetryFailed);
  // An optional dependent that keeps failing is recorded; the run goes on.
  std::vector<InstallResultDecision> decisions = FailRepeatedly(2, 2, false);
  EXPECT_EQ(decisions[0].action, InstallResultAction::kRetry);
  EXPECT_EQ(decisions[1].action, InstallResultAction::kRecordDependentFailure);
  EXPECT_EQ(decisions[1].category, 1);
}

// Code 8 at its second retry waits 10000 ms. After 9999 ms nothing is queued; the last millisecond
// lets the worker queue task 42 and return total 1, since this queue started empty.
TEST(InstallResultTest, RetryIsQueuedOnlyAfterItsDelay) {
  testing::TestClock clock;
  RetryQueue queue;
  DownTask task;
  task.product_id = 42;
  InstallResultDecision decision = DecideInstallResult(8, 1, 0, true);
  ASSERT_EQ(decision.delay, milliseconds(10000));
  std::optional<int32_t> total;
  // A default stop_token can never be stopped, so only the clock ends this wait.
  std::thread worker([&] { total = WaitAndQueueInstallRetry(clock, {}, decision, task, queue); });
  clock.WaitForSleepers(1);
  clock.Advance(milliseconds(9999));
  EXPECT_TRUE(queue.TakeAll().empty());
  clock.Advance(milliseconds(1));
  worker.join();
  EXPECT_EQ(total, 1);
  EXPECT_EQ(task.install_retries, 1);
  EXPECT_EQ(queue.TakeAll(), std::vector<int32_t>{42});
}

// Stopping while the worker sleeps on code 7's delay must return nothing and leave both the run
// total and the task's count at 0.
TEST(InstallResultTest, ExitDuringTheDelayQueuesNothing) {
  testing::TestClock clock;
  RetryQueue queue;
  DownTask task;
  std::stop_source exiting;
  // Starts at 0 rather than empty, so an empty result proves the call itself returned nothing.
  std::optional<int32_t> total = 0;
  InstallResultDecision decision = DecideInstallResult(7, 0, 0, true);
  std::thread worker([&] { total = WaitAndQueueInstallRetry(clock, exiting.get_token(), decision, task, queue); });
  clock.WaitForSleepers(1);
  exiting.request_stop();
  worker.join();
  EXPECT_EQ(total, std::nullopt);
  EXPECT_EQ(queue.TotalRetries(), 0);
  EXPECT_EQ(task.install_retries, 0);
  // A decision that is not a retry never waits.
  EXPECT_EQ(WaitAndQueueInstallRetry(clock, {}, DecideInstallResult(0, 0, 0, true), task, queue), std::nullopt);
}

// Each pair is a total and the expected pause: 1000 ms plus 200 per retry, capped at 5000 from 20
// retries up, with negative totals treated as 0.
TEST(InstallThreadTest, PauseGrowsWithRetriesUpToFiveSeconds) {
  const std::pair<int32_t, int64_t> cases[] = {{0, 1000}, {1, 1200}, {8, 2600}, {20, 5000}, {100, 5000}, {-3, 1000}};
  for (auto [retries, ms] : cases) EXPECT_EQ(InstallLoopPause(retries), milliseconds(ms)) << retries;
}

// One below each threshold (67 and 87) does not wait, and either threshold alone is enough while
// the install is held.
TEST(InstallThreadTest, HoldWaitsOnlyNearTheInstallPhase) {
  EXPECT_FALSE(WaitWhileInstallHeld(false, 90, 95));
  EXPECT_FALSE(WaitWhileInstallHeld(true, 67, 87));
  EXPECT_TRUE(WaitWhileInstallHeld(true, 68, 0));
  EXPECT_TRUE(WaitWhileInstallHeld(true, 0, 88));
}

// Starts from one input that shows the confirmation and changes one field per check: install phase
// off, folder dialog open, already shown, no deferred consent, and not configured.
TEST(InstallThreadTest, ConfirmationIsShownOnceInTheInstallPhase) {
  ConfirmationInput input;
  input.deferred_consent = true;
  input.confirmation_configured = true;
  EXPECT_EQ(DecideInstallConfirmation(input), ConfirmationStep::kNotNow);  // still downloading
  input.install_phase = true;
  EXPECT_EQ(DecideInstallConfirmation(input), ConfirmationStep::kShow);
  ConfirmationInput folder_open = input;
  folder_open.folder_dialog_open = true;
  EXPECT_EQ(DecideInstallConfirmation(folder_open), ConfirmationStep::kSkipToRetries);
  ConfirmationInput shown = input;
  shown.confirmation_shown = true;  // shown before, or suppressed by a folder change
  EXPECT_EQ(DecideInstallConfirmation(shown), ConfirmationStep::kNotNow);
  ConfirmationInput plain = input;
  plain.deferred_consent = false;
  EXPECT_EQ(DecideInstallConfirmation(plain), ConfirmationStep::kNotNow);
  ConfirmationInput not_configured = input;
  not_configured.confirmation_configured = false;
  EXPECT_EQ(DecideInstallConfirmation(not_configured), ConfirmationStep::kNotNow);
}

}  // namespace
}  // namespace oru
