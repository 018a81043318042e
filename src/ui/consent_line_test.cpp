#include "ui/consent_line.h"

#include <gtest/gtest.h>

namespace oru::ui {
namespace {

TEST(ConsentLineTest, SplitsAtTheLineWidthLimits) {
  struct Case {
    const char* name;
    ConsentWidths widths;
    int total;
    int first;
    int second;
    bool privacy_first;
    Point checkbox;
    Point privacy;
    Point and_text;
  };
  const Case cases[] = {
      // 200 + 100 + 43 + 100 + 36 = 479: one line.
      {"479 one line", {200, 100, 43, 100, 0, 17}, 479, 479, 0, true, {60, 331}, {286, 330}, {391, 330}},
      // 480: two lines, the privacy link opens the second.
      {"480 two lines", {200, 100, 44, 100, 0, 17}, 480, 221, 254, false, {189, 321}, {173, 340}, {278, 340}},
      // With a tail: 150+100+30+100+36 + 58+5 = 479.
      {"tail 479", {150, 100, 30, 100, 58, 17}, 479, 479, 0, true, {60, 331}, {236, 330}, {341, 330}},
      // Second line 481: the privacy link stays on the first line.
      {"second 481", {100, 300, 71, 100, 0, 17}, 607, 426, 176, true, {87, 321}, {213, 320}, {212, 340}},
      // Second line 480: still moves the privacy link down.
      {"second 480", {100, 300, 70, 100, 0, 17}, 606, 121, 480, false, {239, 321}, {60, 340}, {365, 340}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ConsentLayout l = LayOutConsentLine(c.widths);
    EXPECT_EQ(l.total, c.total);
    EXPECT_EQ(l.first_line, c.first);
    EXPECT_EQ(l.second_line, c.second);
    EXPECT_EQ(l.privacy_on_first_line, c.privacy_first);
    EXPECT_EQ(l.checkbox, c.checkbox);
    EXPECT_EQ(l.agree, (Point{c.checkbox.x + 21, c.checkbox.y - 1}));
    EXPECT_EQ(l.privacy, c.privacy);
    EXPECT_EQ(l.and_text, c.and_text);
    EXPECT_EQ(l.eula, (Point{c.and_text.x + c.widths.and_text + 5, c.and_text.y}));
    EXPECT_EQ(l.has_tail, c.widths.tail >= 1);
  }
}

}  // namespace
}  // namespace oru::ui
