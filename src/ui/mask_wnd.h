#pragma once
// The mask window: an almost transparent overlay over the main window while
// the download page shows, carrying that page's minimise and close buttons
// and a tip balloon. It moves the main window along when dragged.
// Threads: UI thread only.

#include <cstdint>
#include <memory>
#include <string>

#include "ui/toolkit/toolkit.h"
#include "ui/toolkit/window.h"

namespace oru::ui {

// Receives the mask's buttons as a synchronous send: kWmHideToTray and
// kWmPrivacyClose with wparam and lparam 0 (the main window's handlers).
class MaskOwner {
 public:
  virtual ~MaskOwner() = default;
  virtual void OnMaskMessage(std::uint32_t msg, std::intptr_t wparam, std::intptr_t lparam) = 0;
};

class CMaskWnd final : public WindowDelegate {
 public:
  static constexpr TimerId kTipTimer = 1;
  static constexpr std::chrono::milliseconds kTipDuration{15000};

  // `owner` (the main window) and `target` must outlive the mask.
  CMaskWnd(Toolkit& toolkit, Window& owner, MaskOwner& target);

  // Builds the window from "mask.xml", 640 x 300 at the owner's top-left corner.
  bool Create(std::string* error = nullptr);
  Window* window() const { return window_.get(); }

  // Close button shown and enabled (the minimise button beside it), or
  // hidden and disabled (the minimise button in its place).
  void SetCloseVisible(bool visible);
  void ShowRedeemTip(bool visible);
  // Shows `text` (UTF-8) in the tip for 15 seconds.
  void PopRedeemTips(const std::string& text);

  void OnInitWindow(Window& window) override;
  void OnNotify(Window& window, const Notification& notification) override;
  void OnMoved(Window& window, Point origin) override;

 private:
  Toolkit& toolkit_;
  Window& owner_;
  MaskOwner& target_;
  std::unique_ptr<Window> window_;
};

}  // namespace oru::ui
