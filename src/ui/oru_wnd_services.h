#pragma once
// What the main window needs from the rest of the installer: the
// orchestrator's records and operations, the platform checks on folders and
// processes, and the analytics it fires. One adapter binds it to OruMgr;
// tests give their own.
//
// Threads: run_state() and the operations are called from the UI thread and
// from the window's worker threads (preparation, download, install), as the
// orchestrator allows; analytics calls from any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/run_state.h"
#include "ui/toolkit/skin.h"
#include "orchestrator/down_task.h"

namespace oru::ui {

// A support ticket from the failure page, as the window builds it.
struct SupportTicket {
  std::string product_id;       // empty: the reporter's own
  std::string product_version;  // empty: the reporter's own
  std::string title;
  std::string content;
  std::string contact;
  std::string attachment;  // the package installer's log; empty: none
};

class OruWndServices {
 public:
  virtual ~OruWndServices() = default;

  // --- Records ---------------------------------------------------------------
  // A product record value by its name ("Languages", "FoldBottom",
  // "PrivacyPost", "AllowRunTimeInstall", "ProductBrand", "IsDelInstaller",
  // "InstallationConfirmation", "UserAgreementUrl", "PrivacyAgreementUrl").
  virtual std::string ProductValue(std::string_view name) const = 0;
  virtual RunState& run_state() = 0;
  virtual bool IsForkMode() const = 0;
  virtual std::string DefaultInstallRoot() const = 0;
  // The server's language list ("" when it gave none).
  virtual std::string ServerLanguages() const = 0;
  virtual std::string StartupProductName() const = 0;
  // The admin-path rule: the server's value when given, else the product's.
  virtual std::string AdminPathRule() const = 0;
  // The server's licence and privacy addresses (empty when not known).
  virtual std::string ServerLicenceUrl() const = 0;
  virtual std::string ServerPrivacyUrl() const = 0;
  virtual std::string BannerUrl() const = 0;
  // The licence page shown inside the window (server's, else the product's).
  virtual std::string LicencePageUrl() const = 0;
  virtual std::string ServerVersion() const = 0;
  virtual std::string InstalledVersion() const = 0;
  virtual bool IsProductInstalled() const = 0;
  // True when the product refuses this 32-bit system (never on 64-bit ones).
  virtual bool RefusesThisSystem() const = 0;

  // --- Orchestrator operations --------------------------------------------
  virtual void PrepareDown() = 0;
  // Any thread (the exit): a PrepareDown under way returns soon, its
  // request in flight aborted.
  virtual void AbortPreparation() {}
  virtual void BuildInstallPara(const std::string& lang_code) = 0;
  virtual void StartDownTasks(int kind) = 0;
  virtual void WriteRunConfig() = 0;
  virtual void DeleteRunConfig() = 0;
  virtual void ReevaluateStorage() = 0;
  virtual bool HasEnoughSpace(const std::string& folder) = 0;
  virtual void SetConfirmationShown() = 0;
  virtual bool CompanionOffered() const = 0;
  // True when the companion product is to be fork-installed and is missing.
  virtual bool CompanionApplies() const = 0;
  virtual void DeleteInstalledPackages() = 0;
  // Starts the installed product; true when it started.
  virtual bool StartupProduct() = 0;
  virtual void OpenFollowUpPages() = 0;
  // Fork run: starts the companion when the host installer's window is gone.
  virtual void StartCompanionIfHostGone() = 0;
  // Opens an agreement address (licence, privacy policy) in the desktop
  // user's browser; true when it started. Records nothing in the tracking
  // report: its page-open time and code are the follow-up page's.
  virtual bool OpenInBrowser(const std::string& url) = 0;

  // --- Platform checks -----------------------------------------------------
  virtual bool IsSystemPath(const std::string& folder) const = 0;
  virtual bool IsFolderWritable(const std::string& folder) = 0;
  // Creates every missing level; true when the folder exists afterwards.
  virtual bool CreateFolderLevels(const std::string& folder) = 0;
  // The installed product's executable, else its install folder ("" when
  // not installed).
  virtual std::string InstalledProductExe() const = 0;
  virtual int CountRunningProcesses(const std::string& exe) = 0;
  virtual void TerminateRunningProcesses(const std::string& exe) = 0;

  // --- Analytics and the tracking report ----------------------------------
  virtual void Pop(const std::string& pop) = 0;
  virtual void Click(const std::string& pop, const std::string& button) = 0;
  // The answer to the "already installed" prompt, with the installed version.
  virtual void CoverClick(const std::string& installed_version, const std::string& button) = 0;
  // The same click with the displayed percent as its "progress_rate".
  virtual void ClickWithProgress(const std::string& pop, const std::string& button, int progress) {
    (void)progress;
    Click(pop, button);
  }
  virtual void FireEvent(const std::string& event) = 0;
  virtual void RestartAnalytics(const std::string& lang_code) = 0;
  virtual void AllowReport() = 0;
  virtual void ReportOmitDependents() = 0;
  virtual void RecordReport(const std::string& key, const std::string& value) = 0;

  // --- Closing, retention offers and the end of the run -------------------
  // Plain defaults (no offer, nothing to stop or send) so that a binding
  // without these still builds; OruMgrWndServices binds them all.
  //
  // The retention offer read during preparation: type 0 none, 1 value
  // offer, 2 benefits offer (other values: none); title and content as
  // received; the address the benefits dialog stored.
  virtual int OfferType() const { return 0; }
  virtual std::string OfferTitle() const { return {}; }
  virtual std::string OfferContent() const { return {}; }
  virtual std::string OfferEmail() const { return {}; }
  // Applies the benefit for `email`: the service's code, 0 on success.
  // Blocks for the request; called on the window's apply thread.
  virtual int ApplyRetentionBenefit(const std::string& email) {
    (void)email;
    return -1;
  }
  // The apply thread's result, kept with the offer for WM_APPLY_FINISH.
  virtual void SetApplyResult(int code) { (void)code; }
  virtual int ApplyResult() const { return 0; }
  // True while the deferred-consent mode holds the install back.
  virtual bool InstallHeld() const { return false; }
  // --- Deferred-consent mode -------------------------------------------------
  // The install hold (see InstallHeld) and whether the one-time install
  // confirmation counts as done.
  virtual void SetInstallHold(bool hold) { (void)hold; }
  virtual bool ConfirmationShown() const { return false; }
  // Bytes the caller may still write on the volume holding `folder`;
  // nothing when the volume cannot be asked.
  virtual std::optional<std::uint64_t> AvailableBytes(const std::string& folder) {
    (void)folder;
    return std::nullopt;
  }
  // True when `folder` lies on the disk of the product's package store.
  virtual bool OnSaveFolderDisk(const std::string& folder) const {
    (void)folder;
    return false;
  }
  // The program's icon (icon resource 101); empty when it cannot be read.
  virtual ImageData ProgramIcon() const { return {}; }
  // The engine drops every task of the run.
  virtual void StopAllTasks() {}
  // The installer's own launcher on the desktop.
  virtual void CreateInstallerShortcut() {}
  virtual void RemoveInstallerShortcut() {}
  // Copies the task results into the tracking report; true when a report
  // is due (the run has tasks).
  virtual bool CollectTaskReport() { return false; }
  virtual void SendTrackReport(bool deferred_consent) { (void)deferred_consent; }
  // Sends what the analytics queue still holds (bounded wait).
  virtual void FlushAnalytics() {}
  // "redeem_failed" for the benefits page with the service's code.
  virtual void ReportRedeemFailed(int code) { (void)code; }
  // --- Progress, results and retries ---------------------------------------
  // The defaults describe a run without tasks (nothing downloads, nothing
  // installs); the OruMgr adapter binds them all.
  // The server's "download_process_config" ("" when it gave none).
  virtual std::string DownloadProcessConfig() const { return {}; }
  // The product's install duration as the orchestrator prepared it.
  virtual std::chrono::seconds InstallTime() const { return std::chrono::seconds(240); }
  // The package size the orchestrator expects, in bytes.
  virtual std::uint64_t PackageSize() const { return 0; }
  // Sum of the current speeds (bytes per second) of the tasks under way.
  virtual std::int64_t DownloadSpeedSample() { return 0; }
  // The task of that product id; nullptr when there is none. Tasks live
  // until the process ends.
  virtual DownTask* FindTask(std::int32_t product_id) {
    (void)product_id;
    return nullptr;
  }
  // Installs every downloaded task of the kind (blocks while packages run;
  // install thread only). True when every task of the kind is done.
  virtual bool InstallTasks(int kind) {
    (void)kind;
    return false;
  }
  // Restarts a task's download, or only its install when the package on
  // disk still matches.
  virtual void RetryDownTask(std::int32_t product_id) { (void)product_id; }
  // Another storage folder for the brand with room for the task's package;
  // "" when there is none. Blocks on the file system.
  virtual std::string FindOtherSaveFolder(const DownTask& task) {
    (void)task;
    return {};
  }
  // Opens the desktop's disk clean-up tool on the disk of `folder` and waits
  // until it ends or `stop` is requested; its exit code, or nothing when no
  // such tool exists.
  virtual std::optional<int> RunDiskCleanup(const std::string& folder, std::stop_token stop) {
    (void)folder;
    (void)stop;
    return std::nullopt;
  }
  // The analytics "finish" records of a task whose last retry failed.
  virtual void ReportDownloadFailed(const DownTask& task) { (void)task; }
  virtual void ReportInstallFailed(const DownTask& task, std::int32_t code) {
    (void)task;
    (void)code;
  }
  // The tracking report's record of an optional dependent that did not install.
  virtual void RecordDependentInstallFail(std::int32_t product_id, std::int32_t code) {
    (void)product_id;
    (void)code;
  }
  // --- Failure page and error report ----------------------------------------
  // The product's name as shown: the server's when it gave one, else the
  // product's own.
  virtual std::string ProductDisplayName() const { return ProductValue("ProductName"); }
  // The full installer's web download page / the install-error help page in
  // the user's browser; false when nothing was opened (no address).
  virtual bool OpenPackagePage() { return false; }
  virtual bool OpenInstallErrorPage() { return false; }
  // A value of the tracking report ("" when it was never written).
  virtual std::string ReportValue(const std::string& key) const {
    (void)key;
    return {};
  }
  // The package installer's log, as its install switches name it.
  virtual std::string PackageLogPath() const { return {}; }
  // Files the ticket with the installer's logs and the attachment. Blocks
  // for the whole exchange (each request up to 10 s, doubled by a host
  // switch). True when the ticket was created.
  virtual bool SendSupportTicket(const SupportTicket& ticket) {
    (void)ticket;
    return false;
  }

  // --- Web pages -------------------------------------------------------------
  // Opens an address a web page asked for (already checked to be http or
  // https) in the desktop user's browser, as that user; true when it
  // started; records nothing in the tracking report.
  virtual bool OpenPageFromWeb(const std::string& url) { return OpenInBrowser(url); }
  // Enables TLS 1.1 and 1.2 in the user's "SecureProtocols" setting when
  // neither is; true when it wrote.
  virtual bool EnableSecureProtocols() { return false; }
};

}  // namespace oru::ui
