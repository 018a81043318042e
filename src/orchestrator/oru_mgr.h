#pragma once
// The orchestrator: one process-wide object that holds the run's
// configuration and facts and, as the run grows, its tasks and the download
// engine. Start-up fills it on the main thread before any worker starts.

#include <chrono>
#include <cstdint>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "config/product_config.h"
#include "config/run_state.h"
#include "config/server_runtime.h"
#include "download_engine/downloader_manager.h"
#include "orchestrator/background_jobs.h"
#include "orchestrator/diagnostics.h"
#include "orchestrator/down_task.h"
#include "orchestrator/oru_notify_handler.h"
#include "orchestrator/storage_folder.h"
#include "support/retention_offer.h"
#include "telemetry/installer_analytics.h"

namespace oru {

// What the run ends up using where local and server data meet.
struct EffectiveValues {
  std::string banner_url;
  std::string thank_you_page;
  std::string license_page;
  std::string languages;
  std::chrono::seconds install_duration{240};
  std::string dotnet_min_version;  // empty: no .NET requirement
  std::string dotnet_url;
};

// Threads: start-up fills the configuration on the main thread; the
// window's preparation thread builds the task list (PrepareDown) before any
// download starts, and the list is not changed afterwards. The engine's
// worker threads call the IDownloaderManagerCallBack methods, each for its
// own task only; the install thread runs InstallTask. The maps written from
// several threads have their own locks (below).
class OruMgr : public ns_PEM::IDownloaderManagerCallBack {
 public:
  // The one instance; created on first use and never destroyed.
  static OruMgr& Instance();

  OruMgr(const OruMgr&) = delete;
  OruMgr& operator=(const OruMgr&) = delete;

  // Fork mode: a hidden second copy that installs only fork dependents.
  void SetForkMode(bool fork) { fork_mode_ = fork; }
  bool IsForkMode() const { return fork_mode_; }

  // Facts a host installer passes to a fork-mode copy.
  void SetHostLanguage(std::string lang) { host_language_ = std::move(lang); }
  const std::string& host_language() const { return host_language_; }
  void SetHostVersion(std::string version) { host_version_ = std::move(version); }
  const std::string& host_version() const { return host_version_; }
  void SetHostHwnd(int32_t hwnd) { host_hwnd_ = hwnd; }
  int32_t host_hwnd() const { return host_hwnd_; }

  // The main window's id, handed to package installers.
  void SetMainWindow(uint32_t id) { main_window_ = id; }
  uint32_t main_window() const { return main_window_; }

  // Reads the embedded product XML into the product configuration, derives
  // the configuration folder and run-state path, records the channel and the
  // first report values and announces the product. False when the XML is
  // missing, empty, does not parse or has no Product root.
  bool LoadLocalXml();

  // The run-state file (no-ops without a path; writes skipped in fork mode).
  void ReadRunConfig();
  void WriteRunConfig();
  void DeleteRunConfig();

  // One request of the server runtime configuration; true when the transfer
  // succeeded and the document's root was found.
  bool LoadServerXml();
  // Server configuration (three attempts), offers, effective values and the
  // installed-version probe. Runs on the preparation worker.
  void PrepareDown();
  // Any thread (the exit): a PrepareDown under way ends soon after, without
  // its task list: the size query in flight is aborted, the waits between
  // attempts end and no further request starts. For the rest of the run.
  void AbortPreparation() { prepare_stop_.request_stop(); }
  // Asks the product API for this run's retention offer (once per run, from
  // PrepareDown). True when an offer record was read.
  bool LoadRetentionOffer();
  // The offer the window presents when the user abandons the installation.
  RetentionOffer& retention_offer() { return *retention_offer_; }

  // Sends the logs after a failure, once per distinct failure: a download
  // error code (without the package log) or a package installer exit code
  // (with `package_log_path`). Repeated codes are only counted. Blocks for
  // the uploads; returns whether a report was sent.
  bool ReportDownloadFailure(int32_t error_code);
  bool ReportInstallFailure(int32_t exit_code, const std::string& package_log_path);
  // The same for the task `task_id` ("pid=" + task id in the remark).
  bool ReportTaskDownloadFailure(int32_t task_id, int32_t error_code);
  bool ReportTaskInstallFailure(int32_t task_id, int32_t exit_code, const std::string& package_log_path);

  // ---- tasks and downloads

  using TaskList = std::vector<std::unique_ptr<DownTask>>;
  // The run's tasks, in list order. Built by PrepareDown; tests may fill it.
  TaskList& tasks() { return tasks_; }
  // The task with that product id, or null.
  DownTask* FindTask(int32_t product_id);

  // The window's receiver (not owned; null: none). Set before downloads start.
  void SetNotifyHandler(OruNotifyHandler* handler) { notify_ = handler; }

  // The download engine, created on first use with this object as its
  // callback receiver; null after ShutdownEngine.
  ns_PEM::IDownloaderManager* engine();
  // Replaces the engine (tests: a recording fake); the callback receiver
  // is set on it.
  void SetEngineForTesting(std::unique_ptr<ns_PEM::IDownloaderManager> engine);
  // Exit sequence: joins the public-address probe and the route traces,
  // then shuts the engine down and destroys it.
  void ShutdownEngine();

  // Hands every task of `type` to the engine, in list order; Status "1".
  void StartDownTask(int32_t type);
  // Removes every task from the engine.
  void StopAllTasks();
  // Re-adds a failed task, or only resets its install state when the
  // package on disk has one of the expected digests exactly.
  void RetryDownTask(int32_t product_id);

  // Chooses packages, addresses, digests, strategy and save folder and
  // appends the tasks of the product and its dependents.
  void BuildProductAndDepentTask();
  // After the user chose another install folder: with storage rule "3" the
  // package store follows the install folder's disk (every task whose
  // download has not begun moves there; one under way keeps its folder, its
  // partial file lives there). Any thread that owns the window's flow.
  void UpdateInstallerStorageFolder();
  // What the storage decisions read from the configuration and run state.
  StorageContext Storage() const;
  bool IsNotSupportX86() const;
  std::string GetStartupProductName() const;
  // The .NET Framework task when the product needs a framework that is missing.
  void AddDotNetTask();
  // The expected package size from the size query (0: unknown).
  uint64_t package_size() const { return package_size_; }
  bool has_fork_install_dependent() const { return fork_install_dependent_; }
  void SetForkInstallDependentForTesting(bool present) { fork_install_dependent_ = present; }

  // ---- package runs

  // Fills every task's install directory and switches for `lang_code`.
  void BuildInstallPara(const std::string& lang_code);
  // Runs the packages of `type` that are downloaded and not yet tried.
  // Returns whether every task of the type is done; *done_count (may be
  // null) gets how many are. Blocks while a package runs.
  bool InstallTask(int32_t type, int* done_count);
  // Starts the hidden fork-mode copy for the fork-install dependents (at
  // most once per run). True when it was started.
  bool ForkInstallDependent();
  // Deletes the packages of installed tasks.
  void DeleteInstalledPackages();
  // Writes the host-information file for the companion product; returns its
  // path (also when writing failed).
  std::string WriteHostInfoFile();
  // The package log of the main product (for the log upload); empty before
  // BuildInstallPara.
  std::string package_log_path() const;
  // Where ForkInstallDependent finds the installer (default: this executable).
  void SetSelfPathForTesting(std::string path) { self_path_for_testing_ = std::move(path); }

  // ---- finishing

  bool StartupProduct();
  void StartLaunchDeck();
  void OpenFollowUpPages();
  bool OpenPage(const std::string& url, bool report);
  bool OpenInBrowser(const std::string& url, bool report);
  bool OpenInstallErrorPage();
  bool OpenPackagePage();
  std::string GetPrivacyModeParams() const;
  // The query appended to follow-up and thank-you pages.
  std::string FollowUpQuery() const;

  // ---- deferred-consent mode
  // While held, the install thread starts no package installer. Set by the
  // UI thread (folder change) or the install thread (confirmation); any
  // thread reads it.
  void SetInstallHold(bool hold) { install_hold_ = hold; }
  bool install_held() const { return install_hold_.load(); }
  // The one-time install confirmation counts as done once set; never reset
  // during a run.
  void SetConfirmationShown() { confirmation_shown_ = true; }
  bool confirmation_shown() const { return confirmation_shown_.load(); }

  HostTracer& tracer() { return tracer_; }
  // The automatic failure reports of download results, sent off the engine's
  // threads; joined by ShutdownEngine.
  BackgroundJobs& failure_reports() { return failure_reports_; }

  // ---- IDownloaderManagerCallBack (engine worker threads)
  void OnFileName(int32_t task_id, const std::string& file_name) override;
  void OnFileSize(int32_t task_id, int64_t size) override;
  void OnProgress(int32_t task_id, int64_t downloaded, int64_t total, int64_t speed) override;
  void OnComplete(int32_t task_id, int32_t result) override;
  void OnFailed(int32_t task_id, int32_t result) override;
  void OnSegmentBytes(int32_t task_id, int32_t reserved, int32_t kind, int64_t bytes) override;
  void OnDownloadBegin(int32_t task_id) override;
  void OnSegmentHost(int32_t task_id, const std::string& address) override;
  void OnAttemptBegin(int32_t task_id, int32_t retry) override;
  void OnAttemptEnd(int32_t task_id, int32_t retry, int32_t result) override;
  void OnFileDigest(int32_t task_id, const std::string& digest) override;
  void OnDigestMatched(int32_t task_id) override;
  void OnFileError(int32_t task_id, int32_t kind, int64_t system_error) override;
  void OnPackageInfoFailed(int32_t task_id, int32_t error) override;
  void OnDnsCacheCleared(int32_t task_id, int32_t result) override;
  void OnDnsResolved(int32_t task_id, const std::string& host, const std::string& addresses) override;
  void OnPrepareDownload(int32_t task_id) override;
  void OnThreadBuffer(int32_t task_id, int32_t thread_count, int32_t buffer_size) override;

  // The last segment host a task reported; empty when none.
  std::string HostMessage(int32_t product_id);
  int64_t first_retry_time() const { return first_retry_time_.load(); }
  // How often a failure key (download code + 1000, install code + 2000) occurred.
  int FailureCount(int32_t key);

  // The analytics super properties of this run, with the selected install
  // language's code.
  AnalyticsContext AnalyticsContextFor(const std::string& lang_code) const;

  ProductConfig& product_config() { return product_config_; }
  ServerRuntime& server_runtime() { return server_runtime_; }
  RunState& run_state() { return run_state_; }
  const EffectiveValues& effective() const { return effective_; }
  // The banner address, for the window's download thread, which polls it
  // while PrepareDown may still be setting it. Any thread.
  std::string BannerUrl() const;
  EffectiveValues& EffectiveForTesting() { return effective_; }
  const std::string& config_folder() const { return config_folder_; }
  const std::string& run_state_path() const { return run_state_path_; }
  const std::string& install_root() const { return install_root_; }
  const std::string& clipboard_token() const { return clipboard_token_; }
  bool is_64bit_windows() const { return is_64bit_windows_; }
  bool is_arm64() const { return is_arm64_; }

  // Waits between runtime configuration attempts go through this clock.
  void SetClock(Clock* clock) { clock_ = clock; }
  // Where the clipboard text comes from (no clipboard service on a headless
  // machine; the window backend installs one).
  void SetClipboardReader(std::function<std::optional<std::string>()> reader) {
    clipboard_reader_ = std::move(reader);
  }

  // Back to a freshly constructed state (tests that run start-up in-process).
  void ResetForTesting();

 private:
  OruMgr();
  void InitPlatformDefaults();
  void ReadClipboardToken();
  void ApplyLocalConfig(const std::vector<std::string>& item_pids);
  void AnnounceProductSeries();
  std::string BuildServerXmlUrl() const;
  void SettleDotNet();
  void SettleEffectiveValues();
  void ProbeInstalledVersion();
  // "downloader_config" with what the load brought and its transfer result.
  void ReportServerConfig(int32_t transfer_result) const;
  // True the first time `key` is seen (counts every time).
  bool FirstFailure(int32_t key);
  // Counts a download failure of `error_code`; true when it is the first
  // of its code and so is to be reported (by SendTaskDownloadFailure).
  bool ClaimDownloadFailure(int32_t error_code);
  bool SendTaskDownloadFailure(int32_t task_id, int32_t error_code);
  Clock& clock() const { return clock_ != nullptr ? *clock_ : SystemClock(); }
  int64_t NowSeconds() const { return UnixSeconds(clock().Now()); }
  // Sum of totals and downloads over all tasks, to the window.
  void ReportProgress();
  // Every task's download has ended (a non-forced dependent's failure
  // included) and the bytes of the downloaded ones are complete.
  bool AllDownloadsSettled() const;
  void AddTaskToEngine(const DownTask& task);
  void StartPublicIpProbe();
  void RunDownloadStrategy(DownTask& task, const std::string& url);
  void ChooseSaveFolder(DownTask& task);
  void AddDependentTasks(bool use64, const std::string& save_folder, int32_t startup_pid);
  void SendDownloadFinishEvents(DownTask& task);
  // Runs one downloaded package and judges its exit code.
  void RunPackage(DownTask& task);
  void JudgeInstallFailure(DownTask& task);
  void FinishInstallFailure(DownTask& task);
  std::string InstalledPackageVersion() const;
  DownTask* StartupTask();
  void SetProductStartReport(int32_t result);

  bool fork_mode_ = false;
  std::string host_language_;
  std::string host_version_;
  int32_t host_hwnd_ = 0;
  uint32_t main_window_ = 0;
  ProductConfig product_config_;
  ServerRuntime server_runtime_;
  RunState run_state_;
  EffectiveValues effective_;
  std::string config_folder_;
  std::string run_state_path_;
  std::string install_root_;
  std::string clipboard_token_;
  bool is_64bit_windows_ = false;
  bool is_arm64_ = false;
  Clock* clock_ = nullptr;
  std::function<std::optional<std::string>()> clipboard_reader_;
  std::unique_ptr<RetentionOffer> retention_offer_ = std::make_unique<RetentionOffer>();
  void SetBannerUrl(std::string url);
  mutable std::mutex banner_mu_;  // guards effective_.banner_url while PrepareDown runs
  std::mutex failure_mu_;
  std::map<int32_t, int> failure_counts_;  // guarded by failure_mu_

  TaskList tasks_;
  // Serialises the run-state changes of the download thread and the
  // product's worker (Status, TmpPackagePath and the file written from them).
  std::mutex run_state_mu_;
  std::unique_ptr<ns_PEM::IDownloaderManager> engine_;
  bool engine_shut_down_ = false;
  std::mutex engine_mu_;  // guards engine_ and engine_shut_down_ while they change
  std::atomic<OruNotifyHandler*> notify_{nullptr};
  uint64_t package_size_ = 0;
  bool fork_install_dependent_ = false;
  std::atomic<bool> fork_install_started_{false};
  std::atomic<int64_t> first_retry_time_{0};
  std::atomic<bool> install_hold_{false};
  std::stop_source prepare_stop_;  // AbortPreparation
  std::atomic<bool> confirmation_shown_{false};
  std::mutex host_mu_;
  std::map<int32_t, std::string> host_messages_;  // guarded by host_mu_
  std::mutex public_ip_mu_;
  bool public_ip_started_ = false;  // guarded by public_ip_mu_
  std::thread public_ip_thread_;    // guarded by public_ip_mu_
  HostTracer tracer_;
  BackgroundJobs failure_reports_;
  mutable std::mutex package_log_mu_;
  std::string package_log_path_;  // guarded by package_log_mu_
  std::string self_path_for_testing_;
};

}  // namespace oru
