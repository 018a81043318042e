// The window's workers (preparation, download, install), the forwarding of
// the orchestrator's notifications to the UI thread, and the success
// hand-over.

#include "common/log.h"
#include "orchestrator/down_task.h"
#include "platform/file_util.h"
#include "ui/oru_wnd.h"

namespace oru::ui {

bool OruWnd::RunOnUi(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(ui_tasks_mu_);
    ui_tasks_.push_back(std::move(fn));
  }
  if (Post(kWmUiTask)) return true;
  std::lock_guard<std::mutex> lock(ui_tasks_mu_);
  ui_tasks_.clear();
  return false;
}

void OruWnd::RunUiTasks() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lock(ui_tasks_mu_);
    if (ui_tasks_.empty()) return;
    // Once the exit has begun, what the workers still ask for (results of
    // the tasks the exit dropped, late preparation steps) is dropped.
    if (exiting_) {
      ui_tasks_.clear();
      return;
    }
    fn = std::move(ui_tasks_.front());
    ui_tasks_.pop_front();
  }
  fn();
}

// ---------------------------------------------------------------------------
// Preparation

void OruWnd::StartPreparation() {
  if (prepare_thread_.joinable()) return;
  prepare_thread_ = std::jthread([this](std::stop_token stop) { PreparationThread(stop); });
}

void OruWnd::PreparationThread(std::stop_token stop) {
  services_.PrepareDown();
  const std::string server_languages = services_.ServerLanguages();
  RunOnUi([this, server_languages] {
    FilterLanglist(server_languages);
    services_.RestartAnalytics(CurrentLangCode());
  });
  if (PrivacyMode() && !exiting_ && !stop.stop_requested()) {
    // The download need not wait while a running product is asked about;
    // the install does, from before the download can start.
    running_check_open_ = true;
    prepared_ = true;
    Prepare_PrivacyMode(stop);
  }
  const bool companion = services_.CompanionOffered() && services_.CompanionApplies();
  if (!exiting_ && !stop.stop_requested()) {
    const std::string licence = services_.LicencePageUrl();
    RunOnUi([this, companion, licence] {
      // The licence control's page address; shown when the user opens it.
      if (!licence.empty()) licence_page_ = licence;
      SetEditInstallFolder(services_.run_state().InstallPath.empty() ? services_.DefaultInstallRoot()
                                                                      : services_.run_state().InstallPath);
      if (companion) {
        Log(kLogInfo, "[INFO] show ext install.");
        ApplyCompanionText(languages_.GetText("Lbl_Install_Ldk"));
      }
    });
  }
  if (services_.RefusesThisSystem()) {
    RunOnUi([this] {
      services_.Pop("error_32bit_incompatible");
      const int ret = MessageBox(kBoxProduct, "install_error", MessageText("not_support_x86"), "TrayMenuTxt", "", "");
      if (ret == kBoxPrimary) {
        Log(kLogInfo, "[INFO] not support x86, exit!");
        services_.Click("error_32bit_incompatible", "close");
        ExitWith(kCloseNotSupported, false);
      }
    });
  }
  prepared_ = true;
}

// ---------------------------------------------------------------------------
// Download

void OruWnd::StartDownload() {
  ShowDownloadPage();
  ShowMask();
  if (PrivacyMode()) OpenPrivacyInstallArea();
  services_.Pop("downloading");
  if (download_thread_.joinable()) {
    if (!download_stopped_) return;
    // A resume whose folder failed its check ended its thread without
    // starting the tasks; the next Install starts the download afresh.
    download_thread_.join();
    download_stopped_ = false;
  }
  download_thread_ = std::jthread([this](std::stop_token stop) { DownloadThread(stop); });
}

void OruWnd::DownloadThread(std::stop_token stop) {
  Log(kLogInfo, "[INFO] OruWnd Download");
  services_.RecordReport("preinstalled", services_.IsProductInstalled() ? "1" : "0");

  while (!prepared_) {
    if (!banner_started_) {
      const std::string banner = services_.BannerUrl();
      if (!banner.empty()) StartEarlyBanner(banner);
    }
    if (exiting_ || stop.stop_requested()) {
      Log(kLogWarn, "[WARN] OruWnd Download, stop.");
      return;
    }
    clock_.SleepFor(std::chrono::milliseconds(100), stop);
  }
  Log(kLogInfo, "[INFO] OruWnd Download, call oru mgr.");

  // What the UI thread owns, read there: the resume check may show the
  // confirmation dialog; the companion box and the language are controls
  // and UI state.
  struct Snapshot {
    bool path_ok = true;
    bool ext_selected = false;
    std::string lang_name;
    std::string lang_code;
    bool lang_changed = false;
  } snap;
  const bool resume = services_.run_state().resume;
  const bool ran = toolkit_.loop().Invoke([&] {
    if (exiting_) return;
    if (resume) snap.path_ok = CheckInstallPath();
    if (Control* ext = Find("cbx_ext_install")) snap.ext_selected = ext->selected();
    snap.lang_name = languages_.current_language();
    snap.lang_code = CurrentLangCode();
    snap.lang_changed = snap.lang_name != lang_name_;
  });
  if (!ran || exiting_ || stop.stop_requested()) {
    Log(kLogWarn, "[WARN] OruWnd Download, stop.");
    return;
  }
  if (!snap.path_ok) {
    Log(kLogWarn, "[WARN] OruWnd Download, stop resume.");
    // Marked before the welcome page shows, so that the Install it offers
    // finds this thread ending (DeleteRunConfig also ends the resume).
    download_stopped_ = true;
    RunOnUi([this] { ShowWelcomePage(); });
    services_.DeleteRunConfig();
    return;
  }
  RunState& state = services_.run_state();
  if (services_.CompanionOffered()) state.AgreeExtInstall = std::string(snap.ext_selected ? "1" : "");

  Log(kLogInfo, "[INFO] lang_name=[%s], lang_code=[%s]", snap.lang_name.c_str(), snap.lang_code.c_str());
  if (snap.lang_changed) {
    services_.RestartAnalytics(snap.lang_code);
    services_.FireEvent("language_changed");
  }
  const std::string root = services_.DefaultInstallRoot();
  const std::string& path = state.InstallPath;
  const bool root_with_slash =
      path.size() == root.size() + 1 && path.compare(0, root.size(), root) == 0 && IsPathSeparator(path.back());
  if (path != root && !root_with_slash) {
    Log(kLogInfo, "[INFO] install folder changed 1.");
  }

  services_.BuildInstallPara(snap.lang_code);
  services_.StartDownTasks(0);
  services_.StartDownTasks(1);
  services_.StartDownTasks(2);
  services_.WriteRunConfig();

  RunOnUi([this] {
    if (Control* p = Find("progress_download")) w_->SetTimer(*p, kTimerProgress, std::chrono::milliseconds(1000));
    StartInstallThread();
  });

  LoadBanner(services_.BannerUrl(), banner_started_, stop);
}

void OruWnd::StartInstallThread() {
  if (install_thread_.joinable() || exiting_) return;
  Log(kLogInfo, "[INFO] OruWnd Download, create install thread.");
  install_thread_ = std::jthread([this](std::stop_token stop) { InstallThreadBody(stop); });
}

// ---------------------------------------------------------------------------
// Orchestrator notifications: never touch controls here; hand the values to
// the UI thread.

void OruWnd::OnFinished(DownTask& task, int32_t result) {
  const int32_t id = task.product_id;
  // Armed here, before the install thread can see the finished task.
  if (result == kDownloadResultAlreadyDownloaded) HoldInstallForResumeWait();
  RunOnUi([this, id, result] { OnDownloadFinished(id, result); });
}

void OruWnd::OnProgress(int64_t total_bytes, int64_t downloaded_bytes, int32_t task_count, int32_t started_count) {
  RunOnUi([=, this] { OnDownloadProgress(total_bytes, downloaded_bytes, task_count, started_count); });
}

void OruWnd::OnInstall(DownTask& task, int32_t code) {
  // The orchestrator calls this on the install thread, which may wait for
  // a retry; the UI thread never does.
  OnTaskInstalled(task.product_id, code);
}

// ---------------------------------------------------------------------------
// Success

void OruWnd::OnInstallSuccess() {
  if (services_.ProductValue("IsDelInstaller") == "0") {
    Log(kLogInfo, "[INFO] Install success: delete");
    services_.DeleteInstalledPackages();
  } else {
    Log(kLogInfo, "[INFO] Install success: skip delete");
  }
  if (services_.IsForkMode()) {
    services_.StartCompanionIfHostGone();
    ExitWith(kCloseSuccess, false);
    return;
  }
  RemoveTrayIcon();
  SetTaskbarDone();
  if (PrivacyMode()) {
    if (w_) w_->Show(false);
    if (services_.StartupProduct()) {
      Log(kLogInfo, "[INFO] privacy mode auto run, open product page.");
      services_.OpenFollowUpPages();
    }
    ExitWith(kCloseSuccess, false);
    return;
  }
  RunProduct();
}

void OruWnd::RunProduct() {
  Log(kLogInfo, "[INFO] ExecuteRunProduct: starting product execution.");
  Control* run = Find("btn_run");
  if (run != nullptr) {
    w_->KillTimer(*run, kTimerAttention);
    run->SetEnabled(false);
  }
  services_.Click("downloader_finish", "start_product");
  if (w_) w_->Show(false);
  RemoveTrayIcon();
  if (services_.StartupProduct()) {
    Log(kLogInfo, "[INFO] OnClick run, open product page.");
    services_.OpenFollowUpPages();
  }
  // Leaves the product a moment to show its window before we go.
  clock_.SleepFor(std::chrono::milliseconds(1000));
  ExitWith(kCloseSuccess, false);
}

}  // namespace oru::ui
