#pragma once
// The general message box: a picture by kind, a title, the message and up to
// three buttons, in a narrow (248 px) or a wide (476 px) layout. Results:
// btn_ok 1, btn_cancel 2, btn_gray 7, btn_close 8; 0 when closed from
// outside (kWmClose with wparam 0).
//
// The main window's ShowMessageBox (mask hiding, message-box-open flag,
// deferred-consent bookkeeping) wraps this class; here is only the box.
// Threads: UI thread only.

#include <memory>
#include <optional>
#include <string>

#include "config/language_table.h"
#include "ui/toolkit/skin.h"
#include "ui/toolkit/toolkit.h"
#include "ui/toolkit/window.h"

namespace oru::ui {

enum class MessageBoxKind { kSuccess = 0, kWarning = 1, kError = 2, kHeadline = 3, kDiskFull = 4, kProduct = 5 };
enum class MessageBoxLayout { kNarrow = 0, kWide = 2 };

inline constexpr int kMessageBoxOk = 1;
inline constexpr int kMessageBoxCancel = 2;
inline constexpr int kMessageBoxGray = 7;
inline constexpr int kMessageBoxClose = 8;

struct MessageBoxParams {
  MessageBoxKind kind = MessageBoxKind::kWarning;
  std::string title;  // empty: "information", "warning" or "error" by kind
  std::string content;
  std::string primary;    // btn_ok; empty hides it
  std::string secondary;  // btn_cancel; empty hides it
  bool close_button = false;
  MessageBoxLayout layout = MessageBoxLayout::kNarrow;
  std::string gray;  // btn_gray of the wide layout; empty hides it
  bool auto_closable = false;
  // The program's icon for kind 5 (the caller loads it at 48 or 56 pixels);
  // without it the warning picture stands in.
  std::optional<ImageData> product_icon;
};

class CMessageBoxWnd final : public WindowDelegate {
 public:
  CMessageBoxWnd(Toolkit& toolkit, const LanguageTable& texts, Window* owner, MessageBoxParams params);
  ~CMessageBoxWnd() override;

  // Builds the window from "messagebox.xml" and lays it out; false (and
  // `error`) when the skin lacks it.
  bool Create(std::string* error = nullptr);
  // Runs the box modally over its owner; the close result.
  int RunModal();
  Window* window() const { return window_.get(); }
  const MessageBoxParams& params() const { return params_; }

  // The title a box shows for an empty one: language key by kind, or empty.
  static std::string DefaultTitleKey(MessageBoxKind kind);

  void OnInitWindow(Window& window) override;
  void OnNotify(Window& window, const Notification& notification) override;

 private:
  void SetPicture(Window& window);
  void LayOutWide(Window& window);
  void LayOutNarrow(Window& window);

  Toolkit& toolkit_;
  const LanguageTable& texts_;
  Window* owner_;
  MessageBoxParams params_;
  std::unique_ptr<Window> window_;
};

}  // namespace oru::ui
