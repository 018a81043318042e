/*
 * Turns the consent dialog's current control texts into pixel widths, then into fixed rectangles.
 * Measuring reads each named control's text through the window. The layout step then stacks the
 * tip, the link row, an optional tail and the button row, and sizes the client area to fit them.
 */
#include "ui/privacy_box_layout.h"

#include <algorithm>
#include <string_view>

#include "ui/toolkit/control.h"
#include "ui/toolkit/window.h"

namespace oru::ui {
namespace {

constexpr int kLeft = 32;
constexpr int kTextWidth = 382;
constexpr int kLineHeight = 20;

// Wrapped text takes one line per started 382 pixels.
int WrappedHeight(int text_width) { return (text_width / kTextWidth + 1) * kLineHeight; }

// A control the skin lacks measures 0, which the layout reads as an absent tail.
int MeasuredWidth(Window& w, std::string_view name) {
  const Control* c = w.FindControl(name);
  return c ? c->MeasureText(c->text()).width : 0;
}

}  // namespace

PrivacyBoxWidths MeasurePrivacyBox(Window& w) {
  PrivacyBoxWidths widths;
  widths.content = MeasuredWidth(w, "lbl_content");
  widths.privacy = MeasuredWidth(w, "box_btn_privacy");
  widths.and_text = MeasuredWidth(w, "box_lbl_and");
  widths.eula = MeasuredWidth(w, "box_btn_eula");
  widths.tail = MeasuredWidth(w, "box_lbl_tail");
  widths.agree = MeasuredWidth(w, "btn_agree_install");
  widths.not_agree = MeasuredWidth(w, "btn_not_agree");
  widths.has_agree = w.FindControl("btn_agree_install") != nullptr;
  return widths;
}

PrivacyBoxLayout LayOutPrivacyBox(const PrivacyBoxWidths& w) {
  PrivacyBoxLayout l;
  const int content_height = WrappedHeight(w.content);
  l.content = Rect::FromXywh(kLeft, 52, kTextWidth, content_height);
  const int links_y = 52 + content_height;
  l.privacy = Rect::FromXywh(kLeft, links_y, w.privacy + 2, kLineHeight);
  // Each link-row piece starts 3 pixels after the previous rect. The privacy rect ends at privacy
  // + 34, so "and" starts at privacy + 37.
  l.and_text = Rect::FromXywh(w.privacy + 37, links_y, w.and_text + 2, kLineHeight);
  l.eula = Rect::FromXywh(w.privacy + w.and_text + 42, links_y, w.eula + 2, kLineHeight);
  int y = links_y + kLineHeight;
  l.has_tail = w.tail >= 1;
  if (l.has_tail) {
    l.tail = Rect::FromXywh(kLeft, y, kTextWidth, WrappedHeight(w.tail));
    y += l.tail.height();
  }
  const int top = y + 24;
  // Buttons grow with their label but never below 80. With agree 100 and not_agree 70 the widths
  // are 126 and 90, giving lefts 288 and 200.
  const int agree_width = w.has_agree ? std::max(80, w.agree + 26) : 0;
  l.agree = Rect::FromXywh(414 - agree_width, top, agree_width, 26);
  const int not_agree_width = std::max(80, w.not_agree + 20);
  l.not_agree = Rect::FromXywh(std::max(0, 416 - agree_width - not_agree_width), top, not_agree_width, 26);
  // The height is the button row's top plus 46, but at least 166: a top of 116 gives 162, which is
  // raised to 166.
  l.client = {430, std::max(top + 46, 166)};
  return l;
}

}  // namespace oru::ui
