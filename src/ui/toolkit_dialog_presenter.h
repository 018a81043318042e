#pragma once
// The main window's dialogs on the toolkit: the real message box, install
// confirmation and consent dialog classes, with the hosts they need bound to
// the orchestrator and the platform (install-space need, deferred-consent
// mode, the desktop's disk usage analyser, agreement addresses, the browser,
// the program's icon). The same presenter serves every backend: under gtk
// the dialogs are real windows, under headless the backend's modal
// responder (a test or the console presenter) answers them.
//
// Threads: UI thread only (DialogPresenter's contract); the confirmation
// dialog's validation workers ask the host for the install-space need.

#include <memory>
#include <optional>
#include <string>

#include "config/language_table.h"
#include "orchestrator/oru_mgr.h"
#include "ui/dialog_presenter.h"
#include "ui/toolkit/skin.h"
#include "ui/toolkit/toolkit.h"

namespace oru::ui {

class DialogReporter;

class ToolkitDialogPresenter final : public DialogPresenter {
 public:
  // Nothing is owned; each must outlive the presenter. Analytics go through
  // `reporter` (the installer's analytics client by default).
  ToolkitDialogPresenter(Toolkit& toolkit, const LanguageTable& texts, OruMgr& mgr);
  ToolkitDialogPresenter(Toolkit& toolkit, const LanguageTable& texts, OruMgr& mgr, DialogReporter& reporter);
  ~ToolkitDialogPresenter() override;

  int ShowMessageBox(Window& owner, const MessageBoxSpec& spec) override;
  bool ShowInstallConfirmationDlg(Window& owner, int reason, std::string* folder) override;
  bool ShowPrivacyBox(Window& owner) override;
  int ShowBenefitsBox(Window& owner, const std::string& content) override;
  Window* AutoClosableBox() const override { return auto_closable_box_; }

  // The program's icon (resource ICON 101) scaled to `size` pixels; nullopt
  // when it is missing or does not decode.
  static std::optional<ImageData> LoadProgramIcon(int size);

 private:
  // The dialogs' hosts, bound to the orchestrator.
  class Hosts;

  Toolkit& toolkit_;
  const LanguageTable& texts_;
  OruMgr& mgr_;
  DialogReporter& reporter_;
  std::unique_ptr<Hosts> hosts_;
  Window* auto_closable_box_ = nullptr;  // while such a box runs
};

}  // namespace oru::ui
