/*
 * Drives the privacy dialog through the dialog test fixture with a fake host and a recording
 * reporter. It checks that the placed rects follow the layout formulas for the measured texts. It
 * checks that the buttons give the right results and reports, and that the links open addresses
 * without closing. It also checks that a tail text shows and that an empty not-agree text hides
 * that button.
 */
#include "ui/privacy_box_wnd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ui/dialog_test_fixture.h"

namespace oru::ui {
namespace {

using ::testing::ElementsAre;

// Has a privacy address but an empty licence address, so a licence click must open nothing; opened
// records each address asked for.
class FakePrivacyHost final : public PrivacyBoxHost {
 public:
  std::string PrivacyPolicyUrl() const override { return privacy; }
  std::string UserAgreementUrl() const override { return eula; }
  void OpenInBrowser(const std::string& url) override { opened.push_back(url); }
  std::string privacy = "https://example.test/privacy";
  std::string eula;
  std::vector<std::string> opened;
};

class PrivacyBoxTest : public DialogTest {
 protected:
  // Builds the dialog owned by the fixture's main window and fails the test if Create fails, while
  // still returning the box.
  std::unique_ptr<CPrivacyBoxWnd> Box(PrivacyBoxTexts box_texts) {
    auto box = std::make_unique<CPrivacyBoxWnd>(*toolkit_, texts_, host_, main_.get(), std::move(box_texts), reporter_);
    std::string error;
    EXPECT_TRUE(box->Create(&error)) << error;
    return box;
  }
  FakePrivacyHost host_;
  RecordingReporter reporter_;
  std::unique_ptr<Window> main_ = MainWindow();
};

TEST_F(PrivacyBoxTest, EnglishLayoutHidesTheEmptyTail) {
  auto box = Box(CPrivacyBoxWnd::StandardTexts(texts_));
  Window& w = *box->window();
  EXPECT_FALSE(w.FindControl("box_lbl_tail")->visible());
  Control* content = w.FindControl("lbl_content");
  const int c = content->MeasureText(content->text()).width;
  // Recomputes the link row's top from the measured tip width: a 500-pixel tip gives 52 + 2 * 20 =
  // 92.
  const int y1 = 52 + (c / 382 + 1) * 20;
  EXPECT_EQ(content->rect(), Rect::FromXywh(32, 52, 382, y1 - 52));
  Control* privacy = w.FindControl("box_btn_privacy");
  const int p = privacy->MeasureText(privacy->text()).width;
  EXPECT_EQ(privacy->rect(), Rect::FromXywh(32, y1, p + 2, 20));
  // The privacy rect ends at p + 34, so p + 37 is the 3-pixel gap.
  EXPECT_EQ(w.FindControl("box_lbl_and")->rect().left, p + 37);
  const Rect agree = w.FindControl("btn_agree_install")->rect();
  EXPECT_EQ(agree.right, 414);
  EXPECT_EQ(agree.top, y1 + 20 + 24);
  EXPECT_GE(agree.width(), 80);
  const Rect not_agree = w.FindControl("btn_not_agree")->rect();
  EXPECT_EQ(not_agree.left, std::max(0, 416 - agree.width() - not_agree.width()));
  EXPECT_EQ(w.client_size(), (Size{430, std::max(agree.top + 46, 166)}));
  EXPECT_EQ(w.FindControl("lbl_title")->text(), texts_.GetText("privacy_wnd_title"));
}

TEST_F(PrivacyBoxTest, ButtonsAnswerAndLinksOpenWithoutClosing) {
  auto box = Box(CPrivacyBoxWnd::StandardTexts(texts_));
  // The responder runs inside RunModal, so the clicks happen while the dialog is modal and the
  // last one sets the result.
  backend_->SetModalResponder([&](Window& dialog) {
    dialog.Click("box_btn_privacy");
    dialog.Click("box_btn_eula");  // no address: nothing opens
    EXPECT_FALSE(dialog.closed());
    dialog.Click("btn_agree_install");
  });
  EXPECT_EQ(box->RunModal(), kPrivacyAgree);
  EXPECT_THAT(host_.opened, ElementsAre("https://example.test/privacy"));
  EXPECT_THAT(reporter_.events, ElementsAre("click:privacy_policy:privacy_policy", "click:privacy_policy:eula",
                                            "click:privacy_policy:agree"));

  auto again = Box(CPrivacyBoxWnd::StandardTexts(texts_));
  backend_->SetModalResponder([](Window& dialog) { dialog.Click("btn_not_agree"); });
  EXPECT_EQ(again->RunModal(), kPrivacyNotAgree);
  EXPECT_EQ(reporter_.events.back(), "click:privacy_policy:disagree");
}

TEST_F(PrivacyBoxTest, TailAndNoNotAgreeButton) {
  LanguageTable other;
  ASSERT_TRUE(other.loadLangXMLData(
      "<Lang><item name=\"privacy_wnd_eula\">EULA</item><item name=\"privacy_wnd_tip_tail\">zu.</item></Lang>",
      "Quorvane"));
  PrivacyBoxTexts t{"Title", "Tip", "Agree", ""};
  auto box = std::make_unique<CPrivacyBoxWnd>(*toolkit_, other, host_, main_.get(), t, reporter_);
  ASSERT_TRUE(box->Create());
  Window& w = *box->window();
  Control* tail = w.FindControl("box_lbl_tail");
  EXPECT_TRUE(tail->visible());
  // The tip and the tail each take one line: the tip's top of 52, plus 20 for the tip and 20 for
  // the link row, gives 92.
  EXPECT_EQ(tail->rect(), Rect::FromXywh(32, 52 + 20 + 20, 382, 20));
  EXPECT_FALSE(w.FindControl("btn_not_agree")->visible());
  // One more tail line plus the 24-pixel gap puts the buttons at 136.
  EXPECT_EQ(w.FindControl("btn_agree_install")->rect().top, 52 + 20 + 20 + 20 + 24);
}

}  // namespace
}  // namespace oru::ui
