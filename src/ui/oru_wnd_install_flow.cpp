// The checks behind the Install button: consent, running product, installed
// version, admin-path rule, install-path check, then the download start.

#include <utility>

#include "common/log.h"
#include "platform/file_util.h"
#include "probes/installed_products.h"
#include "ui/oru_wnd.h"

namespace oru::ui {

namespace {

// An empty folder stays empty instead of becoming a lone separator; any other folder goes through
// WithTrailingSeparator.
std::string WithSlash(std::string folder) {
  return folder.empty() ? folder : WithTrailingSeparator(std::move(folder));
}

}  // namespace

// An empty key gives an empty string without a table lookup, so callers of MessageBox pass "" for
// any title or button they don't want.
std::string OruWnd::MessageText(std::string_view key) const { return key.empty() ? "" : languages_.GetText(key); }

// Every argument except content is a language key and is translated here; content is already final
// text, so callers translate it themselves, as with MessageText("errmsg_pathnoexist").
int OruWnd::MessageBox(int kind, const std::string& title_key, const std::string& content,
                       const std::string& primary_key, const std::string& secondary_key, const std::string& gray_key) {
  MessageBoxSpec spec;
  spec.kind = kind;
  spec.title = MessageText(title_key);
  spec.content = content;
  spec.primary = MessageText(primary_key);
  spec.secondary = MessageText(secondary_key);
  spec.gray = MessageText(gray_key);
  return ShowBox(spec);
}

int OruWnd::ShowBox(const MessageBoxSpec& spec) {
  // Only a box without its own close button takes the mask away, and only when the mask is up, so
  // the mask's close button cannot be reached while the modal box is open.
  const bool mask_taken = !spec.close_button && mask_ && mask_->window()->visible();
  if (mask_taken) HideMask();
  // The previous flag is saved and put back rather than cleared, so a box opened inside another
  // box leaves the outer one still marked open.
  const bool was_open = std::exchange(message_box_open_, true);
  const int result = dialogs_.ShowMessageBox(*w_, spec);
  message_box_open_ = was_open;
  // Not when the box's answer already hid the page (an exit, the tray).
  if (mask_taken && !exit_requested_ && w_->visible()) ShowMask();
  return result;
}

// Returns false when no modal message box is open or it is already closing; otherwise closes it
// with result 0, which the box's caller receives as its answer, and returns true.
bool OruWnd::CloseOpenMessageBox() {
  Window* box = toolkit_.FindWindowByClass("oru_messagebox");
  if (box == nullptr || !box->in_modal() || box->closed()) return false;
  box->Close(0);
  return true;
}

void OruWnd::OnInstallClick() {
  Log(kLogInfo, "[INFO] OnClick install.");
  WaitForPreparation(std::chrono::milliseconds(5000));
  services_.Click("install_init", "install");

  Control* agree = Find("cbx_agree");
  // The short-circuit asks the privacy box only when the checkbox is not ticked and the window is
  // not in deferred-consent mode.
  const bool agreed = (agree != nullptr && agree->selected()) || PrivacyMode() || dialogs_.ShowPrivacyBox(*w_);
  if (!agreed) {
    Log(kLogInfo, "[INFO] OnClick install. user not agree privacy and eula");
    return;
  }
  // Consent given through the box is also shown as a ticked checkbox, so a later click skips the
  // box.
  if (agree != nullptr) agree->SetSelected(true);
  RunInstallChecks();
}

void OruWnd::RunInstallChecks() {
  if (Control* run = Find("btn_run")) w_->KillTimer(*run, kTimerAttention);
  WaitForPreparation(std::chrono::milliseconds(5000));

  // The running-product check is skipped only when AllowRunTimeInstall is exactly "1". A false
  // from either check ends the flow with nothing posted, and the user must click Install again.
  if (services_.ProductValue("AllowRunTimeInstall") != "1" && !CheckRunning()) return;
  if (!CheckVersion()) return;

  RunState& state = services_.run_state();
  services_.AllowReport();
  services_.RecordReport("isjoinexp", "1");
  state.JoinExp = std::string("1");  // not from a char*: GCC 12 warns falsely there (-Wrestrict)

  // A fresh run has no folder of its own yet: the one shown (the default
  // root) is the one checked and installed into, never an empty path.
  if (state.InstallPath.empty()) state.InstallPath = services_.DefaultInstallRoot();
  if (!CheckInstallPath()) return;

  Log(kLogInfo, "[INFO] install base path=[%s].", state.InstallPath.c_str());
  // From here InstallPath ends in a separator, for example "/opt" becomes "/opt/"; the check above
  // saw the folder as stored.
  state.InstallPath = WithSlash(state.InstallPath);

  Control* edit = Find("edit_install_dir");
  const std::string display = edit != nullptr ? edit->text() : std::string();
  Log(kLogInfo, "[INFO] install display path=[%s].", display.c_str());
  // The folder created is the edit field's text, not InstallPath. An empty field starts the
  // download without creating anything; only a failed creation shows the error and stops.
  if (display.empty() || services_.CreateFolderLevels(display)) {
    Post(WM_DOWNLOAD_START);
    return;
  }
  Log(kLogWarn, "[WARN] install path no exist.");
  MessageBox(kBoxError, "", MessageText("errmsg_pathnoexist"), "ok", "", "");
}

// Returns true when no product executable is known or none of its processes runs. The secondary
// button (the user says it is closed) returns false, so nothing is posted until the next click
// checks again. Any other answer, including a box closed with 0, terminates every instance and
// goes on.
bool OruWnd::CheckRunning() {
  const std::string exe = services_.InstalledProductExe();
  if (exe.empty()) return true;
  const int count = services_.CountRunningProcesses(exe);
  if (count <= 0) return true;

  const std::string product(PathLastLevel(exe));
  Log(kLogInfo, "[INFO] show product running tip, product=[%s], running process count=[%d].", product.c_str(), count);
  services_.Pop("process_detected");

  const std::string content = RunningTipText(product);
  const int ret = MessageBox(kBoxWarning, "", content, "privacy_running_close", "privacy_running_continue", "");
  Log(kLogInfo, "[INFO] show product running tip, ret=[%d].", ret);
  if (ret == kBoxSecondary) {
    Log(kLogInfo, "[INFO] CheckRunning: user claimed process closed, will re-check.");
    services_.Click("process_detected", "manual_close");
    return false;
  }
  services_.Click("process_detected", "auto_close");
  Log(kLogInfo, "[INFO] CheckRunning: terminating [%d] processes.", count);
  services_.TerminateRunningProcesses(exe);
  return true;
}

bool OruWnd::CheckVersion() {
  const std::string server = services_.ServerVersion();
  const std::string installed = services_.InstalledVersion();
  const int cmp = CompareVersion(server, installed);
  Log(kLogInfo, "[INFO] server_ver=[%s], installed_ver=[%s], cmp=[%d]", server.c_str(), installed.c_str(), cmp);
  // Nothing is asked when no version is installed or CompareVersion returns 1; an equal or any
  // other result asks whether to install over the present copy.
  if (installed.empty() || cmp == 1) return true;

  Log(kLogInfo, "[INFO] installed.");
  services_.Pop("downloader_cover");
  const int ret = MessageBox(kBoxWarning, "", MessageText("tipmsg_installed"), "ok", "", "cancel");
  // Only the primary button goes on; cancel or a box closed with 0 stops the flow.
  if (ret == kBoxPrimary) {
    Log(kLogInfo, "[INFO] installed tipmsg btn_ok.");
    services_.CoverClick(installed, "downloader_cover_yes");
    return true;
  }
  Log(kLogInfo, "[INFO] installed tipmsg btn_cancel.");
  services_.CoverClick(installed, "downloader_cover_no");
  return false;
}

bool OruWnd::AdminPathRefused(const std::string& folder) {
  // Refuses only when the rule value is exactly "0" and the folder is a system path. The tip's
  // answer is ignored: OK and cancel both refuse.
  if (services_.AdminPathRule() != "0" || !services_.IsSystemPath(folder)) return false;
  MessageBox(kBoxWarning, "", MessageText("tipmsg_adminpath"), "ok", "cancel", "");
  return true;
}

// Admin refusal is final. A folder that is not writable or lacks space is not: the confirmation
// dialog lets the user pick another folder, and its confirmation becomes the result. It is shown
// with recheck false, so the folder picked there is not checked again here.
bool OruWnd::CheckInstallPath() {
  Log(kLogInfo, "[INFO] check install path, begin.");
  const std::string folder = services_.run_state().InstallPath;
  bool ok = false;
  if (!AdminPathRefused(folder)) {
    if (services_.IsFolderWritable(folder)) {
      if (services_.HasEnoughSpace(folder)) {
        ok = true;
      } else {
        Log(kLogInfo, "[INFO] show not enough disk space tip.");
        services_.Pop("error_full_disk");
        // In deferred-consent mode the install area is opened first, so the folder and the space
        // line are on the page behind the dialog.
        if (PrivacyMode()) OpenPrivacyInstallArea();
        ok = ShowInstallConfirmationDlg(kConfirmNoSpace, false);
        Log(kLogInfo, "[INFO] CheckInstallPath: install confirm dlg confirmed=[%d].", ok ? 1 : 0);
      }
    } else {
      Log(kLogWarn, "[WARN] check dir=[%s] no write access.", folder.c_str());
      services_.Pop("invalid_installation_path");
      ok = ShowInstallConfirmationDlg(kConfirmNoWriteAccess, false);
      Log(kLogInfo, "[INFO] CheckInstallPath: install confirm dlg confirmed=[%d].", ok ? 1 : 0);
    }
  }
  Log(kLogInfo, "[INFO] check install path, end ret=[%d].", ok ? 1 : 0);
  return ok;
}

// The dialog edits a copy of InstallPath; only a confirmation stores it, with a trailing
// separator, in the run state, the edit fields and, in deferred-consent mode, the download page
// and its space line. Storage and the install switches are then rebuilt for the current language.
// The return value is the confirmation alone.
bool OruWnd::ShowInstallConfirmationDlg(int reason, bool recheck) {
  Log(kLogInfo, "[INFO] ShowInstallConfirmationDlg: begin, type=[%d].", reason);
  message_box_open_ = true;
  services_.SetConfirmationShown();
  std::string folder = services_.run_state().InstallPath;
  const bool confirmed = dialogs_.ShowInstallConfirmationDlg(*w_, reason, &folder);
  message_box_open_ = false;
  if (confirmed) {
    folder = WithSlash(folder);
    services_.run_state().InstallPath = folder;
    Log(kLogInfo, "[INFO] ShowInstallConfirmationDlg: confirmed path=[%s].", folder.c_str());
    SetEditInstallFolder(folder);
    if (PrivacyMode()) {
      setEditInstallPathDownload(folder);
      UpdateSpaceInfo_PrivacyPostpone();
    }
    // The result of the recheck is ignored. CheckInstallPath calls back here only with recheck
    // false, so at most one nested level arises.
    if (recheck) CheckInstallPath();
    services_.ReevaluateStorage();
    services_.BuildInstallPara(CurrentLangCode());
  }
  Log(kLogInfo, "[INFO] ShowInstallConfirmationDlg: end, confirmed=[%d].", confirmed ? 1 : 0);
  return confirmed;
}

}  // namespace oru::ui
