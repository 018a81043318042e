/*
 * Tests CMessageBoxWnd end to end on the DialogTest fixture. Box builds each box over a main
 * window and fails the test when the skin cannot be loaded. Modal runs are driven by a responder
 * that the backend calls with the open dialog, so clicks, keys and posted messages happen while
 * RunModal waits. The expected geometry follows the arithmetic in LayOutWide and LayOutNarrow with
 * the fixture's skin and fonts.
 */
#include "ui/message_box_wnd.h"

#include <gtest/gtest.h>

#include "ui/dialog_common.h"
#include "ui/dialog_test_fixture.h"

namespace oru::ui {
namespace {

class MessageBoxTest : public DialogTest {
 protected:
  // The box is returned even when Create failed, after that failure is reported with its error
  // text.
  std::unique_ptr<CMessageBoxWnd> Box(MessageBoxParams params) {
    auto box = std::make_unique<CMessageBoxWnd>(*toolkit_, texts_, main_.get(), std::move(params));
    std::string error;
    EXPECT_TRUE(box->Create(&error)) << error;
    return box;
  }
  std::unique_ptr<Window> main_ = MainWindow();
};

TEST_F(MessageBoxTest, EachButtonAnswersItsResultInBothLayouts) {
  const struct {
    MessageBoxLayout layout;
    const char* button;
    int result;
  } cases[] = {
      {MessageBoxLayout::kNarrow, "btn_ok", 1},   {MessageBoxLayout::kNarrow, "btn_cancel", 2},
      {MessageBoxLayout::kNarrow, "btn_close", 8}, {MessageBoxLayout::kWide, "btn_ok", 1},
      {MessageBoxLayout::kWide, "btn_cancel", 2},  {MessageBoxLayout::kWide, "btn_gray", 7},
  };
  // Every case sets all three button texts and the close flag, so whichever button is named exists
  // in that layout.
  for (const auto& c : cases) {
    MessageBoxParams p;
    p.content = "Something happened.";
    p.primary = "Yes";
    p.secondary = "No";
    p.gray = "Later";
    p.close_button = true;
    p.layout = c.layout;
    auto box = Box(p);
    // The responder runs inside RunModal and clicks the named button; the run must end with that
    // button's code.
    backend_->SetModalResponder([&](Window& dialog) { EXPECT_TRUE(dialog.Click(c.button)) << c.button; });
    EXPECT_EQ(box->RunModal(), c.result) << c.button;
    // After each modal run the owner must be enabled again.
    EXPECT_TRUE(main_->enabled());
  }
}

TEST_F(MessageBoxTest, ClosedFromOutsideAnswersZero) {
  MessageBoxParams p;
  p.primary = "OK";
  auto box = Box(p);
  // A posted kWmClose with wparam 0 closes the dialog without any button, which must give 0.
  backend_->SetModalResponder([&](Window& dialog) { loop_.PostMessage(dialog.id(), kWmClose, 0, 0); });
  EXPECT_EQ(box->RunModal(), 0);
}

TEST_F(MessageBoxTest, WideLayoutPlacesButtonsFromTheRight) {
  MessageBoxParams p;
  p.layout = MessageBoxLayout::kWide;
  p.kind = MessageBoxKind::kSuccess;
  p.primary = "OK";
  p.gray = "No";
  auto box = Box(p);
  Window& w = *box->window();
  const Rect ok = w.FindControl("btn_ok")->rect();
  const Rect gray = w.FindControl("btn_gray")->rect();
  EXPECT_EQ(ok, Rect::FromXywh(372, 102, 80, 26));  // no content: row at 24 + 78
  // With no cancel, gray ends 4 px inside OK at 376, so at its 80 px minimum it starts at 296.
  EXPECT_EQ(gray, Rect::FromXywh(296, 102, 80, 26));
  EXPECT_FALSE(w.FindControl("btn_cancel")->visible());
  EXPECT_FALSE(w.FindControl("btn_close")->visible());
  EXPECT_TRUE(w.FindControl("btn_gray")->style().normal_image.empty());
  // 102 + 44 = 146 is below the minimum height, so the height is 153.
  EXPECT_EQ(w.client_size(), (Size{476, 153}));
  EXPECT_EQ(w.FindControl("lbl_title")->text(), "Reminder");
  EXPECT_EQ(w.FindControl("lab_icon")->style().bk_image.file, "success.png");

  // Primary and secondary: 14 pixels between them.
  p.secondary = "Cancel";
  p.gray.clear();
  auto two = Box(p);
  const Rect ok2 = two->window()->FindControl("btn_ok")->rect();
  const Rect cancel = two->window()->FindControl("btn_cancel")->rect();
  EXPECT_EQ(ok2.left, 372);
  // The secondary button ends exactly 14 px left of the primary one.
  EXPECT_EQ(cancel.right, ok2.left - 14);
}

TEST_F(MessageBoxTest, WideContentHeightFollowsItsLineCount) {
  MessageBoxParams p;
  p.layout = MessageBoxLayout::kWide;
  p.primary = "OK";
  p.content = "Short.";
  auto one = Box(p);
  Control* content = one->window()->FindControl("edit_content");
  const FontMetrics m = one->window()->measurer().Metrics(content->font());
  const int line = m.height + m.external_leading + 5;
  // "Short." fits one 364-px row, so the height is two lines, or 50 if that is more.
  EXPECT_EQ(content->rect().height(), std::max(50, line * 2));
  EXPECT_FALSE(content->enabled());

  std::string long_text;
  for (int i = 0; i < 40; ++i) long_text += "The download could not be completed. ";
  p.content = long_text;
  auto many = Box(p);
  Control* c = many->window()->FindControl("edit_content");
  const int width = c->MeasureText(long_text).width;
  // Forty sentences fill more than three rows. The height adds the spare line, and the client adds
  // 78 for the row offset and 44 below it.
  const int lines = (width + 363) / 364;
  ASSERT_GT(lines, 3);
  EXPECT_EQ(c->rect().height(), line * (lines + 1));
  EXPECT_EQ(c->rect().width(), 364);
  EXPECT_EQ(many->window()->client_size().height, line * (lines + 1) + 78 + 44);
}

TEST_F(MessageBoxTest, NarrowLayoutGrowsFromTheSkinsPlaces) {
  MessageBoxParams p;
  p.kind = MessageBoxKind::kError;
  p.primary = "OK";
  p.secondary = "Cancel";
  auto small = Box(p);
  Window& w = *small->window();
  EXPECT_EQ(w.FindControl("lbl_title")->text(), "Error");  // empty title by kind
  EXPECT_EQ(w.FindControl("lab_icon")->style().bk_image.file, "warn.png");
  EXPECT_FALSE(w.FindControl("btn_close")->visible());
  EXPECT_FALSE(w.FindControl("edit_path")->visible());
  // The skin's places stand when nothing pushes them down.
  EXPECT_EQ(w.FindControl("btn_ok")->rect(), (Rect{24, 176, 224, 208}));
  EXPECT_EQ(w.FindControl("btn_cancel")->rect(), (Rect{24, 216, 224, 248}));
  // The cancel button ends at 248, so the client height is 248 + 32 = 280.
  EXPECT_EQ(w.client_size(), (Size{248, 280}));

  std::string long_text;
  for (int i = 0; i < 12; ++i) long_text += "Please choose another folder. ";
  p.content = long_text;
  p.close_button = true;
  auto big = Box(p);
  Window& b = *big->window();
  Control* content = b.FindControl("edit_content");
  const int h = content->MeasureTextWrapped(long_text, 200).height;
  ASSERT_GT(h, 40);
  // The wrapped text keeps the skin's corner (24, 124), is 200 wide and is taller than the skin's
  // box, so each button is pushed 8 px below whatever is above it.
  EXPECT_EQ(content->rect(), Rect::FromXywh(24, 124, 200, h));
  const Rect ok = b.FindControl("btn_ok")->rect();
  const Rect cancel = b.FindControl("btn_cancel")->rect();
  EXPECT_EQ(ok.top, 124 + h + 8);
  EXPECT_EQ(ok.width(), 200);
  EXPECT_EQ(cancel.top, ok.bottom + 8);
  EXPECT_EQ(b.client_size(), (Size{248, cancel.bottom + 32}));
  EXPECT_TRUE(b.FindControl("btn_close")->visible());
}

TEST_F(MessageBoxTest, ProductPictureFallsBackToWarning) {
  MessageBoxParams p;
  p.kind = MessageBoxKind::kProduct;
  p.primary = "OK";
  EXPECT_EQ(Box(p)->window()->FindControl("lab_icon")->style().bk_image.file, "warn.png");
  // A 2 by 2 image passes the nonzero-size check and is shown under the "product_ico" name.
  p.product_icon = ImageData{2, 2, {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff}};
  EXPECT_EQ(Box(p)->window()->FindControl("lab_icon")->style().bk_image.file, "product_ico");
  p.kind = MessageBoxKind::kHeadline;
  p.close_button = true;
  auto headline = Box(p);
  EXPECT_EQ(headline->window()->FindControl("lab_icon")->style().bk_image.file, "warn.png");  // the skin's own
  EXPECT_FALSE(headline->window()->FindControl("btn_close")->visible());  // never for kind 3
}

TEST_F(MessageBoxTest, EscapeAndEnterDoNotClose) {
  MessageBoxParams p;
  p.primary = "OK";
  auto box = Box(p);
  backend_->SetModalResponder([&](Window& dialog) {
    // Both keys must be handled yet leave the box open; only the later click ends it, with 1.
    EXPECT_TRUE(dialog.PressKey(Key::kEscape));
    EXPECT_TRUE(dialog.PressKey(Key::kEnter));
    EXPECT_FALSE(dialog.closed());
    dialog.Click("btn_ok");
  });
  EXPECT_EQ(box->RunModal(), 1);
}

}  // namespace
}  // namespace oru::ui
