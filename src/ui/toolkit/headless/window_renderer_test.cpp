/*
 * Checks RenderWindow and RenderWindowPng by loading small skins through the ToolkitTest fixture,
 * rendering them and then probing single pixels or counting pixels of one colour inside a box.
 * Skin images are written as PNG files first, so the window's attributes can name them. The first
 * test then changes two controls and decodes the PNG of the next rendering, so it covers both the
 * ARGB buffer and the encoder. The second test draws three scripts and, when
 * ORU_TOOLKIT_RENDER_OUT is set, writes its PNG for viewing by eye.
 */
#include "ui/toolkit/headless/window_renderer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ui/toolkit/toolkit_test_fixture.h"

namespace oru::ui {
namespace {

using WindowRendererTest = ToolkitTest;

// Pixels are stored row by row, so (x, y) sits at index y × width + x; for (11, 31) in a 200-wide
// image that is 6211. The size_t casts keep the product out of int arithmetic.
std::uint32_t PixelAt(const ImageData& image, int x, int y) {
  return image.pixels[static_cast<size_t>(y) * static_cast<size_t>(image.width) + static_cast<size_t>(x)];
}

// A 12 × 12 frame: red 4-pixel corners, green edges, blue middle.
ImageData NineSliceSource() {
  ImageData image{12, 12, std::vector<std::uint32_t>(144, 0)};
  for (int y = 0; y < 12; ++y) {
    for (int x = 0; x < 12; ++x) {
      // A pixel is red when both its column and its row fall in an outer 4-pixel band, green when
      // only one does, and blue otherwise; for example (2, 6) is green and (6, 6) is blue.
      const bool edge_x = x < 4 || x >= 8;
      const bool edge_y = y < 4 || y >= 8;
      image.pixels[static_cast<size_t>(y * 12 + x)] =
          edge_x && edge_y ? 0xffff0000u : (edge_x || edge_y ? 0xff00ff00u : 0xff0000ffu);
    }
  }
  return image;
}

// Counts the pixels exactly equal to `argb` in [left, right) × [top, bottom). Text checks use it
// with a lower bound only, because glyph positions and antialiased edge pixels are left open.
int CountPixels(const ImageData& image, const Rect& area, std::uint32_t argb) {
  int count = 0;
  for (int y = area.top; y < area.bottom; ++y) {
    for (int x = area.left; x < area.right; ++x) count += PixelAt(image, x, y) == argb ? 1 : 0;
  }
  return count;
}

TEST_F(WindowRendererTest, DrawsBackgroundsImagesTextAndState) {
  WriteSkinFile("frame.png", EncodePng(NineSliceSource()));
  WriteSkinFile("check.png", EncodePng(ImageData{2, 2, std::vector<std::uint32_t>(4, 0xff123456u)}));
  auto window = Load("skin.xml", R"(
<Window size="200,120" roundcorner="20,20" bkcolor="#ffffffff">
  <Font id="0" name="Noto Sans" size="16"/>
  <Layout name="lay_main">
    <Control name="band" pos="0,0,200,20" bkcolor="#ff1398f0"/>
    <Label name="lbl_folder_bk" pos="10,30,110,60" bkimage="file='frame.png' corner='4,4,4,4'"/>
    <Label name="lbl_text" pos="120,30,200,60" text="Ш" textcolor="#ff000000"/>
    <CheckBox name="cbx_agree" pos="10,70,20,80" normalimage="frame.png" selectedimage="check.png" selected="true"/>
    <Progress name="progress_download" pos="30,70,130,80" bkcolor="#ffdddddd" forecolor="#ff00aa00" value="25"/>
    <Control name="hidden" pos="150,70,190,110" bkcolor="#ffff00ff" visible="false"/>
    <Edit name="edit_email" pos="10,90,140,110" placeholder="e-mail" placeholdercolor="#ff808080"/>
  </Layout>
</Window>)");
  ASSERT_NE(window, nullptr);
  const ImageData image = RenderWindow(*window);
  ASSERT_EQ(image.width, 200);
  ASSERT_EQ(image.height, 120);

  EXPECT_EQ(PixelAt(image, 0, 0), 0u);                  // outside the round corner
  EXPECT_EQ(PixelAt(image, 100, 10), 0xff1398f0u);      // the band
  EXPECT_EQ(PixelAt(image, 100, 25), 0xffffffffu);      // the window's background
  // Nine slices: corners keep their 4 pixels, the middle stretches.
  EXPECT_EQ(PixelAt(image, 11, 31), 0xffff0000u);
  // The label box spans x 10–109 and y 30–59. With 4-pixel corners, (108, 58) lies in the
  // bottom-right corner and (60, 31) in the stretched top edge. (16, 45) is six pixels in, past
  // the corner band, so it is already in the middle.
  EXPECT_EQ(PixelAt(image, 108, 58), 0xffff0000u);
  EXPECT_EQ(PixelAt(image, 60, 31), 0xff00ff00u);
  EXPECT_EQ(PixelAt(image, 60, 45), 0xff0000ffu);
  EXPECT_EQ(PixelAt(image, 16, 45), 0xff0000ffu);
  // Text in its colour, somewhere in its box.
  EXPECT_GT(CountPixels(image, Rect{120, 30, 200, 60}, 0xff000000u), 10);
  // The 2 × 2 check image is a single colour, so any pixel of the 10 × 10 box shows that colour
  // however it is scaled.
  EXPECT_EQ(PixelAt(image, 15, 75), 0xff123456u);  // the selected state's image
  // The bar spans x 30–129, so a value of 25 fills x 30–54: (40, 75) falls in the fill and (100,
  // 75) in the unfilled background.
  EXPECT_EQ(PixelAt(image, 40, 75), 0xff00aa00u);  // 25 of 100 filled
  EXPECT_EQ(PixelAt(image, 100, 75), 0xffddddddu);
  EXPECT_EQ(PixelAt(image, 170, 90), 0xffffffffu);  // hidden controls are not drawn
  EXPECT_GT(CountPixels(image, Rect{10, 90, 140, 110}, 0xff808080u), 5);  // the placeholder

  // Changes show in the next rendering; PNG round trip keeps the pixels.
  window->FindControl("band")->SetAttribute("bkcolor", "#ff000000");
  window->FindControl("cbx_agree")->SetSelected(false);
  const std::string png = RenderWindowPng(*window);
  std::optional<ImageData> decoded = DecodePng(png);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(PixelAt(*decoded, 100, 10), 0xff000000u);
  // With the check box unselected, frame.png is drawn; the control's top-left pixel (10, 70) takes
  // the source's red top-left corner.
  EXPECT_EQ(PixelAt(*decoded, 10, 70), 0xffff0000u);  // the normal image's corner
}

// Every script of the shipped languages renders with the installed fonts.
TEST_F(WindowRendererTest, RendersJapaneseArabicAndRussianText) {
  // The vertical layout gives each of the three labels 30 of the window's 90 pixels, which the
  // height check below expects. The Font lists three families so each script has one that covers
  // it.
  auto window = Load("skin.xml", R"(
<Window size="300,90" bkcolor="#ffffffff">
  <Font id="0" name="Noto Sans,Noto Sans CJK JP,Noto Sans Arabic" size="18"/>
  <VerticalLayout>
    <Label name="ja" text="インストール" textcolor="#ff000000"/>
    <Label name="ar" text="تثبيت البرنامج" textcolor="#ff000000" align="right"/>
    <Label name="ru" text="Установить" textcolor="#ff000000" align="center"/>
  </VerticalLayout>
</Window>)");
  ASSERT_NE(window, nullptr);
  const ImageData image = RenderWindow(*window);
  for (const char* name : {"ja", "ar", "ru"}) {
    SCOPED_TRACE(name);
    const Rect box = window->FindControl(name)->rect();
    EXPECT_EQ(box.height(), 30);
    EXPECT_GT(CountPixels(image, box, 0xff000000u), 20);
    // A positive measured width shows the text was shaped, not only that some black pixels landed
    // in the box.
    EXPECT_GT(window->FindControl(name)->MeasureText(window->FindControl(name)->text()).width, 40);
  }
  // When the variable names a path, the rendering is written there as PNG; when it is unset,
  // nothing is written.
  if (const char* out = std::getenv("ORU_TOOLKIT_RENDER_OUT")) {
    oru::testing::WriteFileForTesting(out, RenderWindowPng(*window));
  }
}

}  // namespace
}  // namespace oru::ui
