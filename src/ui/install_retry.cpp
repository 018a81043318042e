/*
 * Turns download and install results into decisions that the window carries out, and keeps the
 * run's retry queue. DecideDownloadResult and DecideInstallResult map a result code to an action.
 * A kRetry install decision then goes to WaitAndQueueInstallRetry, which sleeps the decision's
 * delay and calls RetryQueue::QueueInstallRetry. Download retries go through
 * RetryQueue::TryQueueDownloadRetry, which checks and spends the shared kTotalRetryBudget under
 * the queue's lock; install retries are checked against that budget in DecideInstallResult, using
 * a total the caller passes in. The install thread drains the queue with TakeAll and spaces its
 * rounds with InstallLoopPause.
 */
#include "ui/install_retry.h"

#include <algorithm>

#include "orchestrator/install_codes.h"

namespace oru {

namespace {

// With the step length below, 50 steps of 100 ms make the five-second cap on the
// already-downloaded wait.
constexpr int kAlreadyDownloadedSteps = 50;
constexpr std::chrono::milliseconds kAlreadyDownloadedStep{100};

// Builds the line logged before a retry wait. Codes 1, 3 and 4 share one wording with the code
// inserted, and any code not listed, such as 1618, gets the generic "unknown error" line.
std::string RecoverLog(int32_t code) {
  switch (code) {
    case 1:
    case 3:
    case 4:
      return "[INFO] OruWnd OnInstall, fatal error " + std::to_string(code) + ": will retry after delay.";
    case 7:
      return "[INFO] OruWnd OnInstall, error 7: waiting for system resources...";
    case 8:
      return "[INFO] OruWnd OnInstall, error 8: system restart may be required.";
    default:
      return "[INFO] OruWnd OnInstall, unknown error " + std::to_string(code) + ": will retry.";
  }
}

// The tracking value for a retried exit code: the code itself as text for 1, 3 and 4, a fixed tag
// for 7 and 8, and nothing for any other code, so that the report leaves the field out.
std::optional<std::string> InstallRecover(int32_t code) {
  switch (code) {
    case 1:
    case 3:
    case 4:
      return std::to_string(code);
    case 7:
      return "error7_wait";
    case 8:
      return "error8_pending";
    default:
      return std::nullopt;
  }
}

}  // namespace

// Only 0, 1, 10 and 13 are handled specially; every other result, negative ones included, is a
// plain failure. Disk full keeps the kFailure action and only adds disk_handling, so the normal
// failure path still follows the disk step.
DownloadResultDecision DecideDownloadResult(int32_t result, int32_t task_type) {
  switch (result) {
    case 0:
      return {DownloadResultAction::kNone, false};
    case kDownloadResultAlreadyDownloaded:
      return {DownloadResultAction::kWaitAlreadyDownloaded, false};
    case kDownloadResultUserCancelled:
      // A user cancel is not a failure: no retry and no report.
      return {task_type == PT_PRODUCT ? DownloadResultAction::kExitUserCancel : DownloadResultAction::kIgnoreUserCancel,
              false};
    case kDownloadResultDiskFull:
      return {DownloadResultAction::kFailure, true};
    default:
      return {DownloadResultAction::kFailure, false};
  }
}

// `exiting` is checked before each of the 50 sleeps and once more after the last, so an exit
// raised during the final step still returns false. An empty `exiting` never ends the wait early.
bool WaitAfterAlreadyDownloaded(Clock& clock, const std::function<bool()>& exiting) {
  for (int step = 0; step < kAlreadyDownloadedSteps; ++step) {
    if (exiting && exiting()) return false;
    clock.SleepFor(kAlreadyDownloadedStep);
  }
  return !(exiting && exiting());
}

// The two flags are always opposite: a fork run exits, and any other run shows the failure page.
RunFailedAction AfterLastRetryFailed(bool fork_run) {
  RunFailedAction action;
  action.exit_fork_run = fork_run;
  action.show_failure_page = !fork_run;
  return action;
}

int32_t InstallRetryAllowance(int32_t category) {
  switch (category) {
    case kExitCancelled:
      return 1;
    case kExitSetupError:
      return 2;
    default:
      return 3;
  }
}

// Exit code 0 returns the default decision: kNone, category and allowance 0, no delay. Any other
// code retries only while both counts have room. For example, a task with no retries and a run
// total of 7 still retries, while a total of 8 does not. Once either count is spent, a forced task
// ends the run and an optional one is only recorded.
InstallResultDecision DecideInstallResult(int32_t exit_code, int32_t task_install_retries, int32_t total_retries,
                                          bool forced) {
  InstallResultDecision decision;
  if (exit_code == 0) return decision;
  decision.category = ExitCodeCategory(exit_code);
  decision.allowance = InstallRetryAllowance(decision.category);
  if (total_retries < kTotalRetryBudget && task_install_retries < decision.allowance) {
    decision.action = InstallResultAction::kRetry;
    decision.delay = RetryDelay(exit_code, task_install_retries);
    decision.install_recover = InstallRecover(exit_code);
    decision.recover_log = RecoverLog(exit_code);
    return decision;
  }
  decision.action = forced ? InstallResultAction::kLastRetryFailed : InstallResultAction::kRecordDependentFailure;
  return decision;
}

// A decision that is not kRetry returns nothing without sleeping. A sleep cut short by `stop` also
// returns nothing and queues nothing, so only a full wait reaches the queue.
std::optional<int32_t> WaitAndQueueInstallRetry(Clock& clock, std::stop_token stop,
                                                const InstallResultDecision& decision, DownTask& task,
                                                RetryQueue& queue) {
  if (decision.action != InstallResultAction::kRetry) return std::nullopt;
  if (!clock.SleepFor(decision.delay, stop)) return std::nullopt;
  return queue.QueueInstallRetry(task);
}

// Negative totals count as 0, and the product is computed in int64_t. For example, 8 retries give
// 1000 + 1600 = 2600 ms, and 20 or more retries reach the 5000 ms cap.
std::chrono::milliseconds InstallLoopPause(int32_t total_retries) {
  int64_t pause = 1000 + 200 * static_cast<int64_t>(std::max(total_retries, 0));
  return std::chrono::milliseconds(std::min<int64_t>(pause, 5000));
}

bool WaitWhileInstallHeld(bool install_held, uint16_t download_percent, uint16_t displayed_percent) {
  return install_held && (download_percent >= 68 || displayed_percent >= 88);
}

// Any missing precondition, or a confirmation already shown, gives kNotNow. An open folder dialog
// is checked before the install phase, so that round skips to the retries instead of showing the
// confirmation.
ConfirmationStep DecideInstallConfirmation(const ConfirmationInput& input) {
  if (!input.deferred_consent || !input.confirmation_configured || input.confirmation_shown || input.install_held) {
    return ConfirmationStep::kNotNow;
  }
  if (input.folder_dialog_open) return ConfirmationStep::kSkipToRetries;
  return input.install_phase ? ConfirmationStep::kShow : ConfirmationStep::kNotNow;
}

// The budget check, the push and both counts happen under one lock, so each grant returns a
// distinct total from 1 to 8. A refusal changes neither the queue nor the task.
std::optional<int32_t> RetryQueue::TryQueueDownloadRetry(DownTask& task) {
  std::lock_guard lock(mutex_);
  if (total_retries_ >= kTotalRetryBudget) return std::nullopt;
  queued_.push_back(task.product_id);
  ++task.down_retries;
  return ++total_retries_;
}

// Checks no budget here; DecideInstallResult checked it before the wait.
int32_t RetryQueue::QueueInstallRetry(DownTask& task) {
  std::lock_guard lock(mutex_);
  queued_.push_back(task.product_id);
  ++task.install_retries;
  return ++total_retries_;
}

// Swapping with an empty vector hands over the queued ids and leaves the queue empty, all under
// the lock. total_retries_ is untouched, so draining never refunds the budget.
std::vector<int32_t> RetryQueue::TakeAll() {
  std::lock_guard lock(mutex_);
  std::vector<int32_t> taken;
  taken.swap(queued_);
  return taken;
}

int32_t RetryQueue::TotalRetries() const {
  std::lock_guard lock(mutex_);
  return total_retries_;
}

}  // namespace oru
