/*
 * Lays out one modal message box from MessageBoxParams and runs it. The constructor fills an empty
 * title from the language table by kind. Create loads the skin, which triggers OnInitWindow; that
 * hides the folder-picker controls and calls LayOutWide or LayOutNarrow. Both layouts set the
 * picture through SetPicture, size the content and buttons, and resize the window to fit. RunModal
 * then returns the code that OnNotify passed to Close for the clicked button.
 */
#include "ui/message_box_wnd.h"

#include <algorithm>
#include <utility>

#include "ui/dialog_common.h"

namespace oru::ui {

CMessageBoxWnd::CMessageBoxWnd(Toolkit& toolkit, const LanguageTable& texts, Window* owner, MessageBoxParams params)
    : toolkit_(toolkit), texts_(texts), owner_(owner), params_(std::move(params)) {
  // Kinds with no default key (headline, disk full, product) keep an empty title.
  if (params_.title.empty()) {
    const std::string key = DefaultTitleKey(params_.kind);
    if (!key.empty()) params_.title = texts_.GetText(key);
  }
}

CMessageBoxWnd::~CMessageBoxWnd() = default;

std::string CMessageBoxWnd::DefaultTitleKey(MessageBoxKind kind) {
  switch (kind) {
    case MessageBoxKind::kSuccess:
      return "information";
    case MessageBoxKind::kWarning:
      return "warning";
    case MessageBoxKind::kError:
      return "error";
    default:
      return {};
  }
}

bool CMessageBoxWnd::Create(std::string* error) {
  WindowParams wp{"oru_messagebox", "messagebox", owner_, {"lay_main"}};
  window_ = Window::Create(toolkit_, "messagebox.xml", this, std::move(wp), error);
  return window_ != nullptr;
}

// Without a created window nothing runs and the result is 0, the same as a box closed from
// outside.
int CMessageBoxWnd::RunModal() { return window_ ? window_->RunModal() : 0; }

void CMessageBoxWnd::SetPicture(Window& window) {
  Control* icon = window.FindControl("lab_icon");
  if (!icon) return;
  switch (params_.kind) {
    case MessageBoxKind::kSuccess:
      icon->SetAttribute("bkimage", "success.png");
      break;
    case MessageBoxKind::kWarning:
    case MessageBoxKind::kError:
      icon->SetAttribute("bkimage", "warn.png");
      break;
    case MessageBoxKind::kDiskFull:
      icon->SetAttribute("bkimage", "diskFull.png");
      break;
    case MessageBoxKind::kProduct:
      // An icon with zero width or height counts as absent. A usable one is registered in the skin
      // as "product_ico" so that bkimage can name it.
      if (params_.product_icon && params_.product_icon->width > 0 && params_.product_icon->height > 0) {
        toolkit_.skin().AddImage("product_ico", *params_.product_icon);
        icon->SetAttribute("bkimage", "product_ico");
      } else {
        icon->SetAttribute("bkimage", "warn.png");
      }
      break;
    case MessageBoxKind::kHeadline:
      break;  // the skin's own picture stays
  }
}

void CMessageBoxWnd::OnInitWindow(Window& window) {
  // The skin shares these folder-picker controls, and a message box never shows them.
  for (const char* name : {"lbl_folder_bk", "edit_path", "btn_browse", "line_browse"}) {
    ShowControl(window, name, false);
  }
  if (params_.layout == MessageBoxLayout::kWide) {
    LayOutWide(window);
  } else {
    LayOutNarrow(window);
  }
}

void CMessageBoxWnd::LayOutWide(Window& window) {
  window.SetRoundCorner({16, 16});
  Control* icon = window.FindControl("lab_icon");
  PlaceControl(icon, 24, 20, 48, 48);
  SetPicture(window);
  if (Control* title = window.FindControl("lbl_title")) {
    title->SetAttribute("font", "4");
    title->SetAttribute("align", "left");
    PlaceControl(title, 88, 24, 364, 26);
    title->SetText(params_.title);
  }
  // 24 stands for absent content, which puts the button row at 24 + 78 = 102.
  int content_height = 24;
  Control* content = window.FindControl("edit_content");
  if (content && !params_.content.empty()) {
    content->SetAttribute("align", "left");
    const FontMetrics m = window.measurer().Metrics(content->font());
    const int line = m.height + m.external_leading + 5;
    const int width = content->MeasureText(params_.content).width;
    // Content is 364 px wide. Its height is the number of whole 364-px rows plus one spare line,
    // and at least 50. Example: a 700 px text gives (700 + 363) / 364 = 2 rows, so it is three
    // lines high.
    content_height = std::max(50, line * ((width + 363) / 364 + 1));
    PlaceControl(content, 88, 54, 364, content_height);
    content->SetText(params_.content);
    content->SetEnabled(false);
  } else if (content) {
    content->SetVisible(false);
  }
  const int y = content_height + 78;

  Control* ok = window.FindControl("btn_ok");
  Control* cancel = window.FindControl("btn_cancel");
  Control* gray = window.FindControl("btn_gray");
  const bool show_ok = ok && !params_.primary.empty();
  const bool show_cancel = cancel && !params_.secondary.empty();
  const bool show_gray = gray && !params_.gray.empty();
  // Buttons are packed right to left from x = 452, which leaves 24 px to the 476 px window edge.
  int right = 452;
  if (ok) ok->SetVisible(show_ok);
  if (cancel) cancel->SetVisible(show_cancel);
  if (gray) gray->SetVisible(show_gray);
  if (show_ok) {
    const int w1 = std::max(80, TextWidth(ok, params_.primary) + 40);
    const int x = right - w1;
    PlaceControl(ok, x, y, w1, 26);
    ok->SetText(params_.primary);
    // Example: "OK" at the 80 px minimum sits at x = 372. A following cancel then ends 14 px left
    // of it, at 358; without cancel the next button ends 4 px inside OK, at 376.
    right = show_cancel ? x - 14 : x + 4;
  }
  if (show_cancel) {
    const int w2 = std::max(80, TextWidth(cancel, params_.secondary) + 30);
    const int x = right - w2;
    PlaceControl(cancel, x, y, w2, 26);
    cancel->SetText(params_.secondary);
    cancel->SetAttribute("textcolor", "#ff007BFF");
    cancel->SetAttribute("hottextcolor", "#ff006BDE");
    cancel->SetAttribute("pushedtextcolor", "#ff005CBE");
    cancel->SetAttribute("disabledtextcolor", "#ffE2E2E2");
    right = x + 4;
  }
  if (show_gray) {
    const int w3 = std::max(80, TextWidth(gray, params_.gray) + 30);
    PlaceControl(gray, right - w3, y, w3, 26);
    gray->SetText(params_.gray);
    // Clearing the images and the border, with transparent backgrounds, draws the gray button as
    // plain light text.
    for (const char* image : {"normalimage", "hotimage", "pushedimage"}) gray->SetAttribute(image, "");
    gray->SetAttribute("bkcolor", "#00000000");
    gray->SetAttribute("hotbkcolor", "#00000000");
    gray->SetAttribute("pushedbkcolor", "#10000000");
    gray->SetAttribute("textcolor", "#ffd1d1d1");
    gray->SetAttribute("bordersize", "0");
  }
  ShowControl(window, "btn_close", false);
  // The 26 px row plus 18 px gives y + 44. With no content that is 146, so the 153 minimum
  // applies.
  window.ResizeClient({476, std::max(y + 44, 153)});
}

void CMessageBoxWnd::LayOutNarrow(Window& window) {
  if (!params_.title.empty()) SetControlText(window, "lbl_title", params_.title);
  SetPicture(window);
  // A headline box never shows close, even when close_button is set.
  ShowControl(window, "btn_close", params_.close_button && params_.kind != MessageBoxKind::kHeadline);
  ShowControl(window, "btn_gray", false);
  int bottom = 0;
  Control* content = window.FindControl("edit_content");
  if (content && !params_.content.empty()) {
    const Rect r = content->rect();
    // The content keeps its skin position and is 200 px wide. It grows to its wrapped height but
    // is never shorter than the skin made it.
    const int h = std::max(r.height(), content->MeasureTextWrapped(params_.content, 200).height);
    PlaceControl(content, r.left, r.top, 200, h);
    content->SetText(params_.content);
    content->SetEnabled(false);
    bottom = r.top + h;
  } else if (content) {
    content->SetVisible(false);
  }
  const std::pair<const char*, const std::string*> buttons[] = {{"btn_ok", &params_.primary},
                                                                {"btn_cancel", &params_.secondary}};
  for (const auto& [name, text] : buttons) {
    Control* button = window.FindControl(name);
    if (!button) continue;
    button->SetVisible(!text->empty());
    if (text->empty()) continue;
    const Rect r = button->rect();
    // Each shown button keeps its skin place unless the content or the previous button reaches
    // below it; then it moves to 8 px beneath them. Hidden buttons leave bottom unchanged.
    const int top = std::max(r.top, bottom + 8);
    PlaceControl(button, r.left, top, 200, r.height());
    button->SetText(*text);
    bottom = top + r.height();
  }
  // Example: a cancel button ending at 248 gives 248 + 32 = 280, and anything shorter still gives
  // at least 248.
  window.ResizeClient({248, std::max(bottom + 32, 248)});
}

void CMessageBoxWnd::OnNotify(Window& window, const Notification& n) {
  // Only a click on one of the four named buttons closes the box, each with its own result code.
  if (n.type != kNotifyClick) return;
  const std::string& name = n.sender->name();
  if (name == "btn_ok") {
    window.Close(kMessageBoxOk);
  } else if (name == "btn_cancel") {
    window.Close(kMessageBoxCancel);
  } else if (name == "btn_gray") {
    window.Close(kMessageBoxGray);
  } else if (name == "btn_close") {
    window.Close(kMessageBoxClose);
  }
}

}  // namespace oru::ui
