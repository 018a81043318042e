/*
 * Runs the email dialog from redeembox.xml. Continue validates the typed address and shows the
 * matching error in place of the tip. If consent is missing, it asks the host for privacy consent,
 * and only then stores the address and closes. Cancel, close and a refused consent all close
 * without storing, and focusing the field swaps the error back for the tip.
 */
#include "ui/redeem_box_wnd.h"

#include <regex>
#include <utility>

#include "common/log.h"

namespace oru::ui {

EmailCheck CheckRetentionEmail(const std::string& address) {
  static const std::regex kPattern("^[a-zA-Z0-9_-]+@[a-zA-Z0-9_-]+(\\.[a-zA-Z0-9_-]+)+$", std::regex::ECMAScript);
  if (address.empty()) return EmailCheck::kEmpty;
  if (address.size() > 50) return EmailCheck::kTooLong;
  if (!std::regex_match(address, kPattern)) return EmailCheck::kMalformed;
  return EmailCheck::kOk;
}

CRedeemBoxWnd::CRedeemBoxWnd(Toolkit& toolkit, RedeemBoxHost& host, Window* owner, RedeemBoxTexts texts)
    : toolkit_(toolkit), host_(host), owner_(owner), texts_(std::move(texts)) {
  Log(kLogInfo, "[INFO] CRedeemBoxWnd title = %s", texts_.title.c_str());
  Log(kLogInfo, "[INFO] CRedeemBoxWnd content = %s", texts_.content.c_str());
  Log(kLogInfo, "[INFO] CRedeemBoxWnd primary = %s", texts_.primary.c_str());
  Log(kLogInfo, "[INFO] CRedeemBoxWnd secondary = %s", texts_.secondary.c_str());
  Log(kLogInfo, "[INFO] inputEmail = %s", texts_.empty_address.c_str());
  Log(kLogInfo, "[INFO] inputCorrectEmail = %s", texts_.malformed_address.c_str());
  Log(kLogInfo, "[INFO] lessThanFifty = %s", texts_.too_long.c_str());
  Log(kLogInfo, "[INFO] emailAddress = %s", texts_.placeholder.c_str());
  Log(kLogInfo, "[INFO] tip = %s", texts_.tip.c_str());
}

bool CRedeemBoxWnd::Create(std::string* error) {
  WindowParams wp{"oru_redeembox", "redeembox", owner_, {"lay_main"}};
  window_ = Window::Create(toolkit_, "redeembox.xml", this, std::move(wp), error);
  return window_ != nullptr;
}

int CRedeemBoxWnd::RunModal() { return window_ ? window_->RunModal() : kRedeemGiveUp; }

void CRedeemBoxWnd::OnInitWindow(Window& w) {
  SetControlText(w, "lbl_content", texts_.content);
  SetControlText(w, "btn_ok", texts_.primary);
  SetControlText(w, "btn_cancel", texts_.secondary);
  if (Control* email = w.FindControl("edit_email")) email->SetAttribute("placeholder", texts_.placeholder);
  if (Control* tip = w.FindControl("lbl_tip")) {
    tip->SetText(texts_.tip);
    tip->SetAttribute("align", "left");
  }
}

// Dereferences window_, so it holds only after Create has succeeded.
void CRedeemBoxWnd::ShowError(const std::string& message) {
  SetControlText(*window_, "lbl_error_tip", message);
  ShowControl(*window_, "lbl_error_tip", true);
  ShowControl(*window_, "lbl_tip", false);
}

void CRedeemBoxWnd::Continue() {
  Control* email = window_->FindControl("edit_email");
  // Text stays UTF-8 here: any non-ASCII byte fails the check anyway.
  const std::string address = email ? email->text() : std::string();
  switch (CheckRetentionEmail(address)) {
    case EmailCheck::kEmpty:
      return ShowError(texts_.empty_address);
    case EmailCheck::kTooLong:
      return ShowError(texts_.too_long);
    case EmailCheck::kMalformed:
      return ShowError(texts_.malformed_address);
    case EmailCheck::kOk:
      break;
  }
  ShowControl(*window_, "lbl_error_tip", false);
  // The dialog is hidden while the privacy box runs. Any result but 1, the value of kPrivacyAgree,
  // closes as a give-up and stores nothing.
  if (!host_.ConsentGiven()) {
    window_->Show(false);
    if (host_.ShowPrivacyBox() != 1) {
      window_->Close(kRedeemGiveUp);
      return;
    }
  }
  host_.StoreRetentionEmail(address);
  window_->Close(kRedeemContinue);
}

void CRedeemBoxWnd::OnNotify(Window& w, const Notification& n) {
  const std::string& name = n.sender->name();
  // Focusing the field clears a shown error, so the tip is back before the next try.
  if (n.type == kNotifySetFocus) {
    if (name == "edit_email") {
      ShowControl(w, "lbl_error_tip", false);
      ShowControl(w, "lbl_tip", true);
    }
    return;
  }
  if (n.type != kNotifyClick) return;
  // Only btn_ok can keep the dialog open, which happens when the address fails its check.
  if (name == "btn_ok") {
    Continue();
  } else if (name == "btn_cancel") {
    w.Close(kRedeemGiveUp);
  } else if (name == "btn_close") {
    w.Close(kRedeemClose);
  }
}

}  // namespace oru::ui
