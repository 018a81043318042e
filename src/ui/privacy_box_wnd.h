#pragma once
// The consent dialog: the agreement links and "agree and install" / "do not
// agree". Result 1 agree, 2 do not agree. Threads: UI thread only.

#include <memory>
#include <string>

#include "config/language_table.h"
#include "ui/dialog_common.h"
#include "ui/toolkit/toolkit.h"
#include "ui/toolkit/window.h"

namespace oru::ui {

inline constexpr int kPrivacyAgree = 1;
inline constexpr int kPrivacyNotAgree = 2;

// What the dialog needs of the orchestrator until it exists as a class.
class PrivacyBoxHost {
 public:
  virtual ~PrivacyBoxHost() = default;
  // The server's page, else the product's PrivacyAgreementUrl / UserAgreementUrl.
  virtual std::string PrivacyPolicyUrl() const = 0;
  virtual std::string UserAgreementUrl() const = 0;
  virtual void OpenInBrowser(const std::string& url) = 0;
};

struct PrivacyBoxTexts {
  std::string title;
  std::string tip;
  std::string agree;
  std::string not_agree;
};

class CPrivacyBoxWnd final : public WindowDelegate {
 public:
  CPrivacyBoxWnd(Toolkit& toolkit, const LanguageTable& texts, PrivacyBoxHost& host, Window* owner,
                 PrivacyBoxTexts box_texts, DialogReporter& reporter = DefaultDialogReporter());
  // The main window's texts: "privacy_wnd_title", "privacy_wnd_tip", ...
  static PrivacyBoxTexts StandardTexts(const LanguageTable& texts);

  bool Create(std::string* error = nullptr);
  int RunModal();
  Window* window() const { return window_.get(); }

  void OnInitWindow(Window& window) override;
  void OnNotify(Window& window, const Notification& notification) override;

 private:
  Toolkit& toolkit_;
  const LanguageTable& texts_;
  PrivacyBoxHost& host_;
  Window* owner_;
  PrivacyBoxTexts box_texts_;
  DialogReporter& reporter_;
  std::unique_ptr<Window> window_;
};

}  // namespace oru::ui
