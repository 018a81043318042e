#include "ui/privacy_box_layout.h"

#include <gtest/gtest.h>

namespace oru::ui {
namespace {

TEST(PrivacyBoxLayoutTest, TextsWrapPerStarted382PixelsAndTheDialogGrows) {
  PrivacyBoxWidths w;
  w.content = 381;  // one line
  w.privacy = 100;
  w.and_text = 20;
  w.eula = 90;
  w.agree = 40;  // a short label keeps the 80-pixel minimum
  PrivacyBoxLayout l = LayOutPrivacyBox(w);
  EXPECT_EQ(l.content, Rect::FromXywh(32, 52, 382, 20));
  EXPECT_EQ(l.privacy, Rect::FromXywh(32, 72, 102, 20));
  EXPECT_EQ(l.and_text, Rect::FromXywh(137, 72, 22, 20));
  EXPECT_EQ(l.eula, Rect::FromXywh(162, 72, 92, 20));
  EXPECT_FALSE(l.has_tail);
  EXPECT_EQ(l.agree, Rect::FromXywh(334, 116, 80, 26));
  EXPECT_EQ(l.client, (Size{430, 166}));  // never below its minimum height

  w.content = 382;  // two lines
  w.tail = 800;     // three lines
  w.agree = 100;
  w.not_agree = 70;
  l = LayOutPrivacyBox(w);
  EXPECT_EQ(l.content.height(), 40);
  ASSERT_TRUE(l.has_tail);
  EXPECT_EQ(l.tail, Rect::FromXywh(32, 112, 382, 60));
  EXPECT_EQ(l.agree, Rect::FromXywh(288, 196, 126, 26));
  EXPECT_EQ(l.not_agree, Rect::FromXywh(200, 196, 90, 26));
  EXPECT_EQ(l.client, (Size{430, 242}));
}

TEST(PrivacyBoxLayoutTest, SecondButtonStaysOnTheDialogWithoutTheFirst) {
  PrivacyBoxWidths w;
  w.not_agree = 500;  // wider than the dialog: pinned to its left edge
  EXPECT_EQ(LayOutPrivacyBox(w).not_agree.left, 0);
  w.not_agree = 60;
  w.has_agree = false;
  EXPECT_EQ(LayOutPrivacyBox(w).not_agree, Rect::FromXywh(336, 116, 80, 26));
}

}  // namespace
}  // namespace oru::ui
