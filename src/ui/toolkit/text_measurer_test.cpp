#include "ui/toolkit/text_measurer.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/scoped_temp_dir.h"
#include "support/test_font.h"

namespace oru::ui {
namespace {

using oru::testing::TextOfWidth;

class TextMeasurerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new oru::testing::ScopedTempDir();
    const std::string path = dir_->Child("metrics.ttf");
    oru::testing::WriteFileForTesting(path, oru::testing::BuildTestFont(oru::testing::MetricsTestFont()));
    ASSERT_TRUE(TextMeasurer::AddFontFile(path));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static FontSpec Metrics10() { return FontSpec{"OruTestMetrics", 10, false, false, false}; }

  static oru::testing::ScopedTempDir* dir_;
  TextMeasurer measurer_;
};

oru::testing::ScopedTempDir* TextMeasurerTest::dir_ = nullptr;

TEST_F(TextMeasurerTest, OneLineWidthsAreExactPixelsOfTheFont) {
  const FontSpec font = Metrics10();
  for (int pixels : {0, 1, 9, 10, 99, 100, 479, 480, 481, 600}) {
    SCOPED_TRACE(pixels);
    const Size size = measurer_.Measure(font, TextOfWidth(pixels));
    EXPECT_EQ(size.width, pixels);
    EXPECT_EQ(size.height, 10);  // ascent 8 + descent 2
  }
  EXPECT_EQ(measurer_.Measure(font, "m m").width, 25);
  // A family list takes the first family the system has.
  EXPECT_EQ(measurer_.Measure(FontSpec{"No Such Family, OruTestMetrics", 10, false, false, false}, "m m").width, 25);
  // Twice the size, twice the width.
  EXPECT_EQ(measurer_.Measure(FontSpec{"OruTestMetrics", 20, false, false, false}, TextOfWidth(479)).width, 958);
}

TEST_F(TextMeasurerTest, WrappedTextBreaksAtTheWidth) {
  const FontSpec font = Metrics10();
  // Three words of 100 px with 5 px spaces: 310 px on one line.
  const std::string text = "x x x";
  EXPECT_EQ(measurer_.MeasureWrapped(font, text, 0), (Size{310, 10}));
  EXPECT_EQ(measurer_.MeasureWrapped(font, text, 310), (Size{310, 10}));
  EXPECT_EQ(measurer_.MeasureWrapped(font, text, 309), (Size{205, 20}));
  EXPECT_EQ(measurer_.MeasureWrapped(font, text, 100), (Size{100, 30}));
  // A word longer than the width breaks between characters.
  EXPECT_EQ(measurer_.MeasureWrapped(font, "xxx", 150).height, 30);
  // Line breaks in the text count, wrapped or not.
  EXPECT_EQ(measurer_.Measure(font, "m\nm").height, 20);
  EXPECT_EQ(measurer_.MeasureWrapped(font, "x x\nx", 150), (Size{100, 30}));
}

TEST_F(TextMeasurerTest, MetricsComeFromTheFont) {
  const FontMetrics metrics = measurer_.Metrics(Metrics10());
  EXPECT_EQ(metrics.ascent, 8);
  EXPECT_EQ(metrics.descent, 2);
  EXPECT_EQ(metrics.height, 10);
  EXPECT_EQ(metrics.external_leading, 0);
}

// The real fonts of the window shape every script; empty text is one line.
TEST_F(TextMeasurerTest, ShapesEveryScriptWithTheSystemFonts) {
  const FontSpec font{"Noto Sans", 14, false, false, false};
  for (const char* text : {"Install", "Установить", "تثبيت", "インストール", "安装"}) {
    SCOPED_TRACE(text);
    const Size size = measurer_.Measure(font, text);
    EXPECT_GT(size.width, 10);
    EXPECT_GT(size.height, 10);
  }
  const Size empty = measurer_.Measure(font, "");
  EXPECT_EQ(empty.width, 0);
  EXPECT_GT(empty.height, 0);
  // Invalid UTF-8 (user input, a damaged text) is measured, not refused.
  EXPECT_GT(measurer_.Measure(font, "ab\xff\xfe cd").width, measurer_.Measure(font, "ab cd").width);
  const FontSpec bold{"Noto Sans", 14, true, false, false};
  EXPECT_GT(measurer_.Measure(bold, "Install now").width, measurer_.Measure(font, "Install now").width);
}

}  // namespace
}  // namespace oru::ui
