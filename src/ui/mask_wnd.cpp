/*
 * Builds the mask window over its owner and routes its buttons, tip balloon and drags. Create must
 * run before the other methods, because each of them dereferences window_. OnInitWindow hides the
 * tip's three controls. PopRedeemTips fills and shows them and arms kTipTimer on the root, and
 * OnNotify hides them again when that timer fires or btn_close_tip is clicked. Minimise and close
 * clicks go to the MaskOwner, and OnMoved drags the owner to the mask's new origin.
 */
#include "ui/mask_wnd.h"

#include "common/log.h"
#include "ui/dialog_common.h"

namespace oru::ui {

CMaskWnd::CMaskWnd(Toolkit& toolkit, Window& owner, MaskOwner& target)
    : toolkit_(toolkit), owner_(owner), target_(target) {}

bool CMaskWnd::Create(std::string* error) {
  WindowParams wp{"oru_mask", "oru_mask", &owner_, {"lay_main"}};
  window_ = Window::Create(toolkit_, "mask.xml", this, std::move(wp), error);
  if (!window_) return false;
  window_->ResizeClient({640, 300});
  window_->Move(owner_.position());
  return true;
}

void CMaskWnd::OnInitWindow(Window& w) {
  // The tip starts hidden; PopRedeemTips is what shows it.
  for (const char* name : {"btn_close_tip", "lbl_tips_bkg", "lbl_tips"}) ShowControl(w, name, false);
}

void CMaskWnd::SetCloseVisible(bool visible) {
  // With close shown, minimise sits 32 px to its left at 536; with close hidden, minimise takes
  // close's slot at 568.
  if (Control* minimal = window_->FindControl("btn_minimal")) minimal->MoveTo(visible ? Point{536, 4} : Point{568, 4});
  if (Control* close = window_->FindControl("btn_close")) {
    close->MoveTo({568, 4});
    close->SetVisible(visible);
    close->SetEnabled(visible);  // hidden also means it cannot be reached
  }
}

void CMaskWnd::ShowRedeemTip(bool visible) {
  if (!window_->FindControl("lbl_tips_bkg")) {
    Log(kLogInfo, "[INFO] ShowRedeemTip error , m_pLblBkg is null");
    return;
  }
  for (const char* name : {"btn_close_tip", "lbl_tips_bkg", "lbl_tips"}) ShowControl(*window_, name, visible);
}

void CMaskWnd::PopRedeemTips(const std::string& text) {
  Control* tips = window_->FindControl("lbl_tips");
  if (!tips) {
    Log(kLogInfo, "[INFO] ShowRedeemTip error , m_pLblTip is null");
    return;
  }
  // The same timer id is armed on every pop, so a later tip restarts the 15-second count.
  window_->SetTimer(*window_->root(), kTipTimer, kTipDuration);
  const Size size = window_->measurer().Measure(window_->Font(14), text);
  Log(kLogInfo, "[INFO] PopRedeemTips width = %d,height = %d", size.width, size.height);
  tips->SetAttribute("wordbreak", "true");
  tips->SetText(text);
  ShowRedeemTip(true);
}

void CMaskWnd::OnNotify(Window& w, const Notification& n) {
  if (n.type == kNotifyTimer) {
    // Only this timer on the root hides the tip, and it is killed first so it fires once per pop.
    if (n.wparam == kTipTimer && n.sender == w.root()) {
      w.KillTimer(*w.root(), kTipTimer);
      ShowRedeemTip(false);
    }
    return;
  }
  if (n.type != kNotifyClick) return;
  const std::string& name = n.sender->name();
  if (name == "btn_minimal") {
    target_.OnMaskMessage(kWmHideToTray, 0, 0);
  } else if (name == "btn_close") {
    target_.OnMaskMessage(kWmPrivacyClose, 0, 0);
  } else if (name == "btn_close_tip") {
    ShowRedeemTip(false);
  }
}

void CMaskWnd::OnMoved(Window&, Point origin) {
  // An unchanged origin is skipped, so the owner is moved only when the mask actually lands
  // somewhere else.
  if (origin != owner_.position()) owner_.Move(origin);
}

}  // namespace oru::ui
