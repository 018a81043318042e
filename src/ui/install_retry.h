#pragma once
// What the window does after a download or install result: nothing, a retry
// after a delay, a disk-space step, a recorded dependent failure, or the end
// of the run. Decisions are pure; the window executes them. The retry queue
// and the run's shared retry budget live here too.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/clock.h"
#include "orchestrator/down_task.h"

namespace oru {

// Download and install retries together, for the whole run.
inline constexpr int32_t kTotalRetryBudget = 8;

// ---- download results (OnFinished)

enum class DownloadResultAction {
  kNone,                   // success: the install thread picks the task up
  kWaitAlreadyDownloaded,  // wait up to 5 s, then count as success
  kExitUserCancel,         // the main product cancelled: closetype 11, WM_EXIT_APP
  kIgnoreUserCancel,       // another task cancelled: nothing
  kFailure,                // retry while the budget lasts, else the run ends
};

struct DownloadResultDecision {
  DownloadResultAction action = DownloadResultAction::kNone;
  // Insufficient disk space: look for another storage folder (or offer the
  // clean-up) before the failure handling.
  bool disk_handling = false;
};

inline constexpr int32_t kDownloadResultAlreadyDownloaded = 1;
inline constexpr int32_t kDownloadResultDiskFull = 10;
inline constexpr int32_t kDownloadResultUserCancelled = 13;
inline constexpr int32_t kCloseTypeUserCancelDownload = 11;
inline constexpr int32_t kCloseTypeForkFailed = 8;

DownloadResultDecision DecideDownloadResult(int32_t result, int32_t task_type);

// The already-downloaded wait: 50 steps of 100 ms on `clock`, ended early when
// `exiting` answers true. True when the wait ran out (treat as success),
// false when the window started exiting.
bool WaitAfterAlreadyDownloaded(Clock& clock, const std::function<bool()>& exiting);

// ---- the end of a run after the last retry

struct RunFailedAction {
  bool exit_fork_run = false;     // closetype 8 and WM_EXIT_APP
  bool show_failure_page = false;  // tray icon removed, window shown and centred, taskbar in error
};
RunFailedAction AfterLastRetryFailed(bool fork_run);

// ---- install results (OnInstall)

enum class InstallResultAction {
  kNone,                    // exit code 0
  kRetry,                   // wait `delay`, close product copies, queue the retry
  kRecordDependentFailure,  // an optional dependent failed: record it, the run goes on
  kLastRetryFailed,         // the run ends (AfterLastRetryFailed)
};

struct InstallResultDecision {
  InstallResultAction action = InstallResultAction::kNone;
  int32_t category = 0;   // ExitCodeCategory
  int32_t allowance = 0;  // retries allowed for the task
  std::chrono::milliseconds delay{0};
  // The tracking report's "install_recover", when the code records one.
  std::optional<std::string> install_recover;
  // The line logged before the wait, tag included.
  std::string recover_log;
};

// Retries a task may have for an exit-code category: 1 for a cancel, 2 for a
// setup error, 3 otherwise.
int32_t InstallRetryAllowance(int32_t category);

// `forced`: the task must install for the run to succeed (the product, and
// dependents marked ForceInstall).
InstallResultDecision DecideInstallResult(int32_t exit_code, int32_t task_install_retries, int32_t total_retries,
                                          bool forced);

class RetryQueue;

// Executes a kRetry decision away from the engine's callback: waits the
// decision's delay on `clock`, then queues the retry. Nothing is queued when
// `stop` is requested first (the window is exiting); otherwise returns the
// new total of retries.
std::optional<int32_t> WaitAndQueueInstallRetry(Clock& clock, std::stop_token stop,
                                                const InstallResultDecision& decision, DownTask& task,
                                                RetryQueue& queue);

// ---- the install thread

// The pause between two rounds: 1 s, 200 ms more per retry so far, at most 5 s.
std::chrono::milliseconds InstallLoopPause(int32_t total_retries);

// Deferred consent: the install thread waits while the install is held and
// the download is close to the install phase (P >= 68 or D >= 88).
bool WaitWhileInstallHeld(bool install_held, uint16_t download_percent, uint16_t displayed_percent);

enum class ConfirmationStep {
  kNotNow,        // go on with the install attempt
  kSkipToRetries,  // the folder dialog is open: only the retry queue this round
  kShow,          // mark shown, hold, show the install confirmation, release
};

struct ConfirmationInput {
  bool deferred_consent = false;
  bool confirmation_configured = false;  // InstallationConfirmation is "1"
  bool confirmation_shown = false;
  bool install_held = false;
  bool folder_dialog_open = false;
  bool install_phase = false;
};
ConfirmationStep DecideInstallConfirmation(const ConfirmationInput& input);

// Tasks to restart, and the run's retry budget. Filled by the result handlers
// on orchestrator threads, emptied by the install thread; one lock guards the
// queue, the total and the tasks' retry counts it changes.
class RetryQueue {
 public:
  // When the budget allows: queues the task, counts a download retry on it
  // and on the total, and returns the new total. Nothing when the budget is
  // used up. The check and the count happen under one lock, so concurrent
  // failures never spend more than the budget.
  std::optional<int32_t> TryQueueDownloadRetry(DownTask& task);
  // Queues an install retry decided earlier (after its wait); returns the new
  // total.
  int32_t QueueInstallRetry(DownTask& task);
  // Empties the queue.
  std::vector<int32_t> TakeAll();
  int32_t TotalRetries() const;

 private:
  mutable std::mutex mutex_;
  std::vector<int32_t> queued_;  // guarded by mutex_
  int32_t total_retries_ = 0;    // guarded by mutex_
};

}  // namespace oru
