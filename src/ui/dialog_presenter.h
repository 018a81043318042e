#pragma once
// How the main window asks for its dialogs (message box, install
// confirmation, consent box). The dialog classes live in their own files;
// the window only needs their answers, so it takes them through this
// interface. Every call is on the UI thread and returns when the dialog has
// closed.

#include <string>

namespace oru::ui {

class Window;

// Message box kinds.
inline constexpr int kBoxSuccess = 0;
inline constexpr int kBoxWarning = 1;
inline constexpr int kBoxError = 2;
inline constexpr int kBoxHeadline = 3;
inline constexpr int kBoxProduct = 5;

// Results.
inline constexpr int kBoxPrimary = 1;
inline constexpr int kBoxSecondary = 2;
inline constexpr int kBoxGray = 7;
inline constexpr int kBoxClose = 8;

struct MessageBoxSpec {
  int kind = kBoxWarning;
  std::string title;      // empty: the default title
  std::string content;    // already resolved text
  std::string primary;    // button texts, already resolved; empty: no button
  std::string secondary;
  std::string gray;
  // The box's own close button (narrow layout only); it answers kBoxClose.
  bool close_button = false;
  bool wide = true;
  // The owner may close the box from outside while it is open
  // (DialogPresenter::AutoClosableBox); it then returns 0.
  bool auto_closable = false;
};

// Reasons of the install confirmation dialog.
inline constexpr int kConfirmPlain = 0;
inline constexpr int kConfirmNoSpace = 1;
inline constexpr int kConfirmNoWriteAccess = 2;

class DialogPresenter {
 public:
  virtual ~DialogPresenter() = default;
  virtual int ShowMessageBox(Window& owner, const MessageBoxSpec& spec) = 0;
  // Returns whether the user confirmed; *folder holds the folder shown at
  // the start and the one confirmed at the end.
  virtual bool ShowInstallConfirmationDlg(Window& owner, int reason, std::string* folder) = 0;
  // True when the user agreed to the privacy policy and licence.
  virtual bool ShowPrivacyBox(Window& owner) = 0;

  // --- Retention offers -------------------------------------------------------
  // The benefits dialog of a benefits offer with the offer's `content`: it
  // asks for an e-mail address (and for consent when it is missing) and
  // stores the confirmed address with the offer. Returns kBenefitsGoOn,
  // kBenefitsGiveUp or kBenefitsClose.
  virtual int ShowBenefitsBox(Window& owner, const std::string& content) = 0;

  // The open message box shown with `auto_closable`, while ShowMessageBox
  // runs; nullptr otherwise.
  virtual Window* AutoClosableBox() const { return nullptr; }
};

// Results of the benefits dialog.
inline constexpr int kBenefitsGoOn = 1;
inline constexpr int kBenefitsGiveUp = 2;
inline constexpr int kBenefitsClose = 8;

}  // namespace oru::ui
