#include "ui/toolkit_dialog_presenter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/file_util.h"
#include "ui/dialog_test_fixture.h"

namespace oru::ui {
namespace {

// The real dialogs on the headless backend, bound to the real orchestrator
// record; the backend's modal responder plays the user.
class ToolkitDialogPresenterTest : public DialogTest {
 protected:
  ToolkitDialogPresenterTest() {
    OruMgr::Instance().ResetForTesting();
    mgr_.product_config().ProductBrand = "Quorvane";
    mgr_.product_config().PrivacyPost = "0";
    main_ = MainWindow();
  }
  ~ToolkitDialogPresenterTest() override { OruMgr::Instance().ResetForTesting(); }

  // Clicks `button` in whichever dialog opens, recording what it showed.
  void AnswerWith(std::string button) {
    backend_->SetModalResponder([this, button](Window& dialog) {
      shown_.push_back(dialog.params().class_name);
      topmost_ = dialog.topmost();
      if (Control* content = dialog.FindControl("edit_content")) content_ = content->text();
      // A button the box does not offer cannot be pressed: the box is
      // closed from outside instead (result 0).
      if (!button.empty() && !dialog.Click(button)) dialog.RequestClose(0);
    });
  }

  OruMgr& mgr_ = OruMgr::Instance();
  RecordingReporter reporter_;
  ToolkitDialogPresenter presenter_{*toolkit_, texts_, mgr_, reporter_};
  std::unique_ptr<Window> main_;
  std::vector<std::string> shown_;
  std::string content_;
  bool topmost_ = false;
};

TEST_F(ToolkitDialogPresenterTest, MessageBoxAnswersWithTheButtonPressed) {
  struct Case {
    const char* button;
    bool close_button;
    int result;
  };
  // The close button only where the caller asks for it (narrow boxes).
  const Case cases[] = {{"btn_ok", false, 1},    {"btn_cancel", false, 2}, {"btn_gray", false, 7},
                        {"btn_close", true, 8},  {"btn_close", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.button) + (c.close_button ? " offered" : ""));
    AnswerWith(c.button);
    MessageBoxSpec spec;
    spec.content = "Quorvane Studio is running.";
    spec.primary = "Close it";
    spec.secondary = "Continue";
    spec.gray = "Cancel";
    spec.close_button = c.close_button;
    spec.wide = c.button != std::string("btn_close");
    EXPECT_EQ(presenter_.ShowMessageBox(*main_, spec), c.result);
    EXPECT_EQ(content_, "Quorvane Studio is running.");
  }
  EXPECT_EQ(shown_, std::vector<std::string>(5, "oru_messagebox"));
  // The owner takes input again once the box has gone.
  EXPECT_TRUE(main_->enabled());
}

TEST_F(ToolkitDialogPresenterTest, DialogsStayOnTopOnlyOverTheDownloadPage) {
  AnswerWith("btn_ok");
  MessageBoxSpec spec;
  spec.content = "x";
  spec.primary = "OK";
  presenter_.ShowMessageBox(*main_, spec);
  EXPECT_FALSE(topmost_);

  main_->FindControl("lay_before")->SetVisible(false);
  main_->FindControl("lay_download")->SetVisible(true);
  presenter_.ShowMessageBox(*main_, spec);
  EXPECT_TRUE(topmost_);
}

TEST_F(ToolkitDialogPresenterTest, ConsentBoxReportsItsPopAndTheAnswer) {
  AnswerWith("btn_agree_install");
  EXPECT_TRUE(presenter_.ShowPrivacyBox(*main_));
  AnswerWith("btn_not_agree");
  EXPECT_FALSE(presenter_.ShowPrivacyBox(*main_));
  EXPECT_EQ(shown_, (std::vector<std::string>{"oru_privacybox", "oru_privacybox"}));
  ASSERT_FALSE(reporter_.events.empty());
  EXPECT_EQ(reporter_.events.front(), "pop:privacy_policy");
  EXPECT_NE(std::find(reporter_.events.begin(), reporter_.events.end(), "click:privacy_policy:disagree"),
            reporter_.events.end());
}

// The confirmation dialog validates the folder through the orchestrator's
// space need and the real file system, then confirms by itself when the
// countdown runs out; the caller gets the folder back.
TEST_F(ToolkitDialogPresenterTest, ConfirmationValidatesTheFolderAndCountsDown) {
  const std::string folder = dir_.path() + "/apps/";
  bool counted_down = false;
  backend_->SetModalResponder([&](Window& dialog) {
    shown_.push_back(dialog.params().class_name);
    Control* install = dialog.FindControl("btn_install");
    // Validation happens on a worker: the answer arrives through the loop.
    ASSERT_TRUE(loop_.RunNestedUntil([&] { return install->enabled(); }));
    EXPECT_EQ(install->text(), "Install (10s)");
    for (int i = 0; i < 10 && !dialog.closed(); ++i) Tick(std::chrono::milliseconds(1000));
    counted_down = dialog.closed();
  });
  std::string chosen = folder;
  EXPECT_TRUE(presenter_.ShowInstallConfirmationDlg(*main_, kConfirmPlain, &chosen));
  EXPECT_TRUE(counted_down);
  EXPECT_EQ(chosen, folder);
  EXPECT_EQ(shown_, std::vector<std::string>{"oru_installconfirm"});
  // The validation creates a missing folder.
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

// The benefits dialog asks for consent when it is missing; the address is
// stored with the offer and the main window's consent box is ticked.
TEST_F(ToolkitDialogPresenterTest, BenefitsBoxAsksForConsentAndStoresTheAddress) {
  struct Case {
    const char* consent_button;
    int result;
    const char* stored;
  };
  const Case cases[] = {{"btn_agree_install", kBenefitsGoOn, "me@example.test"},
                        {"btn_not_agree", kBenefitsGiveUp, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.consent_button);
    mgr_.retention_offer().SetEmail("");
    main_->FindControl("cbx_agree")->SetSelected(false);
    backend_->SetModalResponder([&](Window& dialog) {
      shown_.push_back(dialog.params().class_name);
      if (dialog.params().class_name == "oru_privacybox") {
        dialog.Click(c.consent_button);
        return;
      }
      dialog.UserEdits(*dialog.FindControl("edit_email"), "me@example.test");
      dialog.Click("btn_ok");
    });
    EXPECT_EQ(presenter_.ShowBenefitsBox(*main_, "A month free"), c.result);
    EXPECT_EQ(mgr_.retention_offer().GetEmail(), c.stored);
    EXPECT_EQ(main_->FindControl("cbx_agree")->selected(), c.result == kBenefitsGoOn);
  }
  EXPECT_EQ(shown_, (std::vector<std::string>{"oru_redeembox", "oru_privacybox", "oru_redeembox", "oru_privacybox"}));
}

}  // namespace
}  // namespace oru::ui
