/*
 * Exercises a skinned window end to end against the headless backend of the test fixture: skin
 * loading and its refusals, layout arithmetic, attribute changes, text measurement, user input,
 * timers, modal runs, closing, window state and the headless services. Each test loads a skin
 * through the fixture, often with a RecordingDelegate whose events list records delegate calls as
 * strings such as "click:btn_ok" or "timer:btn_run:1990", and compares that list in order. Tests
 * that need the message loop run it on this thread with RunUntilQuit, while helper threads post
 * work or advance the injected clock. A helper always waits until the loop sleeps before it
 * advances the clock, so each tick is seen exactly once.
 */
#include "ui/toolkit/window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/test_font.h"
#include "ui/toolkit/toolkit_test_fixture.h"

namespace oru::ui {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;

using WindowTest = ToolkitTest;

// Each case writes the same file name with different content, and the error must start with the
// file name and the element path that failed. rfind(prefix, 0) == 0 is a prefix test, so text
// after the prefix is allowed.
TEST_F(WindowTest, BadSkinsAreRefusedWithTheFileAndElement) {
  struct Case {
    const char* xml;
    const char* error;
  };
  const Case cases[] = {
      {"<Window><Layout>", "dialog.xml: not well-formed XML"},
      {"<Dialog/>", "dialog.xml: Dialog: the root element must be Window"},
      {"<Window><Layout name='lay_main'><Buton name='b'/></Layout></Window>",
       "dialog.xml: Window/Layout[lay_main]/Buton: unknown element"},
      {"<Window><Layout/><Layout/></Window>", "dialog.xml: Window/Layout: a window has one root control"},
      {"<Window><Layout><Label name='a'/><Button name='a'/></Layout></Window>",
       "dialog.xml: Window/Layout/Button[a]: a second control named [a]"},
      {"<Window><Layout><Label name='l' textcolor='red'/></Layout></Window>",
       "dialog.xml: Window/Layout/Label[l]: bad value [red] for textcolor"},
      {"<Window><Layout><Label name='l' pos='1,2,3'/></Layout></Window>",
       "dialog.xml: Window/Layout/Label[l]: bad value [1,2,3] for pos"},
      {"<Window><Layout><Label name='l'><Button/></Label></Layout></Window>",
       "dialog.xml: Window/Layout/Label[l]/Button: only layouts hold controls"},
      {"<Window size='0,400'><Layout/></Window>", "dialog.xml: Window: bad value [0,400] for size"},
      {"<Window><Font name='x'/><Layout/></Window>", "dialog.xml: Window/Font: a Font needs an id"},
      {"<Window><Default control='Knob'/><Layout/></Window>", "dialog.xml: Window/Default: unknown control type"},
      {"<Window><FontFile file='../x.ttf'/><Layout/></Window>", "dialog.xml: Window/FontFile: bad font file path"},
      {"<Window><Font id='0'/></Window>", "dialog.xml: Window: no root control"},
      {"<Window size='600,40000'><Layout/></Window>", "dialog.xml: Window: bad value [600,40000] for size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    WriteSkinFile("dialog.xml", c.xml);
    std::string error;
    EXPECT_EQ(Window::Create(*toolkit_, "dialog.xml", nullptr, {}, &error), nullptr);
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    // Looking up an empty class name finding nothing shows that the failed Create left no window
    // registered with the toolkit.
    EXPECT_EQ(toolkit_->FindWindowByClass(""), nullptr);  // nothing left registered
  }
  std::string error;
  EXPECT_EQ(Window::Create(*toolkit_, "missing.xml", nullptr, {}, &error), nullptr);
  EXPECT_EQ(error, "missing.xml: missing from the skin");

  // Nesting beyond any design is refused before it can exhaust the stack.
  std::string deep = "<Window>";
  // 100 nested layouts exceed the limit of 64, so the loader refuses the file instead of recursing
  // that deep.
  for (int i = 0; i < 100; ++i) deep += "<Layout>";
  for (int i = 0; i < 100; ++i) deep += "</Layout>";
  WriteSkinFile("deep.xml", deep + "</Window>");
  EXPECT_EQ(Window::Create(*toolkit_, "deep.xml", nullptr, {}, &error), nullptr);
  EXPECT_NE(error.find("layouts nested deeper than 64"), std::string::npos) << error;

  // A byte-order mark, as editors on Windows write it, is fine.
  EXPECT_NE(Load("bom.xml", "\xEF\xBB\xBF<Window><Layout name='lay_main'/></Window>"), nullptr);
}

TEST_F(WindowTest, BuildsTheWindowFromItsSkinAndFindsControlsByName) {
  // The text provider maps only Btn_Install to "Install" and returns every other key unchanged.
  // titlekey and textkey therefore resolve through it, and placeholderkey "email_address" stays
  // the bare key.
  toolkit_->SetTextProvider([](std::string_view key) { return key == "Btn_Install" ? "Install" : std::string(key); });
  auto window = Load("skin.xml", R"(<?xml version="1.0" encoding="utf-8"?>
<Window size="600,400" roundcorner="12,12" caption="0,0,600,32" titlekey="Btn_Install" topmost="true">
  <Font id="0" name="Noto Sans" size="13"/>
  <Font id="4" name="Noto Sans" size="16" bold="true" default="true"/>
  <Default control="Button" textcolor="#ffffffff" bkcolor="#ff1398f0" normalimage="btn.png"/>
  <Layout name="lay_main" bkcolor="#ffffffff">
    <Label name="lbl_title" pos="106,22,496,46" font="0" text="Title &amp; more"/>
    <Button name="btn_install" pos="250,300,350,340" textkey="Btn_Install" textcolor="#ff000000"/>
    <Button name="btn_link" normalimage="" sparkle="yes" pos="10,10,90,40" width="40" height="20"/>
    <CheckBox name="cbx_agree" pos="10,331,26,347" selected="true"/>
    <Combo name="cmb_language" pos="0,0,100,30" items="English|Deutsch" itemheight="32"/>
    <Progress name="progress_download" pos="0,0,10,10" max="200" value="50"/>
    <Edit name="edit_email" placeholderkey="email_address" maxchar="50"/>
    <WebBrowser name="web_banner" homepage="about:blank"/>
  </Layout>
</Window>)");
  ASSERT_NE(window, nullptr);
  EXPECT_NE(window->id(), 0);
  EXPECT_EQ(toolkit_->FindWindow(window->id()), window.get());
  EXPECT_EQ(window->client_size(), (Size{600, 400}));
  EXPECT_EQ(window->round_corner(), (Size{12, 12}));
  EXPECT_EQ(window->caption_rect(), (Rect{0, 0, 600, 32}));
  // The title comes from titlekey through the text provider, not from a literal attribute.
  EXPECT_EQ(window->title(), "Install");
  EXPECT_TRUE(window->topmost());
  EXPECT_EQ(window->default_font_id(), 4);
  EXPECT_FALSE(window->visible());  // the caller shows it

  // A name the skin lacks yields no control; nothing else happens.
  EXPECT_EQ(window->FindControl("lbl_tail2"), nullptr);
  EXPECT_EQ(window->FindControl("ExtLayout"), nullptr);
  EXPECT_FALSE(window->Click("lbl_tail2"));

  Control* title = window->FindControl("lbl_title");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->type(), ControlType::kLabel);
  EXPECT_EQ(title->text(), "Title & more");
  EXPECT_EQ(title->rect(), (Rect{106, 22, 496, 46}));
  EXPECT_EQ(title->font().pixel_size, 13);

  Control* install = window->FindControl("btn_install");
  ASSERT_NE(install, nullptr);
  // The text comes from textkey. The Default element supplies bkcolor, while the button's own
  // textcolor overrides the Default's.
  EXPECT_EQ(install->text(), "Install");
  EXPECT_EQ(install->style().bk_color, (Color{0xff1398f0}));      // from the Default
  EXPECT_EQ(install->style().text_color, (Color{0xff000000}));    // its own wins
  EXPECT_EQ(install->style().align, HAlign::kCenter);             // buttons centre
  EXPECT_TRUE(install->style().hand_cursor);
  // No font attribute is given, so the button gets the font marked default="true" (id 4, 16 px
  // bold), not id 0.
  EXPECT_EQ(install->font().pixel_size, 16);  // the default font
  EXPECT_TRUE(install->font().bold);

  // An empty value clears what the Default gave; unknown attributes are
  // skipped; a later attribute wins over an earlier one.
  Control* link = window->FindControl("btn_link");
  EXPECT_TRUE(link->style().normal_image.empty());
  EXPECT_EQ(window->FindControl("btn_install")->style().normal_image.file, "btn.png");
  // pos gives 10,10,90,40, then the later width 40 and height 20 replace the size from the same
  // left-top corner: 10+40=50 and 10+20=30.
  EXPECT_EQ(link->rect(), (Rect{10, 10, 50, 30}));

  EXPECT_TRUE(window->FindControl("cbx_agree")->selected());
  Control* combo = window->FindControl("cmb_language");
  ASSERT_EQ(combo->items().size(), 2u);
  EXPECT_EQ(combo->items()[1].text, "Deutsch");
  Control* progress = window->FindControl("progress_download");
  EXPECT_EQ(progress->max_value(), 200);
  EXPECT_EQ(progress->value(), 50);
  Control* email = window->FindControl("edit_email");
  // The placeholder stays the raw key because the provider returns unknown keys unchanged.
  EXPECT_EQ(email->style().placeholder, "email_address");  // no text: the key
  EXPECT_EQ(email->style().max_chars, 50);
  EXPECT_EQ(window->FindControl("web_banner")->url(), "about:blank");
}

// The root's inset of 10 leaves an inner area from 10,10 to 290,190, 280 wide and 180 high, which
// every expected rectangle below is computed from.
TEST_F(WindowTest, LayoutsStackAndPlaceTheirChildren) {
  auto window = Load("layout.xml", R"(
<Window size="300,200">
  <VerticalLayout name="root" inset="10,10,10,10" childpadding="5">
    <Control name="top" height="20"/>
    <HorizontalLayout name="row" height="40" childpadding="4">
      <Button name="a" width="50"/>
      <Button name="b"/>
      <Button name="c"/>
      <Button name="gone" visible="false" width="30"/>
    </HorizontalLayout>
    <Control name="fill"/>
    <Control name="narrow" height="10" width="100" padding="0,0,0,3"/>
    <Label name="floating" float="true" pos="200,5,250,15"/>
    <Layout name="page" height="30">
      <Label name="corner" pos="5,6,25,16"/>
      <Label name="rest"/>
    </Layout>
  </VerticalLayout>
</Window>)");
  ASSERT_NE(window, nullptr);
  const auto rect = [&](const char* name) { return window->FindControl(name)->rect(); };
  // The root always fills the client area, whatever its inset.
  EXPECT_EQ(rect("root"), (Rect{0, 0, 300, 200}));
  EXPECT_EQ(rect("top"), (Rect{10, 10, 290, 30}));
  EXPECT_EQ(rect("row"), (Rect{10, 35, 290, 75}));
  // 280 wide: a fixed 50, two gaps of 4, the rest shared; hidden takes none.
  EXPECT_EQ(rect("a"), (Rect{10, 35, 60, 75}));
  // The row holds a fixed 50 plus two gaps of 4, which leaves 280-50-8=222 shared by b and c, 111
  // each. So b spans 64..175 and c spans 179..290. The hidden button takes neither width nor a
  // gap.
  EXPECT_EQ(rect("b"), (Rect{64, 35, 175, 75}));
  EXPECT_EQ(rect("c"), (Rect{179, 35, 290, 75}));
  // 180 high inside: 20 + 40 + 10 + 3 + 30 fixed, four gaps of 5 -> 57 left.
  EXPECT_EQ(rect("fill"), (Rect{10, 80, 290, 137}));
  // narrow keeps its width of 100 from the left edge. Its bottom padding of 3 plus the gap of 5
  // push page down to 152+3+5=160.
  EXPECT_EQ(rect("narrow"), (Rect{10, 142, 110, 152}));
  EXPECT_EQ(rect("floating"), (Rect{200, 5, 250, 15}));
  // floating is placed absolutely by its pos and takes no share of the stack, so only five
  // children and four gaps count.
  EXPECT_EQ(rect("page"), (Rect{10, 160, 290, 190}));
  EXPECT_EQ(rect("corner"), (Rect{15, 166, 35, 176}));  // pos is relative to the parent
  EXPECT_EQ(rect("rest"), (Rect{10, 160, 290, 190}));   // no pos: fills the layout

  // Showing the hidden button and a new height re-lay the tree out.
  window->FindControl("gone")->SetVisible(true);
  // Shown, gone takes a fixed 30 and one more gap: 280-50-30-12=188, shared 94 each. So b ends at
  // 158, c spans 162..256 and gone spans 260..290.
  EXPECT_EQ(rect("gone"), (Rect{260, 35, 290, 75}));
  EXPECT_EQ(rect("b"), (Rect{64, 35, 158, 75}));
  window->SetClientHeight(300);
  EXPECT_EQ(window->client_size(), (Size{300, 300}));  // the width is kept
  // The inner height is now 280, so fill grows by the extra 100 rows: 157 high, from 80 to 237.
  EXPECT_EQ(rect("fill"), (Rect{10, 80, 290, 237}));
}

// The image file is written before loading so that bkimage can refer to an existing file.
TEST_F(WindowTest, SetAttributeChangesStyleAndPlace) {
  WriteSkinFile("folder_bk.png", EncodePng(ImageData{2, 2, std::vector<std::uint32_t>(4, 0xffffffff)}));
  auto window = Load("skin.xml", R"(
<Window size="600,400">
  <Font id="0" size="12"/>
  <Font id="4" size="18" bold="true"/>
  <Layout name="lay_before">
    <Layout name="lay_inner" pos="100,50,600,400">
      <Label name="lbl_agree" pos="10,10,110,30" text="agree"/>
    </Layout>
  </Layout>
</Window>)");
  ASSERT_NE(window, nullptr);
  Control* label = window->FindControl("lbl_agree");
  ASSERT_NE(label, nullptr);

  EXPECT_TRUE(label->SetAttribute("textcolor", "#7a7b7f"));
  // A six-digit colour is taken as opaque, so 0xff is placed in the alpha byte.
  EXPECT_EQ(label->style().text_color, (Color{0xff7a7b7f}));
  EXPECT_TRUE(label->SetAttribute("bkimage", "file='folder_bk.png' corner='5,5,5,5'"));
  EXPECT_EQ(label->style().bk_image, (ImageRef{"folder_bk.png", {}, Insets{5, 5, 5, 5}, {}}));
  EXPECT_TRUE(label->SetAttribute("font", "4"));
  EXPECT_EQ(label->font().pixel_size, 18);
  // No Font carries default="true" here, so an unknown id falls back to font id 0, which is 12 px.
  EXPECT_TRUE(label->SetAttribute("font", "9"));  // unknown id: the default font
  EXPECT_EQ(label->font().pixel_size, 12);
  EXPECT_TRUE(label->SetAttribute("align", "left"));
  EXPECT_EQ(label->style().align, HAlign::kLeft);
  EXPECT_TRUE(label->SetAttribute("wordbreak", "true"));
  EXPECT_TRUE(label->style().word_break);
  EXPECT_TRUE(label->SetAttribute("normalimage", ""));  // cleared, as the dialogs do
  EXPECT_TRUE(label->style().normal_image.empty());

  EXPECT_TRUE(label->SetAttribute("pos", "20,30,70,50"));
  // pos is relative to the parent lay_inner at 100,50: 20+100=120 and 30+50=80, with a 50 by 20
  // size kept.
  EXPECT_EQ(label->rect(), (Rect{120, 80, 170, 100}));
  EXPECT_TRUE(label->SetAttribute("width", "80"));
  EXPECT_TRUE(label->SetAttribute("height", "26"));
  // width and height keep the left-top corner: 120+80=200 and 80+26=106.
  EXPECT_EQ(label->rect(), (Rect{120, 80, 200, 106}));
  label->MoveTo({0, 0});
  // MoveTo keeps the size of 80 by 26 and places the control at the parent's origin plus 0,0,
  // which is 100,50.
  EXPECT_EQ(label->rect(), (Rect{100, 50, 180, 76}));

  // Refused: nothing changes.
  for (auto [name, value] : {std::pair{"textcolor", "blue"}, std::pair{"pos", "1,2"}, std::pair{"width", "-3"},
                             std::pair{"align", "middle"}, std::pair{"sparkle", "yes"}}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(label->SetAttribute(name, value));
  }
  // The refused values leave the earlier colour and the rectangle after MoveTo untouched.
  EXPECT_EQ(label->style().text_color, (Color{0xff7a7b7f}));
  EXPECT_EQ(label->rect(), (Rect{100, 50, 180, 76}));
}

// The consent line of the main window is laid out from measured widths:
// W(agree) + W(privacy) + W(and) + W(eula) + 36 below 480 stays on one line.
// With a font of known glyph widths the measure gives those pixels exactly.
TEST_F(WindowTest, ControlsMeasureWithTheirOwnFontToThePixel) {
  // Its own family: fonts added to the process stay known to fontconfig.
  oru::testing::TestFontSpec font = oru::testing::MetricsTestFont();
  // The family name is unique to this test. A font registered in the process stays known
  // afterwards, so a shared name could change what other tests measure.
  font.family = "OruSkinMetrics";
  WriteSkinFile("fonts/metrics.ttf", oru::testing::BuildTestFont(font));
  auto window = Load("skin.xml", R"(
<Window size="600,400">
  <FontFile file="fonts/metrics.ttf"/>
  <Font id="0" name="Noto Sans" size="12"/>
  <Font id="1" name="OruSkinMetrics" size="10"/>
  <Layout>
    <Label name="lbl_agree" font="1"/>
    <Button name="btn_privacy" font="1"/>
    <Label name="lbl_and" font="1"/>
    <Button name="btn_eula" font="1"/>
    <Label name="lbl_desc" font="1"/>
  </Layout>
</Window>)");
  ASSERT_NE(window, nullptr);
  // The total adds 36 to the four measured widths. Each part must measure exactly the width it
  // asked for, at the test font's line height of 10.
  const auto consent_total = [&](int agree, int privacy, int and_w, int eula) {
    const std::pair<const char*, int> parts[] = {
        {"lbl_agree", agree}, {"btn_privacy", privacy}, {"lbl_and", and_w}, {"btn_eula", eula}};
    int total = 36;
    for (const auto& [name, pixels] : parts) {
      Control* control = window->FindControl(name);
      control->SetText(oru::testing::TextOfWidth(pixels));
      const Size size = control->MeasureText(control->text());
      EXPECT_EQ(size.width, pixels) << name;
      EXPECT_EQ(size.height, 10) << name;
      total += size.width;
    }
    return total;
  };
  // 200+120+23+100+36=479, one pixel under the limit of 480. Adding one pixel to lbl_and reaches
  // 480.
  EXPECT_EQ(consent_total(200, 120, 23, 100), 479);  // one line
  EXPECT_EQ(consent_total(200, 120, 24, 100), 480);  // two lines
  EXPECT_EQ(consent_total(225, 120, 0, 100), 481);

  Control* desc = window->FindControl("lbl_desc");
  // "x x x" fits on one line within 314 pixels, with a width of 310. A fourth word wraps to a
  // second line, so the height doubles to 20.
  EXPECT_EQ(desc->MeasureTextWrapped("x x x", 314), (Size{310, 10}));
  EXPECT_EQ(desc->MeasureTextWrapped("x x x x", 314), (Size{310, 20}));
  const FontMetrics metrics = desc->FontMetricsOf();
  EXPECT_EQ(metrics.height + metrics.external_leading, 10);
}

// Clicks, edits and choices made through the user-input methods notify the delegate, while refused
// input and programmatic setters do not. The final events list checks both in order.
TEST_F(WindowTest, UserInputBecomesNotifications) {
  RecordingDelegate delegate;
  auto window = Load("box.xml", R"(
<Window size="400,300">
  <Layout name="lay_main">
    <Button name="btn_ok" pos="10,10,90,40"/>
    <Button name="btn_off" pos="100,10,190,40" enabled="false"/>
    <Layout name="lay_hidden" visible="false"><Button name="btn_hidden" pos="0,0,50,50"/></Layout>
    <Layout name="lay_disabled" pos="0,100,50,150" enabled="false"><Button name="btn_inside" pos="0,0,50,50"/></Layout>
    <CheckBox name="cbx_agree" pos="10,50,26,66"/>
    <Option name="opt_a" group="g" selected="true" pos="200,50,216,66"/>
    <Option name="opt_b" group="g" pos="220,50,236,66"/>
    <Edit name="edit_contact" pos="10,200,200,230" maxchar="5"/>
    <Edit name="edit_path" pos="10,240,200,270" readonly="true"/>
    <Combo name="cmb_language" pos="250,200,390,230" items="English|Deutsch|日本語"/>
    <Label name="lbl_over" pos="0,0,400,300"/>
  </Layout>
</Window>)",
                     &delegate);
  ASSERT_NE(window, nullptr);
  Window& w = *window;
  EXPECT_TRUE(w.Click("btn_ok"));
  EXPECT_FALSE(w.Click("btn_off"));     // disabled
  EXPECT_FALSE(w.Click("btn_hidden"));  // inside a hidden layout
  EXPECT_FALSE(w.Click("btn_inside"));  // inside a disabled layout
  EXPECT_FALSE(w.Click("lbl_over"));    // labels take no clicks
  // lbl_over covers the whole client area, but labels take no clicks, so the point falls through
  // to btn_ok. That produces the second click:btn_ok.
  EXPECT_TRUE(w.ClickAt({50, 20}));     // through the label above, onto the button
  EXPECT_TRUE(w.Click("cbx_agree"));
  EXPECT_TRUE(w.FindControl("cbx_agree")->selected());
  EXPECT_TRUE(w.Click("opt_b"));
  // Selecting opt_b clears opt_a in the same group. Only opt_b reports selectchanged.
  EXPECT_FALSE(w.FindControl("opt_a")->selected());
  EXPECT_TRUE(w.FindControl("opt_b")->selected());
  EXPECT_TRUE(w.UserEdits(*w.FindControl("edit_contact"), "  ab@cd.ef"));
  EXPECT_EQ(w.FindControl("edit_contact")->text(), "  ab@");
  EXPECT_FALSE(w.UserEdits(*w.FindControl("edit_path"), "x"));
  EXPECT_TRUE(w.UserChoosesItem(*w.FindControl("cmb_language"), 2));
  EXPECT_EQ(w.FindControl("cmb_language")->text(), "日本語");
  // The combo has three items, so index 3 is out of range and refused without a notification.
  EXPECT_FALSE(w.UserChoosesItem(*w.FindControl("cmb_language"), 3));
  w.UserFocuses(w.FindControl("edit_contact"));
  // Moving the focus with SetFocus notifies killfocus for edit_contact and setfocus for edit_path.
  // The following UserFocuses on the control that already has the focus adds nothing.
  w.FindControl("edit_path")->SetFocus();
  w.UserFocuses(w.FindControl("edit_path"));  // no change, no notification
  // Programmatic changes are not user input.
  w.FindControl("edit_contact")->SetText("set");
  w.FindControl("cbx_agree")->SetSelected(false);

  EXPECT_THAT(delegate.events,
              ElementsAre("click:btn_ok", "click:btn_ok", "selectchanged:cbx_agree", "click:cbx_agree",
                          "selectchanged:opt_b", "click:opt_b", "textchanged:edit_contact",
                          "itemselect:cmb_language:2", "setfocus:edit_contact", "killfocus:edit_contact",
                          "setfocus:edit_path"));
}

// The same timer id on two controls counts as two timers, because ids are kept per control.
TEST_F(WindowTest, TimersBoundToControlsTickOnTheInjectedClock) {
  RecordingDelegate delegate;
  auto window = Load("skin.xml", R"(
<Window><Layout><Progress name="progress_download"/><Button name="btn_run"/></Layout></Window>)",
                     &delegate);
  ASSERT_NE(window, nullptr);
  Control& progress = *window->FindControl("progress_download");
  Control& run = *window->FindControl("btn_run");
  ASSERT_TRUE(window->SetTimer(progress, 1982, milliseconds(1000)));
  ASSERT_TRUE(window->SetTimer(run, 1990, milliseconds(500)));
  ASSERT_TRUE(window->SetTimer(run, 1982, milliseconds(1500)));  // same id, another control
  // The handler runs on the UI thread inside the tick, and killing btn_run's 1990 timer there
  // makes it fire only once.
  delegate.on_notify = [&](Window& w, const Notification& n) {
    if (n.sender == &run && n.wparam == 1990) {
      EXPECT_TRUE(w.KillTimer(run, 1990));  // one shot
    }
  };
  // Six advances of 500 ms reach 3000 ms. Each advance waits until the loop sleeps, so every due
  // tick is dispatched before the clock moves again.
  std::thread driver([&] {
    for (int i = 0; i < 6; ++i) {
      clock_.WaitForSleepers(1);
      clock_.Advance(milliseconds(500));
    }
    clock_.WaitForSleepers(1);
    loop_.Post([&] {
      EXPECT_TRUE(window->HasTimer(progress, 1982));
      EXPECT_FALSE(window->HasTimer(run, 1990));
      EXPECT_FALSE(window->KillTimer(run, 1990));
      window.reset();  // destroying the window kills its timers
      loop_.Quit(0);
    });
  });
  EXPECT_EQ(loop_.RunUntilQuit(), 0);
  driver.join();
  // The ticks fall at 500 (run 1990, then killed), 1000 (progress), 1500 (run 1982), 2000
  // (progress) and 3000 (progress, then run 1982). No timer is due at 2500.
  EXPECT_THAT(delegate.events, ElementsAre("timer:btn_run:1990", "timer:progress_download:1982",
                                           "timer:btn_run:1982", "timer:progress_download:1982",
                                           "timer:progress_download:1982", "timer:btn_run:1982"));
}

constexpr char kMainXml[] = R"(
<Window size="600,400">
  <Layout name="lay_main"><Button name="btn_install" pos="250,300,350,340"/></Layout>
</Window>)";
constexpr char kBoxXml[] = R"(
<Window size="248,248" roundcorner="16,16">
  <Layout name="lay_main">
    <Button name="btn_ok" pos="24,150,224,180"/>
    <Button name="btn_cancel" pos="24,190,224,220"/>
  </Layout>
</Window>)";

// A message box: its buttons close it with their result.
class BoxDelegate : public RecordingDelegate {
 public:
  // Clicks on the two buttons close the box with 1 for btn_ok and 2 for btn_cancel, which become
  // RunModal's result.
  BoxDelegate() {
    on_notify = [](Window& w, const Notification& n) {
      if (n.type != kNotifyClick) return;
      if (n.sender->name() == "btn_ok") w.Close(1);
      if (n.sender->name() == "btn_cancel") w.Close(2);
    };
  }
};

// The box names its owner and lists lay_main as a caption control.
TEST_F(WindowTest, ModalDialogReturnsTheAnswerAndDisablesItsOwnerMeanwhile) {
  RecordingDelegate main_delegate;
  auto main = Load("skin.xml", kMainXml, &main_delegate);
  ASSERT_NE(main, nullptr);
  main->Move({100, 100});
  BoxDelegate box_delegate;
  WindowParams params{"oru_messagebox", "messagebox", main.get(), {"lay_main"}};
  auto box = Load("messagebox.xml", kBoxXml, &box_delegate, params);
  ASSERT_NE(box, nullptr);
  box->Center();
  // Centred over its owner: (600-248)/2=176 and (400-248)/2=76 are added to the owner's position
  // of 100,100.
  EXPECT_EQ(box->position(), (Point{100 + 176, 100 + 76}));  // over its owner

  int answers = 0;
  // The headless backend calls the responder while RunModal waits, so the checks see the dialog
  // shown and modal and the owner disabled.
  backend_->SetModalResponder([&](Window& dialog) {
    ++answers;
    EXPECT_TRUE(dialog.visible());
    EXPECT_TRUE(dialog.in_modal());
    EXPECT_FALSE(main->enabled());
    EXPECT_FALSE(main->Click("btn_install"));  // the owner takes no input
    EXPECT_TRUE(dialog.Click("btn_cancel"));
  });
  EXPECT_EQ(box->RunModal(), 2);
  EXPECT_EQ(answers, 1);
  EXPECT_TRUE(main->enabled());
  EXPECT_FALSE(box->visible());
  EXPECT_TRUE(main->Click("btn_install"));
  // Center's move reaches the box delegate as OnMoved. The cancel click closes with 2, and
  // closed:2 follows.
  EXPECT_THAT(box_delegate.events, ElementsAre("moved:276,176", "click:btn_cancel", "closed:2"));

  // The same window can be run again.
  backend_->SetModalResponder([](Window& dialog) { dialog.Click("btn_ok"); });
  // After the first run has ended, a second RunModal on the same window shows it again and returns
  // the new answer.
  EXPECT_EQ(box->RunModal(), 1);
}

// The close message arrives through the message loop rather than a click, so the delegate's close
// request decides, and the result is the message's wparam of 0.
TEST_F(WindowTest, ModalDialogClosedFromOutsideReturnsZero) {
  auto main = Load("skin.xml", kMainXml);
  BoxDelegate box_delegate;
  auto box = Load("messagebox.xml", kBoxXml, &box_delegate, WindowParams{"oru_messagebox", "", main.get(), {}});
  ASSERT_NE(box, nullptr);
  const WindowId box_id = box->id();
  int result = -5;
  std::thread closer;
  // RunModal has to run inside a task on the running loop. The helper thread waits until the modal
  // loop sleeps before it posts kWmClose to the box's id.
  ASSERT_TRUE(loop_.Post([&] {
    // A worker closes the box while the modal loop waits (WM_CLOSE, wParam 0).
    closer = std::thread([&] {
      clock_.WaitForSleepers(1);
      EXPECT_TRUE(loop_.PostMessage(box_id, kWmClose, 0, 0));
    });
    result = box->RunModal();
    loop_.Quit(0);
  }));
  EXPECT_EQ(loop_.RunUntilQuit(), 0);
  closer.join();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(main->enabled());
  // The posted close goes through OnCloseRequest first, which the recording delegate allows, and
  // then the window closes with 0.
  EXPECT_THAT(box_delegate.events, ElementsAre("closerequest:0", "closed:0"));
}

// A modal run keeps dispatching timers: three ticks of 1000 ms close the first dialog, and then a
// loop Quit ends the second run.
TEST_F(WindowTest, ModalDialogRunsItsTimersAndEndsWhenTheLoopQuits) {
  // A countdown that confirms by itself after three ticks of one second.
  RecordingDelegate confirm;
  int countdown = 3;
  confirm.on_notify = [&](Window& w, const Notification& n) {
    // The countdown starts at 3, so the third tick reaches 0 and closes the dialog with 1.
    if (n.type == kNotifyTimer && --countdown == 0) {
      w.Close(1);
    }
  };
  auto dialog = Load("installconfirm.xml", kBoxXml, &confirm);
  ASSERT_NE(dialog, nullptr);
  auto other = Load("redeembox.xml", kBoxXml);
  int confirmed = -5;
  int quit_result = -5;
  std::thread driver;
  ASSERT_TRUE(loop_.Post([&] {
    driver = std::thread([&] {
      for (int i = 0; i < 3; ++i) {
        clock_.WaitForSleepers(1);
        clock_.Advance(milliseconds(1000));
      }
      // This wait is only satisfied once the second dialog's modal loop sleeps. Quit(9) then ends
      // that run with -1, and the outer RunUntilQuit returns 9.
      clock_.WaitForSleepers(1);  // now the second dialog waits
      loop_.Quit(9);
    });
    dialog->SetTimer(*dialog->FindControl("btn_ok"), 3001, milliseconds(1000));
    confirmed = dialog->RunModal();
    quit_result = other->RunModal();  // nobody answers; the loop quits
  }));
  EXPECT_EQ(loop_.RunUntilQuit(), 9);
  driver.join();
  EXPECT_EQ(confirmed, 1);
  EXPECT_EQ(quit_result, -1);
}

// Key presses go through FilterKey, hit tests come from caption_controls, and close requests need
// the delegate's consent.
TEST_F(WindowTest, KeysCaptionAndCloseRequests) {
  RecordingDelegate delegate;
  WindowParams params;
  params.caption_controls = {"lay_main", "lay_caption"};
  auto window = Load("skin.xml", R"(
<Window size="600,400" caption="0,0,0,0">
  <Layout name="lay_main">
    <Layout name="lay_caption" pos="0,0,600,40">
      <Label name="lbl_title" pos="10,5,200,35"/>
      <Button name="btn_close" pos="568,4,596,32"/>
    </Layout>
    <Layout name="lay_body" pos="0,40,600,400">
      <Edit name="edit_path" pos="10,10,300,40"/>
    </Layout>
  </Layout>
</Window>)",
                     &delegate, params);
  ASSERT_NE(window, nullptr);
  // caption="0,0,0,0" is an empty rectangle, so only the layouts listed in caption_controls can
  // drag the window.
  EXPECT_TRUE(window->IsCaptionAt({300, 20}));   // lay_caption
  EXPECT_TRUE(window->IsCaptionAt({50, 20}));    // a label lets the press through
  // The close button is interactive, so a press there is a click, not a drag.
  EXPECT_FALSE(window->IsCaptionAt({580, 10}));  // the close button
  // lay_main is listed, but at this point lay_body covers it and is not listed, so the press does
  // not drag.
  EXPECT_FALSE(window->IsCaptionAt({300, 200}));  // lay_body is not a caption
  // 20,60 lies inside the edit, which is placed at 10,10..300,40 within lay_body at y 40, giving
  // 10..300 by 50..80.
  EXPECT_FALSE(window->IsCaptionAt({20, 60}));    // the edit

  // Escape and Enter are swallowed: no window closes on them.
  EXPECT_TRUE(window->PressKey(Key::kEscape));
  EXPECT_TRUE(window->PressKey(Key::kEnter));
  EXPECT_FALSE(window->PressKey(Key::kTab));
  EXPECT_FALSE(window->closed());

  // The system close command asks the delegate first.
  delegate.allow_close = false;
  window->RequestClose(0);
  EXPECT_FALSE(window->closed());
  delegate.allow_close = true;
  window->Show(true);
  window->RequestClose(0);
  EXPECT_TRUE(window->closed());
  EXPECT_FALSE(window->visible());
  EXPECT_THAT(delegate.events, ElementsAre("closerequest:0", "closerequest:0", "closed:0"));
}

// The setters record window state that the view realises, and the id stays registered until the
// window is destroyed.
TEST_F(WindowTest, WindowStateForTheBackend) {
  RecordingDelegate delegate;
  auto window = Load("skin.xml", kMainXml, &delegate, WindowParams{"ORU", "", nullptr, {}});
  ASSERT_NE(window, nullptr);
  window->Center();
  // Without an owner, Center splits the leftover work area evenly on both sides. The move is
  // reported to the delegate as moved:660,340.
  EXPECT_EQ(window->position(), (Point{660, 340}));  // on the work area
  window->SetClientHeight(536);
  EXPECT_EQ(window->client_size(), (Size{600, 536}));
  EXPECT_EQ(window->root()->rect(), (Rect{0, 0, 600, 536}));
  window->SetRoundCorner({12, 12});
  window->SetTopmost(true);
  window->Show(true);
  window->Minimize();
  EXPECT_TRUE(window->minimized());
  window->Activate();
  EXPECT_FALSE(window->minimized());
  EXPECT_TRUE(window->visible());
  window->SetTaskbarProgress(TaskbarState::kNormal, 120);
  EXPECT_EQ(window->taskbar_state(), TaskbarState::kNormal);
  // A percentage above 100 is clamped, so 120 is stored as 100.
  EXPECT_EQ(window->taskbar_percent(), 100);
  window->SetTaskbarProgress(TaskbarState::kError, 40);
  EXPECT_EQ(window->taskbar_state(), TaskbarState::kError);
  window->SetAttention(true);
  EXPECT_TRUE(window->attention());
  window->SetOpacity(2);
  EXPECT_EQ(window->opacity(), 2);
  EXPECT_EQ(toolkit_->FindWindowByClass("ORU"), window.get());

  // Messages posted to the window's id from any thread reach its delegate.
  const WindowId id = window->id();
  // PostMessage may be called from any thread. The message waits in the loop until the loop runs.
  std::thread poster([&] { EXPECT_TRUE(loop_.PostMessage(id, kWmUser + 111, 42, 0)); });
  poster.join();
  // Quit is posted after the message, so the message is delivered before the loop ends.
  ASSERT_TRUE(loop_.Post([&] { loop_.Quit(0); }));
  EXPECT_EQ(loop_.RunUntilQuit(), 0);
  EXPECT_THAT(delegate.events, ElementsAre("moved:660,340", "message:1135:42"));
  window.reset();
  // Destroying the window unregisters its id, so the toolkit no longer finds it.
  EXPECT_EQ(toolkit_->FindWindow(id), nullptr);
}

// A page's events reach the web control's receiver; without pages the
// headless backend records what was asked of them.
class RecordingWebEvents : public WebEvents {
 public:
  // Events are recorded as strings so the test can compare their order and arguments with
  // ElementsAre.
  void OnDocumentComplete(Control& web, const std::string& url, const std::string& user_data) override {
    events.push_back("complete:" + web.name() + ":" + url + ":" + user_data);
  }
  void OnNavigateError(Control& web, const std::string& url, int status, const std::string&) override {
    events.push_back("error:" + web.name() + ":" + url + ":" + std::to_string(status));
  }
  std::vector<std::string> events;
};

// Web controls, the tray icon, the folder picker and the clipboard are all checked through what
// the headless backend answers and records.
TEST_F(WindowTest, HeadlessServicesAreAnsweredAndRecorded) {
  auto window = Load("skin.xml", R"(
<Window><Layout><WebBrowser name="web_banner"/><WebBrowser name="web_license" homepage="about:blank"/></Layout></Window>)");
  ASSERT_NE(window, nullptr);
  Control& banner = *window->FindControl("web_banner");
  RecordingWebEvents web_events;
  banner.SetWebEvents(&web_events);
  // The headless backend loads no page. CompleteNavigation and FailNavigation stand in for the
  // page's events, and both reach the receiver set on the control.
  banner.Navigate("https://127.0.0.1/banner", "banner");
  HeadlessBackend::CompleteNavigation(banner);
  HeadlessBackend::FailNavigation(banner, 404);
  bool ran = true;
  banner.CallScript("QVAppInvoke", {R"({"action":"roll"})"}, [&](bool ok, const std::string&) { ran = ok; });
  // Headless script calls report failure to their callback, so ran becomes false.
  EXPECT_FALSE(ran);
  EXPECT_THAT(web_events.events, ElementsAre("complete:web_banner:https://127.0.0.1/banner:banner",
                                             "error:web_banner:https://127.0.0.1/banner:404"));
  const std::vector<HeadlessWebCall>& calls = backend_->web_calls();
  ASSERT_EQ(calls.size(), 3u);
  // The first recorded call is the homepage navigation made at load. web_banner has no homepage,
  // so its Navigate is the second call and the script call is the third.
  EXPECT_EQ(calls[0].control, "web_license");  // the skin's start page
  EXPECT_EQ(calls[0].text, "about:blank");
  EXPECT_EQ(calls[1].text, "https://127.0.0.1/banner");
  EXPECT_EQ(calls[2].kind, HeadlessWebCall::Kind::kCallScript);
  EXPECT_EQ(calls[2].args, std::vector<std::string>{R"({"action":"roll"})"});

  // Tray icon with tooltip, balloon and its one-item menu.
  std::vector<int> tray_events;
  std::unique_ptr<TrayIcon> tray = toolkit_->backend().CreateTrayIcon(
      *window, [&](TrayEvent event, int command) { tray_events.push_back(static_cast<int>(event) * 1000 + command); });
  // Before Add, the backend delivers no tray event and reports false.
  EXPECT_FALSE(backend_->FireTrayEvent(TrayEvent::kActivate));  // not added yet
  ASSERT_TRUE(tray->Add(ImageData{1, 1, {0xff000000}}, ""));
  tray->SetMenu({{521, "Open"}});
  tray->ShowBalloon("Quorvane Studio", "Downloading 42%", milliseconds(1000));
  tray->SetTooltip("42%");
  EXPECT_TRUE(backend_->FireTrayEvent(TrayEvent::kMenuCommand, 521));
  EXPECT_TRUE(backend_->FireTrayEvent(TrayEvent::kActivate));
  EXPECT_EQ(tray_events, (std::vector<int>{2521, 0}));
  EXPECT_EQ(backend_->tray().tooltip, "42%");
  ASSERT_EQ(backend_->tray().balloons.size(), 1u);
  EXPECT_EQ(backend_->tray().balloons[0].text, "Downloading 42%");
  ASSERT_EQ(backend_->tray().menu.size(), 1u);
  tray->Remove();
  EXPECT_FALSE(backend_->tray().added);
  tray.reset();
  // After the icon is removed and destroyed, the backend's tray record still holds the last
  // tooltip.
  EXPECT_EQ(backend_->tray().tooltip, "42%");  // still readable

  // Folder picker: cancelled unless answered.
  EXPECT_EQ(toolkit_->PickFolder(window.get(), "SelectFolderTip", "/opt"), std::nullopt);
  backend_->SetFolderResponder([](const std::string& title, const std::string& start) {
    return std::optional<std::string>(start + "/" + title);
  });
  // The responder joins the start folder and the title, so "/opt" and "picked" give "/opt/picked".
  EXPECT_EQ(toolkit_->PickFolder(window.get(), "picked", "/opt"), "/opt/picked");

  // The clipboard's text, from any thread.
  backend_->SetClipboardText("<Config/>");
  std::string read;
  // Reading the clipboard from another thread returns the same text that was set.
  std::thread reader([&] { read = toolkit_->backend().ClipboardText(); });
  reader.join();
  EXPECT_EQ(read, "<Config/>");
}

}  // namespace
}  // namespace oru::ui
