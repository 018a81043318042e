#pragma once
// What the installer's dialogs share: their message numbers, the analytics
// they report, and small helpers over controls that a skin may lack.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ui/toolkit/control.h"
#include "ui/toolkit/window.h"

namespace oru::ui {

inline constexpr std::uint32_t kWmApp = 0x8000;
// Posted by the confirmation dialog's validation workers (wparam = generation).
inline constexpr std::uint32_t kWmValidateDone = kWmApp + 1;
// Posted by the confirmation dialog's disk clean-up worker (wparam = exit code).
inline constexpr std::uint32_t kWmCleanDiskDone = kWmApp + 2;
// Sent by the mask window to its owner.
inline constexpr std::uint32_t kWmHideToTray = kWmApp + 105;
inline constexpr std::uint32_t kWmPrivacyClose = kWmApp + 108;

// The dialogs' analytics: "downloader_pop" and "downloader_click" events.
class DialogReporter {
 public:
  virtual ~DialogReporter() = default;
  virtual void Pop(const std::string& pop_name) = 0;
  virtual void Click(const std::string& pop_name, const std::string& button) = 0;
};

// Reports through the installer's analytics client.
class TelemetryDialogReporter final : public DialogReporter {
 public:
  void Pop(const std::string& pop_name) override;
  void Click(const std::string& pop_name, const std::string& button) override;
};
DialogReporter& DefaultDialogReporter();

// Helpers that skip a control the skin lacks.
void ShowControl(Window& window, std::string_view name, bool visible);
void SetControlText(Window& window, std::string_view name, const std::string& text);
void PlaceControl(Control* control, int x, int y, int width, int height);
// Width of the control's own text on one line with its font; 0 without it.
int TextWidth(const Control* control);
int TextWidth(const Control* control, std::string_view text);

// Fills each "%s" of a language text with the next value ("%%" is a
// percent sign); language texts are never used as printf formats.
std::string FillTextArgs(std::string_view format, const std::vector<std::string>& values);

}  // namespace oru::ui
