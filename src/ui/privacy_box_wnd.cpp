/*
 * Runs the consent dialog from privacybox.xml. Create builds the window with this object as its
 * delegate. OnInitWindow fills and styles the controls and places them with the shared layout
 * functions. RunModal returns the result that a click handler closes with: agree and not-agree
 * close the dialog with 1 and 2, while the two links only ask the host to open an address. Each of
 * the four handled clicks is reported before it acts.
 */
#include "ui/privacy_box_wnd.h"

#include <utility>

#include "common/log.h"
#include "ui/privacy_box_layout.h"

namespace oru::ui {

// Keeps references to the toolkit, table, host and reporter, so each must outlive this object;
// only the texts and the window are owned.
CPrivacyBoxWnd::CPrivacyBoxWnd(Toolkit& toolkit, const LanguageTable& texts, PrivacyBoxHost& host, Window* owner,
                               PrivacyBoxTexts box_texts, DialogReporter& reporter)
    : toolkit_(toolkit),
      texts_(texts),
      host_(host),
      owner_(owner),
      box_texts_(std::move(box_texts)),
      reporter_(reporter) {
  Log(kLogInfo, "[INFO] CPrivacyBoxWnd title = %s", box_texts_.title.c_str());
  Log(kLogInfo, "[INFO] CPrivacyBoxWnd tip = %s", box_texts_.tip.c_str());
  Log(kLogInfo, "[INFO] CPrivacyBoxWnd agree = %s", box_texts_.agree.c_str());
  Log(kLogInfo, "[INFO] CPrivacyBoxWnd notAgree = %s", box_texts_.not_agree.c_str());
}

PrivacyBoxTexts CPrivacyBoxWnd::StandardTexts(const LanguageTable& texts) {
  return {texts.GetText("privacy_wnd_title"), texts.GetText("privacy_wnd_tip"),
          texts.GetText("privacy_wnd_agree_install"), texts.GetText("privacy_wnd_not_agree")};
}

bool CPrivacyBoxWnd::Create(std::string* error) {
  WindowParams wp{"oru_privacybox", "privacybox", owner_, {"lay_main"}};
  window_ = Window::Create(toolkit_, "privacybox.xml", this, std::move(wp), error);
  return window_ != nullptr;
}

// Without a created window, this reads as a refusal.
int CPrivacyBoxWnd::RunModal() { return window_ ? window_->RunModal() : kPrivacyNotAgree; }

void CPrivacyBoxWnd::OnInitWindow(Window& w) {
  Control* content = w.FindControl("lbl_content");
  Control* title = w.FindControl("lbl_title");
  Control* agree = w.FindControl("btn_agree_install");
  Control* not_agree = w.FindControl("btn_not_agree");
  Control* privacy = w.FindControl("box_btn_privacy");
  Control* and_label = w.FindControl("box_lbl_and");
  Control* eula = w.FindControl("box_btn_eula");
  Control* tail = w.FindControl("box_lbl_tail");
  // Any control the skin lacks is null and is skipped here and below.
  for (Control* c : {content, privacy, and_label, eula, tail}) {
    if (c) c->SetAttribute("textcolor", "#3c3c3c");
  }
  for (Control* c : {agree, not_agree}) {
    if (c) c->SetAttribute("font", "3");
  }
  if (title) title->SetText(box_texts_.title);
  if (content) content->SetText(box_texts_.tip);
  if (agree) agree->SetText(box_texts_.agree);
  if (not_agree) not_agree->SetText(box_texts_.not_agree);
  if (privacy) privacy->SetText(texts_.GetTextOrEmpty("privacy_wnd_privacy"));
  if (and_label) and_label->SetText(texts_.GetTextOrEmpty("privacy_wnd_and"));
  if (eula) eula->SetText(texts_.GetText("privacy_wnd_eula"));
  if (tail) tail->SetText(texts_.GetTextOrEmpty("privacy_wnd_tip_tail"));

  w.SetRoundCorner({12, 12});
  if (title) {
    title->SetAttribute("font", "4");
    title->SetAttribute("align", "left");
    PlaceControl(title, 32, 22, 382, 26);
  }
  // Must come after the texts and fonts set above, because measuring reads each control's current
  // text. Run earlier, it would size the rows and buttons for whatever the controls held before.
  const PrivacyBoxLayout l = LayOutPrivacyBox(MeasurePrivacyBox(w));
  if (content) {
    content->SetPos(l.content);
    content->SetAttribute("align", "left");
  }
  if (privacy) privacy->SetPos(l.privacy);
  if (and_label) and_label->SetPos(l.and_text);
  if (eula) eula->SetPos(l.eula);
  if (tail) {
    // An empty tail text measures 0, so the layout drops it and the label is hidden.
    tail->SetVisible(l.has_tail);
    if (l.has_tail) {
      tail->SetPos(l.tail);
      tail->SetAttribute("wordbreak", "true");
      tail->SetAttribute("align", "left");
    }
  }
  if (agree) {
    agree->SetPos(l.agree);
    agree->SetVisible(true);
  }
  if (not_agree) {
    // Hidden when its text is empty, though the layout still gives it a place.
    not_agree->SetVisible(!box_texts_.not_agree.empty());
    if (!box_texts_.not_agree.empty()) {
      not_agree->SetPos(l.not_agree);
      // Clearing the images, backgrounds and border leaves only grey text on the dialog.
      for (const char* image : {"normalimage", "hotimage", "pushedimage"}) not_agree->SetAttribute(image, "");
      not_agree->SetAttribute("bkcolor", "#00000000");
      not_agree->SetAttribute("hotbkcolor", "#00000000");
      not_agree->SetAttribute("pushedbkcolor", "#10000000");
      not_agree->SetAttribute("textcolor", "#ffd1d1d1");
      not_agree->SetAttribute("hottextcolor", "#ff666666");
      not_agree->SetAttribute("bordersize", "0");
    }
  }
  // The client grows with the texts but is never smaller than 430 by 166.
  w.ResizeClient(l.client);
}

void CPrivacyBoxWnd::OnNotify(Window& w, const Notification& n) {
  if (n.type != kNotifyClick) return;
  const std::string& name = n.sender->name();
  if (name == "btn_agree_install") {
    reporter_.Click("privacy_policy", "agree");
    w.Close(kPrivacyAgree);
  } else if (name == "btn_not_agree") {
    reporter_.Click("privacy_policy", "disagree");
    w.Close(kPrivacyNotAgree);
  } else if (name == "box_btn_privacy") {
    reporter_.Click("privacy_policy", "privacy_policy");
    const std::string url = host_.PrivacyPolicyUrl();
    Log(kLogInfo, "[INFO] PrivacyAgreementUrl = %s", url.c_str());
    if (!url.empty()) host_.OpenInBrowser(url);
  } else if (name == "box_btn_eula") {
    reporter_.Click("privacy_policy", "eula");
    const std::string url = host_.UserAgreementUrl();
    Log(kLogInfo, "[INFO] UserAgreementUrl = %s", url.c_str());
    if (!url.empty()) host_.OpenInBrowser(url);
  }
}

}  // namespace oru::ui
