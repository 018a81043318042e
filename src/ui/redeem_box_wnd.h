#pragma once
// The benefits dialog of the retention offer: asks for an e-mail address,
// checks it, makes sure consent is given and hands the address over.
// Results: 1 go on (address stored), 2 give up, 8 closed.
// Threads: UI thread only.

#include <memory>
#include <string>

#include "ui/dialog_common.h"
#include "ui/toolkit/toolkit.h"
#include "ui/toolkit/window.h"

namespace oru::ui {

inline constexpr int kRedeemContinue = 1;
inline constexpr int kRedeemGiveUp = 2;
inline constexpr int kRedeemClose = 8;

enum class EmailCheck { kOk, kEmpty, kTooLong, kMalformed };
// Empty; longer than 50 bytes; or not letters, digits, "_" and "-" on both
// sides of one "@" with at least one dotted domain part.
EmailCheck CheckRetentionEmail(const std::string& address);

// What the dialog needs of the main window and the orchestrator until those
// exist as classes.
class RedeemBoxHost {
 public:
  virtual ~RedeemBoxHost() = default;
  // The main window's cbx_agree is selected.
  virtual bool ConsentGiven() const = 0;
  // The main window's ShowPrivacyBox: 1 agree, anything else not.
  virtual int ShowPrivacyBox() = 0;
  // The orchestrator's retention e-mail field.
  virtual void StoreRetentionEmail(const std::string& address) = 0;
};

struct RedeemBoxTexts {
  std::string title;  // passed empty and not shown
  std::string content;
  std::string primary;
  std::string secondary;
  std::string empty_address;
  std::string malformed_address;
  std::string too_long;
  std::string placeholder;
  std::string tip;
};

class CRedeemBoxWnd final : public WindowDelegate {
 public:
  CRedeemBoxWnd(Toolkit& toolkit, RedeemBoxHost& host, Window* owner, RedeemBoxTexts texts);

  bool Create(std::string* error = nullptr);
  int RunModal();
  Window* window() const { return window_.get(); }

  void OnInitWindow(Window& window) override;
  void OnNotify(Window& window, const Notification& notification) override;

 private:
  void ShowError(const std::string& message);
  void Continue();

  Toolkit& toolkit_;
  RedeemBoxHost& host_;
  Window* owner_;
  RedeemBoxTexts texts_;
  std::unique_ptr<Window> window_;
};

}  // namespace oru::ui
