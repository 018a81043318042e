// Download and install results and their retries, and the install thread.
//
// Nothing here waits inside an engine callback: download results are
// decided on the UI thread, and what must wait for the user or a tool (the
// disk-full prompt, the clean-up tool) runs on the result worker. Install
// results arrive on the install thread, which waits their retry delay on
// the clock. Controls are only touched on the UI thread.

#include <algorithm>
#include <memory>
#include <string>

#include "common/log.h"
#include "orchestrator/down_task.h"
#include "orchestrator/install_codes.h"
#include "ui/oru_wnd.h"

namespace oru::ui {

namespace {

// HoldInstallForResumeWait arms resume_wait_until_ at now plus this, the "wait 5s" of the
// already-downloaded log.
constexpr std::chrono::milliseconds kResumeWait{5000};
// While WaitWhileInstallHeld says to hold, InstallLoop rechecks at this step instead of its longer
// round pause.
constexpr std::chrono::milliseconds kHeldStep{100};

}  // namespace

// ---------------------------------------------------------------------------
// Download results (UI thread)

void OruWnd::OnDownloadFinished(int32_t product_id, int32_t result) {
  Log(kLogInfo, "[INFO] OruWnd OnFinished, result=[%d].", result);
  DownTask* task = services_.FindTask(product_id);
  // An unknown task is judged as a product.
  const DownloadResultDecision decision = DecideDownloadResult(result, task != nullptr ? task->type : PT_PRODUCT);
  switch (decision.action) {
    case DownloadResultAction::kNone:
    case DownloadResultAction::kIgnoreUserCancel:
      return;
    case DownloadResultAction::kWaitAlreadyDownloaded:
      // The hold itself was armed where the result arrived (OnFinished).
      Log(kLogInfo, "[INFO] File already downloaded, wait 5s.");
      return;
    case DownloadResultAction::kExitUserCancel:
      Log(kLogInfo, "[INFO] user cancel download, close.");
      ExitWith(kCloseTypeUserCancelDownload, false);
      return;
    case DownloadResultAction::kFailure:
      break;
  }
  // A failure for an unknown task, or one arriving after the run already failed, is dropped.
  if (task == nullptr || run_failed_) return;
  if (!decision.disk_handling) {
    HandleDownloadFailure(*task);
    return;
  }
  // Disk handling may wait on a dialog and the clean-up tool, so it runs on the result worker; the
  // failure is then handled there only if no stop or exit arrived meanwhile.
  PostResultJob([this, task](std::stop_token stop) {
    RunDiskHandling(*task, stop);
    if (!stop.stop_requested() && !exiting_) HandleDownloadFailure(*task);
  });
}

void OruWnd::HandleDownloadFailure(DownTask& task) {
  // Yields the run's total retries when the task was queued again; empty once the budget is spent.
  if (std::optional<int32_t> total = retry_queue_.TryQueueDownloadRetry(task)) {
    Log(kLogInfo, "[INFO] OruWnd OnFinished, retry=[%d].", *total);
    services_.RecordReport("retry", std::to_string(*total));
    return;
  }
  // Only the first failure past the budget ends the run.
  if (run_failed_.exchange(true)) return;
  Log(kLogWarn, "[WARN] OruWnd OnFinished, last retry failed!");
  services_.ReportDownloadFailed(task);
  // This may run on the result worker and the page touches controls, so the end is posted to the
  // UI thread.
  RunOnUi([this] { EndRunAfterLastRetry(); });
}

void OruWnd::RunDiskHandling(DownTask& task, std::stop_token stop) {
  // Another save folder skips the prompt entirely; the retry queued afterwards uses it.
  const std::string folder = services_.FindOtherSaveFolder(task);
  if (!folder.empty()) {
    Log(kLogInfo, "[INFO] downloading, change save folder=[%s].", folder.c_str());
    // The engine has let the task go; the retry re-adds it with this folder.
    task.save_folder = folder;
    return;
  }
  // In fork mode no prompt is shown; the failure goes straight to the retry budget.
  if (services_.IsForkMode()) return;
  Log(kLogInfo, "[INFO] downing, show not enough disk space tip.");
  services_.Pop("error_full_disk");
  // Blocks this worker until the user answers; empty when the call could not be queued or the stop
  // came first.
  const std::optional<int> answer = AskOnUi([this] { return ShowDiskFullBox(); }, stop);
  if (!answer || exiting_) return;
  const int ret = *answer;
  Log(kLogInfo, "[INFO] downloading, show not enough disk space tip, ret=[%d].", ret);
  // Anything but the primary button, including -1 from a missing window or an exit, counts as
  // declining the clean-up.
  if (ret != kBoxPrimary) {
    Log(kLogWarn, "[WARN] downloading, close not enough disk space tip.");
    services_.Click("error_full_disk", "install_error_close");
    return;
  }
  Log(kLogInfo, "[INFO] downloading, call clean_mgr.");
  services_.Click("error_full_disk", "clean_disk");
  const std::optional<int> code = services_.RunDiskCleanup(task.save_folder, stop);
  // Logs -1 when the tool returned no code.
  Log(kLogInfo, "[INFO] downloading, call clean_mgr, ret=[%d].", code.value_or(-1));
}

int OruWnd::ShowDiskFullBox() {
  // Without a window the answer is -1, which RunDiskHandling treats as a refusal.
  if (w_ == nullptr) return -1;
  MessageBoxSpec spec;
  spec.kind = kBoxWarning;
  spec.title = MessageText("install_error");
  spec.content = MessageText("not_enough_disk_space");
  spec.primary = MessageText("clean_disk");
  spec.close_button = true;
  spec.wide = false;
  return ShowBox(spec);
}

void OruWnd::EndRunAfterLastRetry() {
  // A fork run just exits; otherwise the tray icon is removed and the window shown and centred
  // before the failure page appears.
  const RunFailedAction action = AfterLastRetryFailed(services_.IsForkMode());
  if (action.exit_fork_run) {
    ExitWith(kCloseTypeForkFailed, false);
    return;
  }
  RemoveTrayIcon();
  if (w_ != nullptr) {
    w_->Show(true);
    w_->Center();
  }
  ShowFailurePage();
}

// ---------------------------------------------------------------------------
// Install results (install thread)

void OruWnd::OnTaskInstalled(int32_t product_id, int32_t code) {
  Log(kLogInfo, "[INFO] OruWnd OnInstall, code=[%d].", code);
  // Code 0 is success and needs nothing.
  if (code == 0) return;
  DownTask* task = services_.FindTask(product_id);
  if (task == nullptr) return;
  // The decision weighs this task's install retries, the run's total retries and whether the task
  // is forced.
  const InstallResultDecision decision =
      DecideInstallResult(code, task->install_retries, retry_queue_.TotalRetries(), task->forced);
  switch (decision.action) {
    case InstallResultAction::kNone:
      return;
    case InstallResultAction::kRetry: {
      Log(kLogInfo, "[INFO] OruWnd OnInstall, before retry: category=[%d], code=[%d], delay=[%d]ms",
          decision.category, code, static_cast<int>(decision.delay.count()));
      if (decision.install_recover) services_.RecordReport("install_recover", *decision.install_recover);
      Log(kLogInfo, "%s", decision.recover_log.c_str());
      // Running copies of the product are closed before the retry wait.
      CloseRunningProduct();
      // The delay is waited against install_stop_, so a stopped install thread does not sit it
      // out; the retry count is logged only when a total comes back.
      const std::optional<int32_t> total =
          WaitAndQueueInstallRetry(clock_, install_stop_, decision, *task, retry_queue_);
      if (total) {
        Log(kLogInfo, "[INFO] OruWnd OnInstall, retry=[%d/%d], total_retry=[%d].", task->install_retries,
            decision.allowance, *total);
      }
      return;
    }
    case InstallResultAction::kRecordDependentFailure:
      services_.RecordDependentInstallFail(product_id, code);
      return;
    case InstallResultAction::kLastRetryFailed:
      // Same guard as the download path: one last failure ends the run.
      if (run_failed_.exchange(true)) return;
      Log(kLogWarn, "[WARN] OruWnd OnInstall, last retry failed! category=[%d], code=[%d]", decision.category, code);
      services_.ReportInstallFailed(*task, code);
      RunOnUi([this] { EndRunAfterLastRetry(); });
      return;
  }
}

void OruWnd::CloseRunningProduct() {
  // With run-time install allowed, running copies are left alone.
  if (services_.ProductValue("AllowRunTimeInstall") == "1") return;
  const std::string exe = services_.InstalledProductExe();
  if (exe.empty()) return;
  const int count = services_.CountRunningProcesses(exe);
  if (count <= 0) return;
  services_.Pop("process_detected");
  // The prompt is recorded as popped and answered with auto_close, and the processes are
  // terminated without waiting for any answer.
  Log(kLogInfo, "[INFO] Prepare_PrivacyMode: user chose auto close, terminating [%d] processes.", count);
  services_.Click("process_detected", "auto_close");
  services_.TerminateRunningProcesses(exe);
}

// ---------------------------------------------------------------------------
// The install thread

void OruWnd::InstallThreadBody(std::stop_token stop) {
  // Stored so that retry waits in OnTaskInstalled end when this thread is stopped.
  install_stop_ = stop;
  // Owned here, so joining the install thread joins it too.
  std::jthread results([this](std::stop_token s) { RunResultJobs(s); });
  InstallLoop(stop);
  // Controls belong to the UI thread, so the progress timer is killed there.
  RunOnUi([this] {
    if (Control* p = Find("progress_download")) w_->KillTimer(*p, kTimerProgress);
  });
  // Stops the result worker, which also ends any AskOnUi wait it is in; the jthread joins on
  // leaving this scope.
  results.request_stop();
}

void OruWnd::InstallLoop(std::stop_token stop) {
  while (!exiting_ && !stop.stop_requested()) {
    // A failed run leaves the loop; the failure page comes from EndRunAfterLastRetry.
    if (run_failed_) break;
    if (WaitWhileInstallHeld(InstallHeld(), download_percent_.load(), displayed_percent_.load())) {
      clock_.SleepFor(kHeldStep, stop);
      continue;
    }
    // When ConfirmInstallIfDue returns true, this round only requeues retries.
    const bool retries_only = ConfirmInstallIfDue();
    // Success needs every hold clear and all three kinds installed; the loop then returns before
    // the cancel log below.
    if (!retries_only && !folder_dialog_open_ && !InstallHeld() && !ResumeWaitRunning() && InstallEveryKind()) {
      Log(kLogInfo, "[INFO] OruWnd Install success.");
      services_.DeleteRunConfig();
      Post(WM_INSTALL_SUCCESS);
      return;
    }
    // Drains every queued retry at once and hands each id back to the engine.
    for (int32_t id : retry_queue_.TakeAll()) {
      Log(kLogWarn, "[WARN] OruWnd Install, retry down task, task_id=[%d]", id);
      services_.RetryDownTask(id);
    }
    std::chrono::milliseconds pause = InstallLoopPause(retry_queue_.TotalRetries());
    // Example: a 3000 ms pause with 1200 ms of the wait left sleeps 1200 ms; a wait already past
    // gives a negative left, clamped to 0.
    if (const int64_t until = resume_wait_until_.load(); until != 0) {
      // Wake when the already-downloaded wait ends, not a round later.
      const auto left = std::chrono::milliseconds(until) - clock_.NowTicks();
      pause = std::clamp(left, std::chrono::milliseconds(0), pause);
    }
    clock_.SleepFor(pause, stop);
  }
  // Logs only when the loop was stopped or exited while a resume wait was still armed.
  if (resume_wait_until_.load() != 0 && (exiting_ || stop.stop_requested())) {
    Log(kLogWarn, "[WARN] User cancelled during resume wait.");
  }
}

bool OruWnd::InstallEveryKind() {
  // In order: the framework, then dependents, then the product; a kind
  // starts once the ones before it are done.
  return services_.InstallTasks(PT_DOTNET) && services_.InstallTasks(PT_DEPENDENT) &&
         services_.InstallTasks(PT_PRODUCT);
}

// 0 means no wait is armed.
bool OruWnd::ResumeWaitRunning() {
  const int64_t until = resume_wait_until_.load();
  if (until == 0) return false;
  if (clock_.NowTicks().count() < until) return true;
  // Cleared once the deadline passes, so the finish is logged once and later checks return false
  // at once.
  resume_wait_until_ = 0;
  Log(kLogInfo, "[INFO] File already downloaded Resume wait finished, treat as download success.");
  return false;
}

void OruWnd::HoldInstallForResumeWait() {
  resume_wait_until_ = (clock_.NowTicks() + kResumeWait).count();
}

// ---------------------------------------------------------------------------
// The result worker

std::optional<int> OruWnd::AskOnUi(std::function<int()> ask, std::stop_token stop) {
  // Shared so the queued lambda can still store its answer after this call has given up on a stop
  // and returned.
  struct Answer {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<int> value;
  };
  auto answer = std::make_shared<Answer>();
  const bool queued = RunOnUi([this, answer, ask = std::move(ask)] {
    // During exit the dialog is skipped and -1 answered.
    const int value = exiting_ ? -1 : ask();
    std::lock_guard<std::mutex> lock(answer->mu);
    answer->value = value;
    answer->cv.notify_all();
  });
  if (!queued) return std::nullopt;
  // Unlike Invoke, the wait also ends on the stop, so Shutdown() never waits
  // for a dialog, whichever thread calls it.
  std::unique_lock<std::mutex> lock(answer->mu);
  // The stop-aware wait returns false when the stop is requested before an answer arrives.
  if (!answer->cv.wait(lock, stop, [&] { return answer->value.has_value(); })) return std::nullopt;
  return answer->value;
}

void OruWnd::PostResultJob(std::function<void(std::stop_token)> job) {
  {
    std::lock_guard<std::mutex> lock(jobs_mu_);
    jobs_.push_back(std::move(job));
  }
  // Notified after the lock is released, so the woken worker does not block on it.
  jobs_cv_.notify_all();
}

void OruWnd::RunResultJobs(std::stop_token stop) {
  while (true) {
    std::function<void(std::stop_token)> job;
    {
      std::unique_lock<std::mutex> lock(jobs_mu_);
      // Returns on stop even with jobs left; jobs run one at a time, oldest first.
      if (!jobs_cv_.wait(lock, stop, [this] { return !jobs_.empty(); })) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs outside the lock, so new jobs can be posted meanwhile; it gets the worker's stop token.
    job(stop);
  }
}

}  // namespace oru::ui
