#pragma once
// The installer's main window and the controller of a whole run: the welcome
// page with its consent line, language list, install folder and settings
// area; the checks behind the Install button; the preparation and download
// threads; the download page; the hand-over to the started product. It
// receives the orchestrator's notifications (OruNotifyHandler) on the
// orchestrator's threads: download notifications are forwarded to the UI
// thread, install results are handled on the install thread that ran the
// package.
//
// Threads: everything runs on the UI thread except the OruNotifyHandler
// calls and the window's own workers. Workers never touch controls: they
// post to the UI thread's MessageLoop (or Invoke when they need an answer,
// which the loop refuses once it quits). The workers are owned and joined
// by Shutdown(), after the message loop has returned, or by the destructor.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "config/language_table.h"
#include "orchestrator/oru_notify_handler.h"
#include "platform/window_port.h"
#include "ui/consent_line.h"
#include "ui/dialog_presenter.h"
#include "ui/mask_wnd.h"
#include "ui/download_progress.h"
#include "ui/install_retry.h"
#include "ui/oru_wnd_services.h"
#include "ui/toolkit/toolkit.h"
#include "ui/toolkit/window.h"

namespace oru::ui {

// The window's own messages.
inline constexpr std::uint32_t kWmApp = 0x8000;
inline constexpr std::uint32_t WM_PREPARE_START = kWmApp + 100;
inline constexpr std::uint32_t WM_DOWNLOAD_START = kWmApp + 101;
inline constexpr std::uint32_t WM_INSTALL_SUCCESS = kWmApp + 102;
inline constexpr std::uint32_t WM_NOTIFY_HTML_ROLL = kWmApp + 104;
inline constexpr std::uint32_t WM_HIDE_TO_TRAY = kWmApp + 105;
inline constexpr std::uint32_t WM_APPLY_FINISH = kWmApp + 106;
inline constexpr std::uint32_t WM_PRIVACY_CLOSE = kWmApp + 108;
inline constexpr std::uint32_t WM_BANNER_LOAD = kWmApp + 109;
inline constexpr std::uint32_t WM_EXIT_APP = kWmApp + 444;
inline constexpr std::uint32_t WM_TRAY_NOTIFY = kWmApp + 1984;
inline constexpr std::uint32_t WM_INSTALL_PROGRESS = kWmUser + 111;
inline constexpr std::uint32_t WM_COMMAND = 0x0111;
inline constexpr std::uint32_t WM_COPYDATA = 0x004A;
// Carries the workers' requests to the UI thread (RunOnUi); dropped with
// the window.
inline constexpr std::uint32_t kWmUiTask = kWmApp + 200;

// Timer ids.
inline constexpr TimerId kTimerProgress = 1982;
inline constexpr TimerId kTimerMarquee = 1983;
inline constexpr TimerId kTimerLicence = 1988;
inline constexpr TimerId kTimerAttention = 1990;
inline constexpr TimerId kTimerPrivacyClose = 1998;

// Client heights.
inline constexpr int kHeightWelcome = 400;
inline constexpr int kHeightSettings = 440;
inline constexpr int kHeightSettingsCompanion = 472;
inline constexpr int kHeightPrivacyDownload = 456;
inline constexpr int kHeightLicence = 536;

// Settings-area states.
inline constexpr int kAreaClosed = 0;
inline constexpr int kAreaSettings = 1;
inline constexpr int kAreaLicence = 2;
inline constexpr int kAreaPrivacy = 3;

enum class Page { kNone, kWelcome, kDownload, kFailure };

// The tray icon: its id, the menu's one command, and the mouse messages
// WM_TRAY_NOTIFY carries in lparam.
inline constexpr std::intptr_t kTrayIconId = 101;
inline constexpr int kTrayCommandOpen = 521;
inline constexpr std::intptr_t kTrayLButtonUp = 0x0202;
inline constexpr std::intptr_t kTrayLButtonDblClk = 0x0203;
inline constexpr std::intptr_t kTrayRButtonUp = 0x0205;
inline constexpr std::intptr_t kTrayRButtonDblClk = 0x0206;
inline constexpr std::intptr_t kTrayBalloonClick = kWmUser + 5;

// Why the run ended (the tracking report's "closetype").
inline constexpr int kCloseSuccess = 0;
inline constexpr int kCloseSystemOnFailure = 2;
inline constexpr int kCloseCancelled = 3;
inline constexpr int kCloseRedownload = 8;
inline constexpr int kCloseButtonOnFailure = 9;
inline constexpr int kCloseReportSent = 10;
inline constexpr int kCloseEngineCancelled = 11;
inline constexpr int kCloseNotSupported = 12;
inline constexpr int kClosePrivacyExit = 13;

// The product icon of the failure page, in pixels, and how long an error
// report may take before its confirmation is no longer worth showing.
inline constexpr int kFailureIconSize = 57;
inline constexpr std::chrono::seconds kReportConfirmLimit{10};

// Service code of a benefit that was already claimed.
inline constexpr int kRedeemAlreadyClaimed = 366001;

class OruWnd : public WindowDelegate, public OruNotifyHandler {
 public:
  // Nothing here is owned; each must outlive the window.
  OruWnd(Toolkit& toolkit, LanguageTable& languages, OruWndServices& services, DialogPresenter& dialogs,
         Clock& clock);
  ~OruWnd() override;
  OruWnd(const OruWnd&) = delete;
  OruWnd& operator=(const OruWnd&) = delete;

  // Builds the window from "skin.xml" (set-up runs inside). False with
  // `error` when the skin does not load.
  bool Create(std::string* error = nullptr);
  // Sets the exiting flag, stops and joins the workers (the apply threads
  // too); after a WM_EXIT_APP it then finishes the exit sequence: the
  // tracking report and the analytics flush. Call after the message loop
  // has returned (or before destroying the window), and before the
  // analytics layer shuts down.
  void Shutdown();

  Window* window() const { return w_; }
  // What the window's port (opened by start-up under the id it hands to
  // package installers) delivers: messages and copy-data, both carried to
  // the UI thread. Valid while the window lives; close the port first.
  WindowPortHandlers PortHandlers();
  Page page() const { return page_; }
  int client_height() const { return height_; }
  int area_state() const { return area_state_; }
  const std::string& language_name() const { return lang_name_; }
  const ConsentLayout& consent_layout() const { return consent_; }
  bool exiting() const { return exiting_.load(); }
  bool prepared() const { return prepared_.load(); }
  // The banner's state (any thread).
  bool banner_started() const { return banner_started_.load(); }
  bool banner_failed() const { return banner_failed_.load(); }
  bool banner_completed() const { return banner_completed_.load(); }
  bool banner_fitted() const { return banner_fitted_; }  // UI thread
  // The licence control's page address (UI thread).
  const std::string& licence_page() const { return licence_page_; }

  // --- WindowDelegate --------------------------------------------------------
  void OnInitWindow(Window& window) override;
  void OnNotify(Window& window, const Notification& n) override;
  void OnMessage(Window& window, std::uint32_t msg, std::intptr_t wparam, std::intptr_t lparam) override;
  bool OnCloseRequest(Window& window, int result) override;
  void OnMoved(Window& window, Point origin) override;
  bool FilterKey(Window& window, Key key) override;

  // --- OruNotifyHandler (orchestrator threads) ------------------------------
  void OnFinished(DownTask& task, int32_t result) override;
  void OnProgress(int64_t total_bytes, int64_t downloaded_bytes, int32_t task_count, int32_t started_count) override;
  void OnInstall(DownTask& task, int32_t code) override;

  // Parts of the run, public so that the sibling pieces (closing and tray,
  // deferred consent, progress) can be plugged in at merge.
  void ShowWelcomePage();
  void ShowDownloadPage();
  void ShowFailurePage();
  void ShowExtendArea(int state);
  void FilterLanglist(const std::string& languages);
  void SetEditInstallFolder(const std::string& base);
  void LayOutConsent();
  void OnInstallClick();
  bool CheckInstallPath();
  bool ShowInstallConfirmationDlg(int reason, bool recheck);
  void RunProduct();

  // --- Closing, cancelling, tray and the exit sequence (oru_wnd_close.cpp) ---
  // Records `closetype` and posts WM_EXIT_APP, once per run: after the
  // first, later endings (a second close, the engine reporting the tasks it
  // dropped as cancelled) record and post nothing. `hide_first` hides the
  // window (and the mask) before the exit, as the close button's endings do.
  void ExitWith(int closetype, bool hide_first);
  // Records `closetype` without ending the run (re-download on the failure
  // page); ignored once an exit has been asked for.
  void RecordCloseType(int closetype);
  bool exit_requested() const { return exit_requested_; }
  // The tray tooltip (the progress tick keeps it current while hidden).
  void SetTrayTooltip(const std::string& text);
  bool tray_added() const;
  CMaskWnd* mask() const { return mask_.get(); }

 protected:
  // --- Hooks of the sibling behaviours ---------------------------------------
  // Closing, cancelling, tray and the exit sequence.
  virtual void OnCloseButton();
  virtual void HideToTray();
  virtual void OnExitApp();
  virtual void OnTrayNotify(std::intptr_t wparam, std::intptr_t lparam);
  virtual void OnApplyFinish();
  virtual void RemoveTrayIcon();
  // The mask window over the download page: created on first use, follows
  // the main window's top-left corner.
  virtual void ShowMask();
  virtual void HideMask();
  virtual void MoveMask(Point origin);
  // Deferred-consent mode.
  bool PrivacyMode() const;
  virtual void EnterPrivacyMode();
  virtual void OpenPrivacyInstallArea();
  virtual void OnPrivacyClose();
  // Banner and licence pages (oru_wnd_web.cpp).
  // Timer 1988: loads the product's licence page into web_license.
  virtual void OnLicenceTimer();
  // Download thread, while preparation runs: the banner address is known.
  virtual void StartEarlyBanner(const std::string& url);
  // Download thread, after the tasks started: loads the banner unless the
  // early banner did, waits until its page completed (or the window exits)
  // and shows it when the download page is up.
  virtual void LoadBanner(const std::string& url, bool early_started, std::stop_token stop);
  // WM_NOTIFY_HTML_ROLL: tells the banner page once to show its content.
  virtual void NotifyHtmlRoll();
  // Progress, results and retries (called on the UI thread).
  virtual void OnProgressTick();
  virtual void OnMarqueeTick();
  // Timer 1990 on the welcome page; `count` starts at 1 each time the page shows.
  virtual void OnAttentionTick(int count);
  virtual void OnDownloadFinished(int32_t product_id, int32_t result);
  virtual void OnDownloadProgress(int64_t total, int64_t downloaded, int32_t task_count, int32_t started);
  // An install result. Called on the install thread (the orchestrator runs
  // the package there): the retry delay is waited here, on the clock, never
  // on the UI thread.
  virtual void OnTaskInstalled(int32_t product_id, int32_t code);
  virtual void OnInstallProgress(int percent);
  virtual void SetTaskbarDone();
  // The install thread's body; it posts WM_INSTALL_SUCCESS when every
  // install task has finished.
  virtual void InstallThreadBody(std::stop_token stop);
  // Closing and the tray: the system close command, the tray menu's
  // command, the install phase and the displayed percent of the progress
  // display (the defaults: not installing, 0).
  virtual void OnSystemClose();
  virtual void OnTrayCommand(int command);
  virtual bool InstallPhase() const { return IsInstalling(); }
  virtual int DisplayedPercent() const { return displayed_percent_.load(); }
  // Failure page: re-download, help and the error report
  // (oru_wnd_failure.cpp).
  virtual void OnFailurePageClick(const std::string& name);
  // Deferred-consent hooks of the progress and install rules; the plain
  // mode never holds the install and shows no confirmation.
  // True while the orchestrator holds the install back. Any thread.
  virtual bool InstallHeld() const;
  // The download percent entered the install phase: lock the download page
  // against changes. UI thread.
  virtual void LockDownloadPage();
  // Install thread, each round: shows the install confirmation once when
  // due (through the UI thread). True when this round goes straight to the
  // retry queue.
  virtual bool ConfirmInstallIfDue();
  // The tray icon's tooltip, while the icon is shown (closing and tray).
  // Gets the bar maximum, so its percentage never goes down. UI thread.
  virtual void SetTrayTip(const std::string& tip) { SetTrayTooltip(tip); }
  // A copy-data text from another process: the tracking report's intake.
  virtual void OnCopyData(const std::u16string& text);

  OruWndServices& services() { return services_; }
  LanguageTable& languages() { return languages_; }
  Control* Find(std::string_view name) const;
  void SetHeight(int height);
  // Posts to this window's UI thread; false once the loop quits.
  bool Post(std::uint32_t msg, std::intptr_t wparam = 0, std::intptr_t lparam = 0);
  // Waits (on the clock, in 10 ms steps) until preparation has finished,
  // at most `limit`.
  void WaitForPreparation(std::chrono::milliseconds limit);

  // --- Deferred-consent mode (oru_wnd_privacy.cpp) ----------------------------
  // UI thread, unless said otherwise.
  // Set-up without the welcome page: consent by default, the download
  // started at once into the default install root.
  void InitWindow_PrivacyMode();
  // Hides the install area and fills its folder and space line.
  void InitDownloadPageControls_PrivacyMode();
  // The folder the product goes to, under `base`, in edit_install_path_download.
  void setEditInstallPathDownload(const std::string& base);
  // The space line: red need and free figures when the install folder's
  // volume lacks room for four package sizes (five on the package store's
  // disk); empty otherwise. Kept as it is when the volume cannot be asked.
  void UpdateSpaceInfo_PrivacyPostpone();
  // Opens the install area on the 456-pixel download page.
  void showInstallArea_PrivacyMode();
  // btn_change_path_download: a new install folder while the download runs,
  // with the install held meanwhile. Refused in the install phase.
  void OnChangePathDownload_PrivacyMode();
  // Preparation thread: the running-product prompt, again every 2000 ms
  // (on the clock) until it passes or `stop` is requested, then the
  // install-path check.
  void Prepare_PrivacyMode(std::stop_token stop);
  // True when the install may go on: no copy of `exe` runs, running copies
  // are allowed, or they were ended. Asks the user unless `silent`. Worker
  // threads only (the prompt goes through the UI thread).
  bool CheckAndHandleRunningProcess_PrivacyMode(const std::string& exe, bool silent, std::stop_token stop);
  // A close on the download page: the retention offer, else the box with
  // "Continue in Background" and "Exit". Refused in the install phase.
  void OnClose_PrivacyMode_Download();
  // Timer 1998 while that box is open: keeps its percent current and closes
  // it once the install phase begins.
  void OnPrivacyCloseTimer();
  // "cancel_download_in_progress" with the label percent.
  std::string PrivacyCloseText() const;

 private:
  void InitWindow();
  void SetTexts();
  void SetVisible(std::string_view name, bool visible);
  void OnClick(Control& control);
  void OnLanguageSelected(Control& combo);
  void ToggleSettings();
  void OpenAgreement(bool licence);
  void ChooseFolder();
  std::string MessageText(std::string_view key) const;
  int MessageBox(int kind, const std::string& title_key, const std::string& content, const std::string& primary_key,
                 const std::string& secondary_key, const std::string& gray_key);
  // Shows a message box over the window. A box without a close button of
  // its own takes the mask (and its close button) away while it is open;
  // the mask comes back afterwards when it was shown before.
  int ShowBox(const MessageBoxSpec& spec);
  // Closes the open message box from outside (result 0); false when none
  // is open.
  bool CloseOpenMessageBox();
  bool CheckRunning();
  // "product_is_running_tip" with the product's name, cut to whole
  // characters.
  std::string RunningTipText(const std::string& product) const;
  bool CheckVersion();
  bool AdminPathRefused(const std::string& folder);
  void ApplyCompanionText(const std::string& text);
  std::string CurrentLangCode() const;

  void StartPreparation();
  void PreparationThread(std::stop_token stop);
  void StartDownload();
  void DownloadThread(std::stop_token stop);
  void StartInstallThread();
  void OnInstallSuccess();
  void StopThreads();

  // --- Banner and licence pages (oru_wnd_web.cpp) ---------------------------
  // Set-up: binds the page handlers, opens "about:blank" in both controls
  // and applies the TLS setting.
  void InitWebPages();
  // Applies the "SecureProtocols" setting; when it wrote, logs `log_line`
  // and, with `settle`, gives the setting 300 ms. True when it wrote.
  bool ApplySecureProtocols(const char* log_line, bool settle);
  // UI thread: clears failed and completed, navigates web_banner with the
  // user data "banner", sets started.
  void StartBannerNavigation(const std::string& url);
  // WM_BANNER_LOAD: the product's BannerImg, when no banner started yet.
  void OnBannerLoad();
  void OnBannerDocumentComplete(Control& web, const std::string& url, const std::string& user_data);
  void OnBannerNavigateError(Control& web);
  // Fits the banner page into web_banner (at most once successfully), then
  // runs `then`, right away or when the page has answered.
  void FitBanner(Control& web, std::function<void()> then);
  void ApplyBannerFit(Control& web, const Size& view, const Size& page, std::function<void()> then);
  // Shows web_banner and posts WM_NOTIFY_HTML_ROLL when the download page is
  // up and the banner did not fail, after logging `log_line` (when given).
  // UI thread.
  bool ShowBannerIfDue(const char* log_line);
  // A page's window.external call (either control).
  std::string OnExternalCall(const std::string& method, const std::string& argument);
  // Settings-area states 2 and 3: the licence page at "#license" or
  // "#privacy" (after the area is laid out at 536 pixels).
  void OpenLicencePage(int state);

  // The window is web_banner's handler.
  class BannerEvents final : public WebEvents {
   public:
    explicit BannerEvents(OruWnd& wnd) : wnd_(wnd) {}
    void OnDocumentComplete(Control& web, const std::string& url, const std::string& user_data) override;
    void OnNavigateError(Control& web, const std::string& url, int status, const std::string& user_data) override;
    std::string OnExternalCall(Control& web, const std::string& method, const std::string& argument) override;

   private:
    OruWnd& wnd_;
  };
  // web_license's handler: the engine's own context menu; the same bridge.
  class CWebBrowserEventHandlerEx final : public WebEvents {
   public:
    explicit CWebBrowserEventHandlerEx(OruWnd& wnd) : wnd_(wnd) {}
    bool ShowsContextMenu(Control& web) override;
    std::string OnExternalCall(Control& web, const std::string& method, const std::string& argument) override;

   private:
    OruWnd& wnd_;
  };

  // --- Closing, cancelling, tray and the exit sequence (oru_wnd_close.cpp) ---
  // The Install checks that follow the consent (running product, installed
  // version, folder) and the download start; used by the Install button and
  // by an accepted retention offer.
  void RunInstallChecks();
  void CancelFlow(bool from_close_button);
  // 1 the user goes on (installation started), 2 gave up, -1 no offer.
  int AskRetentionOffer();
  int ValueOffer(const std::string& title, const std::string& content);
  // cbx_agree, the deferred-consent mode or the consent dialog's agreement.
  bool ConsentForOffer();
  int BenefitsOffer(const std::string& content);
  void StartApplyThread(const std::string& email);
  void RestoreFromTray();
  bool EnsureTrayIcon();
  void LogClosePages();
  // The end of the exit sequence, from Shutdown once every worker has been
  // joined: the tracking report and the analytics flush, then the tray icon
  // and the mask go.
  void FinishExit();

  // Forwards the mask window's buttons to OnMessage.
  class MaskForwarder final : public MaskOwner {
   public:
    explicit MaskForwarder(OruWnd& wnd) : wnd_(wnd) {}
    void OnMaskMessage(std::uint32_t msg, std::intptr_t wparam, std::intptr_t lparam) override;

   private:
    OruWnd& wnd_;
  };
  // Queues `fn` for the UI thread, through this window's messages, so that
  // it never runs after the window is gone. False once the loop quits.
  bool RunOnUi(std::function<void()> fn);
  void RunUiTasks();

  Toolkit& toolkit_;
  LanguageTable& languages_;
  OruWndServices& services_;
  DialogPresenter& dialogs_;
  Clock& clock_;
  std::unique_ptr<Window> window_;
  Window* w_ = nullptr;  // set when the skin is built, before window_

  std::string lang_name_;
  int height_ = kHeightWelcome;
  int area_state_ = kAreaClosed;
  Rect window_rect_;
  Page page_ = Page::kNone;
  ConsentLayout consent_;
  std::string companion_text_;
  int blink_count_ = 0;
  bool message_box_open_ = false;
  std::atomic<bool> folder_dialog_open_{false};  // read by the install thread
  // Deferred-consent mode: the preparation thread is asking about a running
  // product; the install waits for the answer (read by the install thread).
  std::atomic<bool> running_check_open_{false};
  // The banner's flags: set by the download thread and by the page events
  // on the UI thread, hence atomic. Fitting is UI-thread state.
  std::atomic<bool> banner_started_{false};
  std::atomic<bool> banner_failed_{false};
  std::atomic<bool> banner_completed_{false};
  // The page is told to show its content once per run (one window per
  // process, so once per process).
  std::atomic<bool> roll_notified_{false};
  bool download_changed_tls_ = false;  // download thread
  bool banner_fitted_ = false;       // UI thread
  bool banner_fit_running_ = false;  // UI thread: a fit waits for the page
  std::string licence_page_;         // UI thread
  BannerEvents banner_events_{*this};
  CWebBrowserEventHandlerEx licence_events_{*this};
  // Page answers may come back after the window is gone; they check this.
  std::shared_ptr<int> web_alive_ = std::make_shared<int>(0);
  std::mutex ui_tasks_mu_;
  std::deque<std::function<void()>> ui_tasks_;

  std::atomic<bool> exiting_{false};
  std::atomic<bool> prepared_{false};
  // The download thread ended without starting the tasks (a failed resume);
  // the next WM_DOWNLOAD_START joins it and starts another.
  std::atomic<bool> download_stopped_{false};
  // Deferred-consent mode, UI thread: timer 1998 runs for the close box.
  bool privacy_close_timer_ = false;
  std::jthread prepare_thread_;
  std::jthread download_thread_;
  std::jthread install_thread_;

  // --- Closing, cancelling, tray and the exit sequence (oru_wnd_close.cpp) ---
  // UI thread only, except the apply threads' bodies (services and Post).
  bool exit_requested_ = false;   // ExitWith ran: the ending is recorded
  bool exit_started_ = false;     // WM_EXIT_APP handled
  bool exit_finished_ = false;    // FinishExit ran
  bool in_close_flow_ = false;    // a cancel flow's dialogs are open
  bool deferred_at_exit_ = false;  // the deferred-consent flag of the report
  int tray_percent_ = 0;          // the balloon's figure: never goes down
  std::unique_ptr<TrayIcon> tray_;
  MaskForwarder mask_forwarder_{*this};
  std::unique_ptr<CMaskWnd> mask_;
  // One per accepted benefits offer; joined by Shutdown.
  std::vector<std::jthread> apply_threads_;
  // --- Progress, results and retries (oru_wnd_progress.cpp, oru_wnd_install.cpp)
  // Threads: the UI thread owns the tick state, the speed ring, the marquee
  // and the blink counter. P, the fine percent, D and V are written on the
  // UI thread and read by the install thread (a value one update old is
  // fine). The retry queue has its own lock. Download results are decided
  // on the UI thread; what waits there (the disk-full prompt, the clean-up
  // tool) runs on the result worker, which the install thread owns and
  // joins, so Shutdown() joins it too.
 public:
  ProgressMode progress_mode() const { return PrivacyMode() ? ProgressMode::kDeferredConsent : ProgressMode::kPlain; }
  uint16_t download_percent() const { return download_percent_.load(); }
  uint16_t displayed_percent() const { return displayed_percent_.load(); }
  int32_t package_percent() const { return package_percent_.load(); }
  int32_t total_retries() const { return retry_queue_.TotalRetries(); }
  // The install-phase predicate, used by closing, hiding and path changes.
  bool IsInstalling() const;
  bool run_failed() const { return run_failed_.load(); }

 private:
  void StartMarquee();
  void StopMarquee();
  void ShowSpeed();
  // Budget left: queue the retry; otherwise end the run. Any thread.
  void HandleDownloadFailure(DownTask& task);
  // Result worker: another folder, else the disk-full prompt and clean-up.
  void RunDiskHandling(DownTask& task, std::stop_token stop);
  int ShowDiskFullBox();
  // Closes running copies of the product before an install retry.
  void CloseRunningProduct();
  // Last retry failed: exit a fork run, else the failure page. UI thread.
  void EndRunAfterLastRetry();
  void InstallLoop(std::stop_token stop);
  bool InstallEveryKind();
  bool ResumeWaitRunning();
  // An already-downloaded result: the install waits 5 s. Any thread.
  void HoldInstallForResumeWait();
  // Runs `ask` (a dialog) on the UI thread and waits for its answer, or
  // until `stop`; nothing when stopped or the loop refused the request.
  std::optional<int> AskOnUi(std::function<int()> ask, std::stop_token stop);
  void PostResultJob(std::function<void(std::stop_token)> job);
  void RunResultJobs(std::stop_token stop);

  std::atomic<uint16_t> download_percent_{0};      // P
  std::atomic<double> fine_download_percent_{0.0};
  std::atomic<uint16_t> displayed_percent_{0};     // D, from the last tick
  std::atomic<int32_t> package_percent_{0};        // V
  ProgressTickState tick_;                         // UI thread
  SpeedRing speed_ring_;                           // UI thread
  bool marquee_on_ = false;                        // UI thread
  int32_t marquee_position_ = 0;                   // UI thread
  int32_t attention_counter_ = 0;                  // UI thread
  RetryQueue retry_queue_;
  // Set once the run has failed for good; the install thread stops.
  std::atomic<bool> run_failed_{false};
  // Clock ticks (ms) until which an already-downloaded result holds the
  // install back; 0 when no such wait runs.
  std::atomic<int64_t> resume_wait_until_{0};
  std::stop_token install_stop_;  // install thread only
  std::mutex jobs_mu_;
  std::condition_variable_any jobs_cv_;
  std::deque<std::function<void(std::stop_token)>> jobs_;  // guarded by jobs_mu_

  // --- Failure page and error report (oru_wnd_failure.cpp); UI thread -------
  void ShowProductIcon();
  void OnContactChanged();
  void OnRedownload();
  void OnHelp();
  void OnSendReport();
  // Blocks the UI thread for the upload (the window is hidden by then).
  void SendReport(const SupportTicket& ticket);
  void ShowReportedBox();
  bool report_started_ = false;  // one report per run
};

}  // namespace oru::ui
