/*
 * Tests the retention dialog in two layers. First CheckRetentionEmail alone is checked against a
 * table of addresses. Then the whole dialog runs modally through the test backend, whose responder
 * plays the user inside RunModal. FakeRedeemHost stands in for the main window and the
 * orchestrator: it counts privacy boxes and records every stored address, so each test can check
 * the result code and what reached the host.
 */
#include "ui/redeem_box_wnd.h"

#include <gtest/gtest.h>

#include "ui/dialog_test_fixture.h"

namespace oru::ui {
namespace {

TEST(CheckRetentionEmailTest, AddressRules) {
  // 37 letters plus the 13 bytes of "@example.test" make exactly 50, the longest length still
  // accepted; the next line pins that sum.
  const std::string fifty = std::string(37, 'a') + "@example.test";  // 50 bytes
  ASSERT_EQ(fifty.size(), 51u - 1);
  // The last row, sixty '+' signs, expects kTooLong rather than kMalformed, so length must be
  // judged before shape.
  const struct {
    std::string address;
    EmailCheck check;
  } cases[] = {
      {"", EmailCheck::kEmpty},
      {"user@example.com", EmailCheck::kOk},
      {"a_b-c9@mail-1.co.uk", EmailCheck::kOk},
      {"user@localhost", EmailCheck::kMalformed},  // no dotted domain part
      {"user+tag@example.com", EmailCheck::kMalformed},
      {"j\xc3\xb6rg@example.com", EmailCheck::kMalformed},
      {"user@example.", EmailCheck::kMalformed},
      {"@example.com", EmailCheck::kMalformed},
      {"a@b@example.com", EmailCheck::kMalformed},
      {" user@example.com", EmailCheck::kMalformed},
      {fifty, EmailCheck::kOk},
      {"a" + fifty, EmailCheck::kTooLong},  // 51 bytes, well formed
      {std::string(60, '+'), EmailCheck::kTooLong},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckRetentionEmail(c.address), c.check) << c.address;
}

// Consent starts given, so no privacy box is asked unless a test clears it; answering 1 also sets
// consent, so later ConsentGiven calls see it.
class FakeRedeemHost final : public RedeemBoxHost {
 public:
  bool ConsentGiven() const override { return consent; }
  int ShowPrivacyBox() override {
    ++privacy_boxes;
    if (privacy_answer == 1) consent = true;
    return privacy_answer;
  }
  void StoreRetentionEmail(const std::string& address) override { stored.push_back(address); }
  bool consent = true;
  int privacy_answer = 1;
  int privacy_boxes = 0;
  std::vector<std::string> stored;
};

class RedeemBoxTest : public DialogTest {
 protected:
  std::unique_ptr<CRedeemBoxWnd> Box() {
    // The fields follow RedeemBoxTexts order; each error text differs, so a test can tell from the
    // tip label alone which check failed.
    RedeemBoxTexts t{"", "Keep your benefits", "Continue", "Give up", "empty!", "malformed!", "too long!",
                     "E-mail address", "We send the benefits there."};
    auto box = std::make_unique<CRedeemBoxWnd>(*toolkit_, host_, main_.get(), t);
    std::string error;
    EXPECT_TRUE(box->Create(&error)) << error;
    return box;
  }
  // Types `address` and presses OK. If the dialog stays open, it reads the error tip, checks that
  // refocusing the field brings the normal tip back, then presses Cancel, so a rejected address
  // ends as kRedeemGiveUp.
  int Answer(const std::string& address, std::string* error_tip = nullptr) {
    auto box = Box();
    backend_->SetModalResponder([&](Window& dialog) {
      Control* email = dialog.FindControl("edit_email");
      dialog.UserFocuses(email);
      dialog.UserEdits(*email, address);
      dialog.Click("btn_ok");
      if (!dialog.closed()) {
        if (error_tip) *error_tip = dialog.FindControl("lbl_error_tip")->text();
        EXPECT_TRUE(dialog.FindControl("lbl_error_tip")->visible());
        EXPECT_FALSE(dialog.FindControl("lbl_tip")->visible());
        dialog.UserFocuses(nullptr);
        dialog.UserFocuses(email);  // focusing the address again brings the tip back
        EXPECT_FALSE(dialog.FindControl("lbl_error_tip")->visible());
        EXPECT_TRUE(dialog.FindControl("lbl_tip")->visible());
        dialog.Click("btn_cancel");
      }
    });
    return box->RunModal();
  }
  FakeRedeemHost host_;
  std::unique_ptr<Window> main_ = MainWindow();
};

// One address per message: empty, no dotted domain, and over the 50-byte limit; none may reach the
// host.
TEST_F(RedeemBoxTest, FailedChecksKeepTheDialogOpenWithTheirMessage) {
  const struct {
    const char* address;
    const char* message;
  } cases[] = {{"", "empty!"}, {"user@localhost", "malformed!"},
               {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa@example.test", "too long!"}};
  for (const auto& c : cases) {
    std::string tip;
    EXPECT_EQ(Answer(c.address, &tip), kRedeemGiveUp) << c.address;
    EXPECT_EQ(tip, c.message);
  }
  EXPECT_TRUE(host_.stored.empty());
}

TEST_F(RedeemBoxTest, AcceptedAddressIsStoredWithConsent) {
  EXPECT_EQ(Answer("user@example.com"), kRedeemContinue);
  EXPECT_EQ(host_.stored, std::vector<std::string>{"user@example.com"});
  // Consent was already given, so no privacy box was needed.
  EXPECT_EQ(host_.privacy_boxes, 0);
}

TEST_F(RedeemBoxTest, MissingConsentAsksAndADeclineStoresNothing) {
  host_.consent = false;
  host_.privacy_answer = 2;
  EXPECT_EQ(Answer("user@example.com"), kRedeemGiveUp);
  EXPECT_EQ(host_.privacy_boxes, 1);
  EXPECT_TRUE(host_.stored.empty());

  // The box count carries over from the first run, hence 2 after the second.
  host_.privacy_answer = 1;
  EXPECT_EQ(Answer("user@example.com"), kRedeemContinue);
  EXPECT_EQ(host_.privacy_boxes, 2);
  EXPECT_EQ(host_.stored, std::vector<std::string>{"user@example.com"});
}

TEST_F(RedeemBoxTest, CloseButtonAnswersEight) {
  auto box = Box();
  EXPECT_EQ(box->window()->FindControl("edit_email")->style().placeholder, "E-mail address");
  backend_->SetModalResponder([](Window& dialog) {
    // The skin hides the close button, so it is shown by hand; clicking it must still answer
    // kRedeemClose.
    dialog.FindControl("btn_close")->SetVisible(true);  // hidden in the skin
    dialog.Click("btn_close");
  });
  EXPECT_EQ(box->RunModal(), kRedeemClose);
}

}  // namespace
}  // namespace oru::ui
