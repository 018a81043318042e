// Leaving the run: the close decision per page, the cancel flow with its
// retention offers, the benefit apply thread, hiding to the tray and
// restoring from it, the mask window, and the one exit sequence.
//
// Everything here runs on the UI thread, except the body of an apply
// thread, which only calls the services and posts WM_APPLY_FINISH.

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "common/log.h"
#include "common/text.h"
#include "ui/download_progress.h"
#include "ui/language_format.h"
#include "ui/oru_wnd.h"

namespace oru::ui {

namespace {

// What the shell keeps of the tray texts, in characters.
constexpr size_t kBalloonTextChars = 254;
constexpr size_t kBalloonTitleChars = 62;
constexpr size_t kTooltipChars = 127;
constexpr std::chrono::milliseconds kBalloonTimeout{1000};
// How long the cancel flow lets a running preparation finish.
constexpr std::chrono::milliseconds kCancelPreparationWait{500};
// The balloon's figure while the install is held back.
constexpr int kHeldTrayPercent = 90;

}  // namespace

// ---------------------------------------------------------------------------
// Close decision

void OruWnd::OnCloseButton() {
  if (exit_requested_) return;
  switch (page_) {
    case Page::kWelcome:
      Log(kLogInfo, "[INFO] OnClick close, page before.");
      CancelFlow(true);
      return;
    case Page::kDownload:
      // The plain page shows no close button; the deferred-consent page has
      // its own close.
      if (PrivacyMode()) OnPrivacyClose();
      return;
    case Page::kFailure:
      Log(kLogInfo, "[INFO] OnClick close, page failed.");
      services_.Click("error_installation", "close_error_tips");
      ExitWith(kCloseButtonOnFailure, true);
      return;
    case Page::kNone:
      return;
  }
}

void OruWnd::OnSystemClose() {
  if (exit_requested_) return;
  switch (page_) {
    case Page::kWelcome:
      CancelFlow(false);
      return;
    case Page::kDownload:
      // A running download is never abandoned by the close command: it
      // hides. The deferred-consent page asks before the install phase.
      if (!PrivacyMode() || InstallPhase()) {
        HideToTray();
        return;
      }
      // An open box is closed first. When it belongs to a close flow, that
      // flow takes its answer; any other box's flow ends before this close
      // runs, so the close waits for its nested loop to unwind.
      if (CloseOpenMessageBox()) {
        if (!in_close_flow_) Post(WM_PRIVACY_CLOSE);
        return;
      }
      OnPrivacyClose();
      return;
    case Page::kFailure:
      ExitWith(kCloseSystemOnFailure, false);
      return;
    case Page::kNone:
      return;
  }
}

// ---------------------------------------------------------------------------
// Cancel flow and retention offers

void OruWnd::CancelFlow(bool from_close_button) {
  // A close while this flow's or another flow's dialogs are open goes to
  // that dialog, not to a second flow.
  if (in_close_flow_ || message_box_open_ || folder_dialog_open_) return;
  in_close_flow_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{in_close_flow_};

  services_.Click("install_init", "close");
  const int offer = AskRetentionOffer();
  if (offer == 1) return;
  if (offer != 2) {
    services_.Pop("stop_downloading");
    const int ret = MessageBox(kBoxProduct, "cancel_title", MessageText("cancel_download_not_started"),
                               "continue_to_install", "", "TrayMenuTxt");
    if (ret == kBoxPrimary) {
      Log(kLogInfo, "[INFO] OnClick close, tipmsg1 btn continue, start install.");
      services_.Click("stop_downloading", "stop_downloading_no");
      OnInstallClick();
      return;
    }
  }
  services_.Click("stop_downloading", "stop_downloading_yes");
  WaitForPreparation(kCancelPreparationWait);
  ExitWith(kCloseCancelled, from_close_button);
}

int OruWnd::AskRetentionOffer() {
  const int type = services_.OfferType();
  if (type == 0) {
    Log(kLogInfo, "[INFO] ShowRedeem nRedeemType = 0 , no need show redeem");
    return -1;
  }
  Log(kLogInfo, "[INFO] OnClick close, show redeem type=[%d].", type);
  if (type == 1) return ValueOffer(services_.OfferTitle(), services_.OfferContent());
  if (type == 2) return BenefitsOffer(services_.OfferContent());
  return -1;
}

int OruWnd::ValueOffer(const std::string& title, const std::string& content) {
  if (title.empty() || content.empty()) return -1;
  services_.Pop("recover_value");
  MessageBoxSpec spec;
  spec.kind = kBoxHeadline;
  spec.title = title;
  spec.content = content;
  spec.primary = MessageText("continue_to_install");
  spec.gray = MessageText("give_up");
  const int ret = ShowBox(spec);
  if (ret != kBoxPrimary) {
    Log(kLogInfo, "[INFO] OnClick close, btn give up.");
    services_.Click("recover_value", "give_up");
    return 2;
  }
  Log(kLogInfo, "[INFO] OnClick close, btn continue install.");
  services_.Click("recover_value", "continue");
  // Going on without consent is not possible: that is giving up.
  if (!ConsentForOffer()) return 2;
  // The deferred-consent download runs already: going on changes nothing.
  if (!PrivacyMode()) RunInstallChecks();
  return 1;
}

bool OruWnd::ConsentForOffer() {
  Control* agree = Find("cbx_agree");
  if ((agree != nullptr && agree->selected()) || PrivacyMode()) return true;
  if (!dialogs_.ShowPrivacyBox(*w_)) return false;
  if (agree != nullptr) agree->SetSelected(true);
  return true;
}

int OruWnd::BenefitsOffer(const std::string& content) {
  if (content.empty()) Log(kLogError, "[ERROR] strContent is empty");
  services_.Pop("recover_benifits");
  const int ret = dialogs_.ShowBenefitsBox(*w_, content);
  if (ret != kBenefitsGoOn) {
    Log(kLogInfo, "[INFO] OnClick close, benefits, btn give up.");
    services_.Click("recover_benifits", "give_up");
    return 2;
  }
  Log(kLogInfo, "[INFO] OnClick close, benefits, btn continue install.");
  services_.Click("recover_benifits", "continue");
  // The dialog asked for consent where it was missing.
  if (Control* agree = Find("cbx_agree")) agree->SetSelected(true);
  if (!PrivacyMode()) RunInstallChecks();
  StartApplyThread(services_.OfferEmail());
  return 1;
}

void OruWnd::StartApplyThread(const std::string& email) {
  // The request may take its full timeout; the window keeps going and the
  // thread is joined by Shutdown, never left running past the window.
  apply_threads_.emplace_back([this, email](std::stop_token) {
    const int code = services_.ApplyRetentionBenefit(email);
    services_.SetApplyResult(code);
    Post(WM_APPLY_FINISH);
  });
}

void OruWnd::OnApplyFinish() {
  const int code = services_.ApplyResult();
  Log(kLogInfo, "[INFO] WM_APPLY_FINISH nErr = %d", code);
  if (code == 0) return;
  services_.ReportRedeemFailed(code);
  const std::string tip =
      languages_.GetText(code == kRedeemAlreadyClaimed ? "redeem_tip_not_again" : "redeem_tip_fail");
  if (mask_) {
    mask_->PopRedeemTips(tip);
  } else {
    Log(kLogWarn, "[WARN] WM_APPLY_FINISH, no mask window for the tip.");
  }
  Log(kLogInfo, "[INFO] WM_APPLY_FINISH tipsText = %s", tip.c_str());
}

// ---------------------------------------------------------------------------
// Tray

bool OruWnd::EnsureTrayIcon() {
  if (w_ == nullptr) return false;
  if (!tray_) {
    tray_ = toolkit_.backend().CreateTrayIcon(*w_, [this](TrayEvent event, int command) {
      switch (event) {
        case TrayEvent::kActivate: OnTrayNotify(kTrayIconId, kTrayLButtonUp); break;
        case TrayEvent::kBalloonClick: OnTrayNotify(kTrayIconId, kTrayBalloonClick); break;
        case TrayEvent::kMenuCommand: OnTrayCommand(command); break;
      }
    });
    if (!tray_) return false;
    tray_->SetMenu({{kTrayCommandOpen, languages_.GetText("TrayMenuOpenTxt")}});
  }
  return tray_->added() || tray_->Add(services_.ProgramIcon(), "");
}

void OruWnd::HideToTray() {
  const std::string product = services_.ProductValue("ProductName");
  std::string text;
  if (page_ == Page::kWelcome) {
    text = FormatLanguageText(languages_.GetText("TrayIconTip1"), {product});
  } else {
    tray_percent_ = std::max(tray_percent_, DisplayedPercent());
    const int percent = services_.InstallHeld() ? std::min(tray_percent_, kHeldTrayPercent) : tray_percent_;
    text = TrayProgressTip(languages_.GetText("TrayIconTip2"), product, static_cast<uint16_t>(percent));
  }
  if (!EnsureTrayIcon()) {
    Log(kLogWarn, "[WARN] HideToTray, tray icon not added, window stays visible.");
    return;
  }
  tray_->ShowBalloon(FirstUtf8Chars(product, kBalloonTitleChars), FirstUtf8Chars(text, kBalloonTextChars), kBalloonTimeout);
  w_->Show(false);
  HideMask();
}

void OruWnd::OnTrayNotify(std::intptr_t wparam, std::intptr_t lparam) {
  if (wparam != kTrayIconId) return;
  switch (lparam) {
    case kTrayLButtonUp:
    case kTrayLButtonDblClk:
    case kTrayRButtonDblClk:
    case kTrayBalloonClick:
      RestoreFromTray();
      return;
    case kTrayRButtonUp:
      // The desktop opens the icon's menu itself; keep its text current.
      if (tray_) tray_->SetMenu({{kTrayCommandOpen, languages_.GetText("TrayMenuOpenTxt")}});
      return;
    default:
      return;
  }
}

void OruWnd::OnTrayCommand(int command) {
  if (command != kTrayCommandOpen) return;
  Log(kLogInfo, "[INFO] HandleCustomMessage open.");
  RestoreFromTray();
}

void OruWnd::RestoreFromTray() {
  if (w_ == nullptr || exit_started_) return;
  w_->Activate();
  RemoveTrayIcon();
  if (page_ == Page::kDownload) ShowMask();
}

void OruWnd::RemoveTrayIcon() {
  if (tray_ && tray_->added()) tray_->Remove();
}

bool OruWnd::tray_added() const { return tray_ && tray_->added(); }

void OruWnd::SetTrayTooltip(const std::string& text) {
  if (tray_added()) tray_->SetTooltip(FirstUtf8Chars(text, kTooltipChars));
}

// ---------------------------------------------------------------------------
// Mask window

void OruWnd::MaskForwarder::OnMaskMessage(std::uint32_t msg, std::intptr_t wparam, std::intptr_t lparam) {
  if (wnd_.w_ != nullptr) wnd_.OnMessage(*wnd_.w_, msg, wparam, lparam);
}

void OruWnd::ShowMask() {
  if (w_ == nullptr) return;
  if (!mask_) {
    auto mask = std::make_unique<CMaskWnd>(toolkit_, *w_, mask_forwarder_);
    std::string error;
    if (!mask->Create(&error)) {
      Log(kLogWarn, "[WARN] mask window not created, err=[%s].", error.c_str());
      return;
    }
    mask->SetCloseVisible(PrivacyMode() && !InstallPhase() && DisplayedPercent() < 80);
    mask_ = std::move(mask);
  }
  mask_->window()->Move(w_->position());
  mask_->window()->Show(true);
}

void OruWnd::HideMask() {
  if (mask_) mask_->window()->Show(false);
}

void OruWnd::MoveMask(Point origin) {
  if (mask_ && mask_->window()->position() != origin) mask_->window()->Move(origin);
}

// ---------------------------------------------------------------------------
// The exit sequence

void OruWnd::RecordCloseType(int closetype) {
  if (exit_requested_) return;
  services_.RecordReport("closetype", std::to_string(closetype));
}

void OruWnd::ExitWith(int closetype, bool hide_first) {
  if (exit_requested_) {
    Log(kLogInfo, "[INFO] OruWnd exit already requested, closetype=[%d] ignored.", closetype);
    return;
  }
  services_.RecordReport("closetype", std::to_string(closetype));
  exit_requested_ = true;
  if (hide_first && w_ != nullptr) {
    w_->Show(false);
    HideMask();
  }
  Post(WM_EXIT_APP);
}

void OruWnd::LogClosePages() {
  auto shown = [this](std::string_view name) {
    Control* c = Find(name);
    return c != nullptr && c->visible() ? 1 : 0;
  };
  Log(kLogInfo, "[INFO] OruWnd CloseORU, page_visible=[%d][%d][%d][%d][%d].", shown("lay_before"),
      shown("lay_download"), shown("lay_after"), shown("lay_failed"), PrivacyMode() ? 1 : 0);
}

void OruWnd::OnExitApp() {
  // One exit: a second WM_EXIT_APP finds the sequence under way.
  if (exit_started_) return;
  exit_started_ = true;
  exit_requested_ = true;
  exiting_ = true;
  for (std::jthread* t : {&prepare_thread_, &download_thread_, &install_thread_}) t->request_stop();
  for (std::jthread& t : apply_threads_) t.request_stop();
  // The report follows once the workers are joined: a slow server must not
  // hold the preparation thread (and the report) back.
  services_.AbortPreparation();

  LogClosePages();
  deferred_at_exit_ = PrivacyMode();
  Control* before = Find("lay_before");
  Control* download = Find("lay_download");
  Control* after = Find("lay_after");
  const bool left_usable_page = (before != nullptr && before->visible()) ||
                                (download != nullptr && download->visible()) ||
                                (after != nullptr && after->visible());
  if (left_usable_page || deferred_at_exit_) {
    services_.RemoveInstallerShortcut();
  } else if (!services_.IsForkMode()) {
    // From the failure page: a way back to try again later.
    services_.CreateInstallerShortcut();
  }
  services_.StopAllTasks();
  services_.RecordReport("selectlang", languages_.GetLangCode(services_.run_state().SelectLang));
  RemoveTrayIcon();
  HideMask();
  // The tracking report and the analytics flush follow in FinishExit, once
  // Shutdown has joined the workers, so that the report reads settled tasks.
  toolkit_.loop().Quit(0);
}

void OruWnd::FinishExit() {
  for (std::jthread& t : apply_threads_) {
    if (!t.joinable()) continue;
    t.request_stop();
    t.join();
  }
  apply_threads_.clear();
  if (exit_started_ && !exit_finished_) {
    exit_finished_ = true;
    if (services_.CollectTaskReport()) services_.SendTrackReport(deferred_at_exit_);
    services_.FlushAnalytics();
  }
  RemoveTrayIcon();
  tray_.reset();
  mask_.reset();
}

}  // namespace oru::ui
