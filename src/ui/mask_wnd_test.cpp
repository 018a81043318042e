/*
 * Tests CMaskWnd on the DialogTest fixture. The main window is moved to (200, 100) so the test can
 * check where the mask is placed. The tip's 15-second timer is driven by Tick, and the messages
 * that the minimise and close buttons send are recorded in click order by RecordingOwner.
 */
#include "ui/mask_wnd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ui/dialog_common.h"
#include "ui/dialog_test_fixture.h"

namespace oru::ui {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;

class RecordingOwner final : public MaskOwner {
 public:
  // Records each message in order and checks that wparam and lparam are 0, as MaskOwner requires.
  void OnMaskMessage(std::uint32_t msg, std::intptr_t wparam, std::intptr_t lparam) override {
    messages.push_back(msg);
    EXPECT_EQ(wparam, 0);
    EXPECT_EQ(lparam, 0);
  }
  std::vector<std::uint32_t> messages;
};

class MaskTest : public DialogTest {
 protected:
  MaskTest() {
    // The owner is moved before Create, so the mask must take (200, 100) from it.
    main_->Move({200, 100});
    EXPECT_TRUE(mask_.Create());
  }
  bool TipShown() const { return mask_.window()->FindControl("lbl_tips")->visible(); }

  std::unique_ptr<Window> main_ = MainWindow();
  RecordingOwner owner_;
  CMaskWnd mask_{*toolkit_, *main_, owner_};
};

TEST_F(MaskTest, LiesOverTheOwnerAndDragsItAlong) {
  Window& w = *mask_.window();
  EXPECT_EQ(w.client_size(), (Size{640, 300}));
  EXPECT_EQ(w.position(), (Point{200, 100}));
  EXPECT_FALSE(TipShown());
  // A user drag of the mask must carry the main window to the same origin.
  w.UserMoves({300, 250});
  EXPECT_EQ(main_->position(), (Point{300, 250}));
}

TEST_F(MaskTest, TipShowsForFifteenSeconds) {
  mask_.PopRedeemTips("Your benefits could not be applied.");
  EXPECT_TRUE(TipShown());
  EXPECT_TRUE(mask_.window()->FindControl("lbl_tips_bkg")->visible());
  EXPECT_EQ(mask_.window()->FindControl("lbl_tips")->text(), "Your benefits could not be applied.");
  // 14999 ms keeps the tip; one more millisecond reaches kTipDuration, which hides it and removes
  // the timer.
  Tick(milliseconds(14999));
  EXPECT_TRUE(TipShown());
  Tick(milliseconds(1));
  EXPECT_FALSE(TipShown());
  EXPECT_FALSE(mask_.window()->HasTimer(*mask_.window()->root(), CMaskWnd::kTipTimer));

  // Its close button hides it early.
  mask_.PopRedeemTips("again");
  ASSERT_TRUE(mask_.window()->Click("btn_close_tip"));
  EXPECT_FALSE(TipShown());
}

TEST_F(MaskTest, CloseVisibilityMovesTheMinimiseButtonAndButtonsReachTheOwner) {
  Window& w = *mask_.window();
  mask_.SetCloseVisible(true);
  EXPECT_EQ(w.FindControl("btn_minimal")->rect().left, 536);
  EXPECT_EQ(w.FindControl("btn_close")->rect().left, 568);
  EXPECT_TRUE(w.FindControl("btn_close")->visible());
  // A click on close while it is shown must send kWmPrivacyClose. After hiding it, minimise at 568
  // must send kWmHideToTray, so the two arrive in that order.
  ASSERT_TRUE(w.Click("btn_close"));
  mask_.SetCloseVisible(false);
  EXPECT_EQ(w.FindControl("btn_minimal")->rect().left, 568);
  EXPECT_FALSE(w.FindControl("btn_close")->visible());
  ASSERT_TRUE(w.Click("btn_minimal"));
  EXPECT_THAT(owner_.messages, ElementsAre(kWmPrivacyClose, kWmHideToTray));
}

}  // namespace
}  // namespace oru::ui
