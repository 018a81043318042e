// The deferred-consent mode: no welcome page; the download starts at once
// into the default install root, and what the plain flow asks before the
// download is asked while it runs. The download page carries the install
// area (folder, folder change, space line); a running product is asked
// about from the preparation thread; a close leads to the retention offer
// or the box that offers to go on in the background. From the install
// phase on the page is locked: no folder change, no close.
//
// Everything runs on the UI thread, except Prepare_PrivacyMode (preparation
// thread), CheckAndHandleRunningProcess_PrivacyMode (workers; its prompt
// goes through the UI thread) and ConfirmInstallIfDue (install thread).

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "common/log.h"
#include "common/text.h"
#include "platform/file_util.h"
#include "ui/format_size.h"
#include "ui/install_retry.h"
#include "ui/language_format.h"
#include "ui/oru_wnd.h"

namespace oru::ui {

namespace {

// The pause between a "closed it myself" answer and the next count of running processes; the test
// sees no prompt at 1999 ms and a prompt at 2000 ms.
constexpr std::chrono::milliseconds kRunningProductRecheck{2000};
// The period of the close box's timer, which refreshes the box's percent and closes the box once
// the install phase begins.
constexpr std::chrono::milliseconds kPrivacyCloseTick{500};
// Below this displayed percent the page offers its close buttons.
constexpr int kCloseButtonsBelow = 80;
// With the close button shown, minimize sits at x 536; alone it moves to 568, the 32 pixels the
// close button occupied.
constexpr Point kMinimalWithClose{536, 4};
constexpr Point kMinimalAlone{568, 4};
// A limit in UTF-8 characters, not bytes, applied to the whole formatted sentence.
constexpr size_t kRunningTipChars = 255;
constexpr char kSpaceShortColor[] = "#ffff0000";

std::string WithSlash(std::string folder) {
  return folder.empty() ? folder : WithTrailingSeparator(std::move(folder));
}

// Moves the control's top-left corner to the point and keeps its width and height; a missing
// control is ignored.
void MoveTo(Control* control, Point at) {
  if (control == nullptr) return;
  const Rect r = control->rect();
  control->SetPos({at.x, at.y, at.x + r.width(), at.y + r.height()});
}

}  // namespace

// ---------------------------------------------------------------------------
// Hooks of the window

void OruWnd::EnterPrivacyMode() { InitWindow_PrivacyMode(); }
void OruWnd::OpenPrivacyInstallArea() { showInstallArea_PrivacyMode(); }
void OruWnd::OnPrivacyClose() { OnClose_PrivacyMode_Download(); }
// True while the services hold the install (folder picker, confirmation dialog) or while the
// preparation thread is asking about a running product; ConfirmInstallIfDue passes it to the
// decision.
bool OruWnd::InstallHeld() const { return services_.InstallHeld() || running_check_open_.load(); }

// ---------------------------------------------------------------------------
// Set-up

void OruWnd::InitWindow_PrivacyMode() {
  Log(kLogInfo, "[INFO] InitWindow_PrivacyMode");
  SetVisible("lay_before", false);
  Log(kLogInfo, "[INFO] InitWindow_PrivacyMode, hide lay_before.");
  SetVisible("lay_download", true);
  Log(kLogInfo, "[INFO] InitWindow_PrivacyMode, show lay_download.");
  InitDownloadPageControls_PrivacyMode();

  // A resumed run starts over in the default root too.
  RunState& state = services_.run_state();
  state.InstallPath = services_.DefaultInstallRoot();
  Log(kLogInfo, "[INFO] InitWindow_PrivacyMode, default install path=[%s].", state.InstallPath.c_str());
  // A language already in the run state is kept; only an empty one takes the table's current
  // language.
  if (state.SelectLang.empty()) state.SelectLang = languages_.current_language();

  services_.AllowReport();
  services_.RecordReport("isjoinexp", "1");
  Log(kLogInfo, "[INFO] InitWindow_PrivacyMode, set default agree privacy.");

  const std::string banner = services_.ProductValue("BannerImg");
  if (!banner.empty()) {
    Log(kLogInfo, "[INFO] InitWindow_PrivacyMode, post WM_BANNER_LOAD, url=[%s].", banner.c_str());
    Post(WM_BANNER_LOAD);
  }
  // Posted rather than called, so the download begins after set-up returns, with the default root
  // and the language already in the run state.
  Post(WM_DOWNLOAD_START);
  Log(kLogInfo, "[INFO] InitWindow_PrivacyMode, post WM_DOWNLOAD_START.");
}

// Every part of the install area starts hidden, and the change button starts enabled, so
// showInstallArea_PrivacyMode only has to show them and, in the install phase, disable the button.
void OruWnd::InitDownloadPageControls_PrivacyMode() {
  Log(kLogInfo, "[INFO] InitDownloadPageControls_PrivacyMode.");
  for (const char* name : {"btn_settingPrivacy", "btn_downIconPrivacy", "btn_upIconPrivacy"}) SetVisible(name, false);
  if (Control* label = Find("lbl_install_path_download")) {
    label->SetText("");
    label->SetVisible(false);
  }
  for (const char* name : {"lbl_folder_bk_path_download", "edit_install_path_download", "lbl_space_info"}) {
    SetVisible(name, false);
  }
  if (Control* change = Find("btn_change_path_download")) {
    change->SetVisible(false);
    change->SetEnabled(true);
  }
  setEditInstallPathDownload(services_.DefaultInstallRoot());
  UpdateSpaceInfo_PrivacyPostpone();
  for (const char* name : {"btn_close", "btn_minimal"}) {
    if (Control* c = Find(name)) {
      c->SetVisible(true);
      c->SetEnabled(true);
    }
  }
}

// ---------------------------------------------------------------------------
// The install area

void OruWnd::setEditInstallPathDownload(const std::string& base) {
  Control* edit = Find("edit_install_path_download");
  if (edit == nullptr) return;
  const std::string brand = services_.ProductValue("ProductBrand");
  const std::string product = services_.StartupProductName();
  // For base "/opt", brand "Quorvane" and product "Studio" the field shows
  // "/opt/Quorvane/Studio/", while InstallPath keeps only the base.
  const std::string display = WithSlash(base) + brand + kPathSeparator + product + kPathSeparator;
  edit->SetText(display);
  Log(kLogInfo, "[INFO] setEditInstallPathDownload, base=[%s], brand=[%s], startup_product=[%s], display=[%s].",
      base.c_str(), brand.c_str(), product.c_str(), display.c_str());
}

// The line stays empty outside deferred-consent mode edge cases, with no folder, with no package
// size, or when space suffices; it turns red with need and free only when space is short.
void OruWnd::UpdateSpaceInfo_PrivacyPostpone() {
  if (!PrivacyMode()) return;
  Control* line = Find("lbl_space_info");
  if (line == nullptr || Find("edit_install_path_download") == nullptr) return;
  const std::string folder = services_.run_state().InstallPath;
  if (folder.empty()) {
    line->SetText("");
    return;
  }
  // The package size and its store are known once preparation has built
  // the tasks; before that the line stays empty.
  const std::uint64_t size = prepared_ ? services_.PackageSize() : 0;
  const bool store_disk = prepared_ && services_.OnSaveFolderDisk(folder);
  // Four package sizes are needed, plus one more when the package is stored on the same disk. For
  // 1 GiB on that disk the need is 5 GiB: with 4.5 GiB free the line reads "required 5.00 GB,
  // available 4.50 GB"; on another disk the need is 4 GiB and the line is cleared.
  const std::uint64_t need = 4 * size + (store_disk ? size : 0);
  const std::optional<std::uint64_t> free = services_.AvailableBytes(folder);
  // When the free space cannot be read, the line keeps whatever text it had, and only the error is
  // logged.
  if (!free) {
    Log(kLogError, "[ERROR] UpdateSpaceInfo_PrivacyPostpone, GetDiskFreeSpaceEx failed, path=[%s].", folder.c_str());
    return;
  }
  // A size of 0 means preparation has not finished, so an empty line is shown instead of a need of
  // 0.
  if (*free >= need || size == 0) {
    line->SetText("");
    return;
  }
  line->SetAttribute("textcolor", kSpaceShortColor);
  line->SetText(FormatLanguageText(languages_.GetText("privacy_spaceinfo"), {FormatSize(need), FormatSize(*free)}));
}

void OruWnd::showInstallArea_PrivacyMode() {
  if (!PrivacyMode()) return;
  const int displayed = DisplayedPercent();
  Log(kLogInfo, "[INFO] showInstallArea_PrivacyMode, current state=[%d], current height=[%d].  progress[%d]", 1,
      height_, displayed);
  SetHeight(kHeightPrivacyDownload);
  if (Control* page = Find("lay_download")) {
    const Rect r = page->rect();
    page->SetPos({r.left, r.top, r.right, r.top + kHeightPrivacyDownload});
  }
  Log(kLogInfo, "[INFO] showInstallArea_PrivacyMode, set lay_download height=[%d].", kHeightPrivacyDownload);
  SetVisible("lay_caption", true);
  SetVisible("btn_downIconPrivacy", false);
  SetVisible("btn_upIconPrivacy", false);
  // The close button is offered only below 80 displayed percent: at 79 it shows and minimize sits
  // at 536; at 80 it hides and minimize moves to 568.
  const bool closable = displayed < kCloseButtonsBelow;
  SetVisible("btn_close", closable);
  MoveTo(Find("btn_minimal"), closable ? kMinimalWithClose : kMinimalAlone);
  Log(kLogInfo, "[INFO] showInstallArea_PrivacyMode, collapse window to height=[%d].", kHeightPrivacyDownload);
  for (const char* name : {"lbl_install_path_download", "lbl_folder_bk_path_download", "edit_install_path_download",
                           "btn_change_path_download", "line_change_path_download", "lbl_space_info"}) {
    SetVisible(name, true);
  }
  // The change button is disabled once the install phase has begun, matching the refusal in
  // OnChangePathDownload_PrivacyMode.
  if (Control* change = Find("btn_change_path_download")) change->SetEnabled(!InstallPhase());
  UpdateSpaceInfo_PrivacyPostpone();
  Log(kLogInfo, "[INFO] showInstallArea_PrivacyMode, completed, new state=[%d], new height=[%d].", 1,
      kHeightPrivacyDownload);
}

// Each step checks the current state first, so repeated calls change nothing. The mask's close
// button is hidden too, so no close can be reached from the install phase on.
void OruWnd::LockDownloadPage() {
  if (Control* change = Find("btn_change_path_download"); change != nullptr && change->enabled()) {
    change->SetEnabled(false);
  }
  if (Control* close = Find("btn_close"); close != nullptr && close->visible()) close->SetVisible(false);
  MoveTo(Find("btn_minimal"), kMinimalAlone);
  if (mask_) mask_->SetCloseVisible(false);
}

// ---------------------------------------------------------------------------
// Folder change

void OruWnd::OnChangePathDownload_PrivacyMode() {
  Log(kLogInfo, "[INFO] OnChangePathDownload_PrivacyMode, progress=[%d]", DisplayedPercent());
  // No folder change once the install phase has begun; nothing is held or marked.
  if (InstallPhase()) {
    Log(kLogWarn, "[WARN] OnChangePathDownload_PrivacyMode, cannot change path during installation, progress=[%d]",
        DisplayedPercent());
    return;
  }
  // Whatever the outcome, the one-time confirmation is not offered later:
  // the user has seen the folder and had the chance to change it.
  services_.SetInstallHold(true);
  services_.SetConfirmationShown();
  folder_dialog_open_ = true;
  // Every return after the hold is set goes through release, so neither the hold nor the picker
  // flag is ever left set.
  auto release = [this] {
    services_.SetInstallHold(false);
    folder_dialog_open_ = false;
  };
  RunState& state = services_.run_state();
  const std::optional<std::string> picked =
      toolkit_.PickFolder(w_, languages_.GetText("SelectFolderTip"), state.InstallPath);
  // A cancelled picker and an empty path both leave the folder unchanged, but the confirmation
  // stays marked as shown.
  if (!picked || picked->empty()) {
    Log(kLogInfo, "[INFO] OnChangePathDownload_PrivacyMode, user cancelled.");
    release();
    return;
  }
  if (AdminPathRefused(*picked)) {
    Log(kLogWarn, "[WARN] OnChangePathDownload_PrivacyMode, admin path not allowed, path=[%s].", picked->c_str());
    release();
    return;
  }
  const std::string folder = WithSlash(*picked);
  Log(kLogInfo, "[INFO] OnChangePathDownload_PrivacyMode, new path=[%s].", folder.c_str());
  state.InstallPath = folder;
  setEditInstallPathDownload(folder);
  UpdateSpaceInfo_PrivacyPostpone();
  // The result is ignored: the picked folder stays even if the check fails, unless the check's
  // dialog confirms another one, which then overwrites InstallPath and the field.
  CheckInstallPath();
  // The switches name the new folder before the hold lets a package run.
  services_.BuildInstallPara(CurrentLangCode());
  release();
  services_.Click("downloading", "installation_folder_changed");
}

// ---------------------------------------------------------------------------
// Running product (preparation thread)

void OruWnd::Prepare_PrivacyMode(std::stop_token stop) {
  Log(kLogInfo, "[INFO] Prepare_PrivacyMode");
  const std::string exe = services_.InstalledProductExe();
  // The download goes on meanwhile, but no package may run while the user
  // is asked to close the product it replaces.
  running_check_open_ = !exe.empty();
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = false; }
  } release{running_check_open_};
  // With no installed product executable the loop never runs and nothing is held; retry counts
  // from 1 for the log only.
  for (int retry = 1; !exe.empty(); ++retry) {
    if (exiting_ || stop.stop_requested()) return;
    Log(kLogInfo, "[INFO] Prepare_PrivacyMode: checking running process, retry=[%d].", retry);
    if (CheckAndHandleRunningProcess_PrivacyMode(exe, false, stop)) {
      Log(kLogInfo, "[INFO] Prepare_PrivacyMode: process check completed, continue execution. ");
      break;
    }
    if (exiting_ || stop.stop_requested()) return;
    Log(kLogInfo, "[INFO] Prepare_PrivacyMode: waiting 2000ms before re-check...");
    // A false from SleepFor means the stop came during the wait, so the thread leaves without
    // asking again.
    if (!clock_.SleepFor(kRunningProductRecheck, stop)) return;
  }
  // Cleared before the path check, so the running-product hold does not last through a path dialog
  // the UI thread may open.
  running_check_open_ = false;
  AskOnUi(
      [this] {
        const bool ok = CheckInstallPath();
        UpdateSpaceInfo_PrivacyPostpone();
        return ok ? 1 : 0;
      },
      stop);
}

std::string OruWnd::RunningTipText(const std::string& product) const {
  // The limit applies after formatting: 130 two-byte letters make 260 bytes but about 200
  // characters with the sentence, so the name is kept whole.
  return FirstUtf8Chars(FormatLanguageText(languages_.GetText("product_is_running_tip"), {product}), kRunningTipChars);
}

// Returns true when no instance runs or AllowRunTimeInstall is "1". With silent set, the instances
// are terminated without a prompt. The prompt runs on the UI thread. The secondary answer returns
// false, so the caller waits and counts again; any other answer, including a box closed with 0,
// terminates the instances.
bool OruWnd::CheckAndHandleRunningProcess_PrivacyMode(const std::string& exe, bool silent, std::stop_token stop) {
  Log(kLogInfo, "[INFO] CheckAndHandleRunningProcess_PrivacyMode, path=[%s].", exe.c_str());
  const int count = services_.CountRunningProcesses(exe);
  if (count <= 0 || services_.ProductValue("AllowRunTimeInstall") == "1") {
    Log(kLogInfo, "[INFO] CheckAndHandleRunningProcess_PrivacyMode return true");
    return true;
  }
  const std::string product(PathLastLevel(exe));
  Log(kLogInfo, "[INFO] show product running tip, product=[%s], running process count=[%d].", product.c_str(), count);
  services_.Pop("process_detected");
  const std::string text = RunningTipText(product);
  if (!silent) {
    const std::optional<int> answer = AskOnUi(
        [this, text] {
          return MessageBox(kBoxWarning, "", text, "privacy_running_close", "privacy_running_continue", "");
        },
        stop);
    // A prompt the exit took away is no answer: nothing of the user's ends.
    if (!answer || exiting_ || stop.stop_requested()) return false;
    Log(kLogInfo, "[INFO] show product running tip, user choice=[%d], IDOK=[%d], IDCANCEL=[%d].", *answer,
        kBoxPrimary, kBoxSecondary);
    if (*answer == kBoxSecondary) {
      Log(kLogInfo, "[INFO] Prepare_PrivacyMode: user claimed process closed, will re-check.");
      services_.Click("process_detected", "manual_close");
      return false;
    }
  }
  Log(kLogInfo, "[INFO] Prepare_PrivacyMode: user chose auto close, terminating [%d] processes.", count);
  services_.Click("process_detected", "auto_close");
  services_.TerminateRunningProcesses(exe);
  return true;
}

// ---------------------------------------------------------------------------
// One-time install confirmation (install thread)

bool OruWnd::ConfirmInstallIfDue() {
  ConfirmationInput input;
  input.deferred_consent = PrivacyMode();
  input.confirmation_configured = services_.ProductValue("InstallationConfirmation") == "1";
  input.confirmation_shown = services_.ConfirmationShown();
  input.install_held = InstallHeld();
  input.folder_dialog_open = folder_dialog_open_.load();
  input.install_phase = IsInstalling();
  switch (DecideInstallConfirmation(input)) {
    case ConfirmationStep::kNotNow:
      return false;
    case ConfirmationStep::kSkipToRetries:
      return true;
    case ConfirmationStep::kShow:
      break;
  }
  // Marked shown before it opens, so no later round offers it again, whatever the answer.
  services_.SetConfirmationShown();
  Log(kLogInfo, "[INFO] Install: showing installation confirmation dialog.");
  services_.SetInstallHold(true);
  // The hold keeps packages from running while the dialog is open. With recheck true, a folder
  // confirmed in the dialog is checked once more. The wait ends early if install_stop_ is
  // requested.
  AskOnUi([this] { return ShowInstallConfirmationDlg(kConfirmPlain, true) ? 1 : 0; }, install_stop_);
  services_.SetInstallHold(false);
  Log(kLogInfo, "[INFO] Install: installation confirmation dialog closed.");
  // Stopped meanwhile: no install attempt in this round.
  return exiting_ || install_stop_.stop_requested();
}

// ---------------------------------------------------------------------------
// Closing

void OruWnd::OnClose_PrivacyMode_Download() {
  // Refused in the install phase. A retention offer of 2 leaves, 1 stays on the page, and any
  // other value shows the close box with its refresh timer. The Reset guard clears in_close_flow_
  // on every return.
  const int displayed = DisplayedPercent();
  Log(kLogInfo, "[INFO] OnClose_PrivacyMode_Download, progress=[%d]", displayed);
  if (InstallPhase()) {
    Log(kLogWarn, "[WARN] OnClose_PrivacyMode_Download, cannot close during installation, progress=[%d]", displayed);
    return;
  }
  // A second close while this one's dialogs are open goes to them.
  if (in_close_flow_ || exit_requested_) return;
  in_close_flow_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{in_close_flow_};

  services_.Click("install_init", "close");
  const int offer = AskRetentionOffer();
  bool leave = false;
  if (offer == 2) {
    Log(kLogInfo, "[INFO] OnClose_PrivacyMode_Download, user confirmed exit.");
    leave = true;
  } else if (offer == 1) {
    Log(kLogInfo, "[INFO] OnClose_PrivacyMode_Download, user chose to continue.");
    return;
  } else {
    Log(kLogInfo, "[INFO] OnClose_PrivacyMode_Download, no redeem dialog, show confirm dialog.");
    services_.Pop("stop_downloading");
    // Started before the modal box, so its ticks can refresh the percent and close the box while
    // it is open.
    privacy_close_timer_ = w_->SetTimer(*w_->root(), kTimerPrivacyClose, kPrivacyCloseTick);
    MessageBoxSpec spec;
    spec.kind = kBoxProduct;
    spec.title = MessageText("cancel_title");
    spec.content = PrivacyCloseText();
    spec.primary = MessageText("Btn_ContinueBack");
    spec.gray = MessageText("TrayMenuTxt");
    spec.auto_closable = true;
    const int ret = ShowBox(spec);
    // Gray leaves. A box auto-closed in the install phase keeps the window visible. Any other
    // answer, including a box closed with 0 by the system close, goes on in the tray.
    if (ret == kBoxGray) {
      Log(kLogInfo, "[INFO] OnClose_PrivacyMode_Download, user confirmed exit (no redeem).");
      leave = true;
    } else if (InstallPhase()) {
      Log(kLogInfo, "[INFO] OnClose_PrivacyMode_Download, dialog auto-closed , keep window visible.");
    } else {
      services_.ClickWithProgress("stop_downloading", "stop_downloading_no", DisplayedPercent());
      Log(kLogInfo, "[INFO] OnClose_PrivacyMode_Download, user chose continue in background, minimize to tray.");
      HideToTray();
    }
    // Killed here only if OnPrivacyCloseTimer has not already killed it and cleared the flag.
    if (privacy_close_timer_) w_->KillTimer(*w_->root(), kTimerPrivacyClose);
    privacy_close_timer_ = false;
  }
  if (!leave) return;
  services_.ClickWithProgress("stop_downloading", "stop_downloading_yes", DisplayedPercent());
  Log(kLogInfo, "[INFO] OnClose_PrivacyMode_Download, cancelling download task...");
  // The tasks are stopped before the exit sequence begins.
  services_.StopAllTasks();
  // The exit sequence stops and joins the download thread itself.
  ExitWith(kClosePrivacyExit, true);
}

// Two decimals from tick_.label_percent, not DisplayedPercent: 42.5 reads "42.50%".
std::string OruWnd::PrivacyCloseText() const {
  char percent[32];
  std::snprintf(percent, sizeof percent, "%.2f%%", tick_.label_percent);
  return FormatLanguageText(languages_.GetText("cancel_download_in_progress"), {std::string(percent)});
}

// Each tick puts the current percent into the open box. Once the install phase begins, the box is
// closed with 0, so ShowBox returns in OnClose_PrivacyMode_Download, which then keeps the window
// visible. The timer is stopped whether or not a box was found.
void OruWnd::OnPrivacyCloseTimer() {
  Window* box = dialogs_.AutoClosableBox();
  if (box != nullptr) {
    if (Control* content = box->FindControl("edit_content")) content->SetText(PrivacyCloseText());
  }
  if (!InstallPhase()) return;
  Log(kLogInfo, "[INFO] ProgressCheckTimerProc, progress reached 80%%, auto-closing message box, progress=[%d]",
      DisplayedPercent());
  if (box != nullptr && !box->closed()) {
    box->Close(0);
    Log(kLogInfo, "[INFO] ProgressCheckTimerProc, sent WM_CLOSE to message box, hwnd=[0x%p]",
        reinterpret_cast<void*>(static_cast<std::uintptr_t>(box->id())));
  } else {
    Log(kLogWarn, "[WARN] ProgressCheckTimerProc, message box window is invalid, hwnd=[0x%p]",
        reinterpret_cast<void*>(static_cast<std::uintptr_t>(box != nullptr ? box->id() : 0)));
  }
  w_->KillTimer(*w_->root(), kTimerPrivacyClose);
  privacy_close_timer_ = false;
  Log(kLogInfo, "[INFO] ProgressCheckTimerProc, timer stopped, id=[%d]", static_cast<int>(kTimerPrivacyClose));
}

}  // namespace oru::ui
