// The failure page of the main window: how it shows, the contact field, the
// re-download and help links and the error report, on the headless backend
// with the real skin. The orchestrator side is the recording stand-in of
// the window tests; the report's upload itself is tested with the reporter.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "orchestrator/oru_mgr.h"
#include "support/log_capture.h"
#include "support/test_clock.h"
#include "ui/oru_mgr_wnd_services.h"
#include "ui/oru_wnd.h"
#include "ui/oru_wnd_test_rig.h"

namespace oru::ui {
namespace {

using std::chrono::seconds;
using Rig = wnd_test::WndRig<OruWnd>;

// Premultiplied ARGB.
constexpr std::uint32_t kOpaqueWhite = 0xffffffffu;
// Black keeps full alpha with zero colour channels, so in the downscaled average it adds to alpha
// but not to the grey.
constexpr std::uint32_t kOpaqueBlack = 0xff000000u;

// 2 × 2 blocks of white, black and two transparent pixels: each block
// becomes one half-covered grey pixel at half the size.
ImageData Checkered(int size) {
  // Only even rows are filled, alternating white and black; odd rows keep p = 0, fully
  // transparent, so every aligned 2 × 2 block holds one white, one black and two clear pixels.
  ImageData image{size, size, std::vector<std::uint32_t>(static_cast<size_t>(size) * static_cast<size_t>(size))};
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      std::uint32_t p = 0;
      if (y % 2 == 0) p = x % 2 == 0 ? kOpaqueWhite : kOpaqueBlack;
      image.pixels[static_cast<size_t>(y) * static_cast<size_t>(size) + static_cast<size_t>(x)] = p;
    }
  }
  return image;
}

// The label's background file is "product_ico" once ShowProductIcon has registered the scaled
// icon, otherwise whatever the skin set ("logo_small.png" here).
std::string IconOf(Rig& rig) { return rig.Ctl("lbl_icon").style().bk_image.file; }

TEST(OruWndFailureTest, ThePageReplacesTheDownloadPage) {
  Rig rig;
  OruWnd& wnd = rig.Start();
  // Twice the target size, so each target pixel averages exactly one 2 × 2 block of the checkered
  // image.
  rig.services().icon = Checkered(2 * kFailureIconSize);
  rig.StartDownload();
  // The mask counts as shown only when it exists, has a window and that window is visible;
  // HideMask in ShowFailurePage must clear the last of these.
  auto mask_shown = [&wnd] { return wnd.mask() != nullptr && wnd.mask()->window() != nullptr && wnd.mask()->window()->visible(); };
  ASSERT_TRUE(mask_shown());
  wnd.ShowFailurePage();
  rig.Pump();

  EXPECT_EQ(wnd.page(), Page::kFailure);
  for (const char* shown : {"lay_failed", "lay_caption", "btn_download_pkg", "edit_contact", "btn_help"}) {
    EXPECT_TRUE(rig.Ctl(shown).IsShown()) << shown;
  }
  for (const char* hidden : {"lay_before", "lay_download", "lay_after"}) {
    EXPECT_FALSE(rig.Ctl(hidden).IsShown()) << hidden;
  }
  EXPECT_FALSE(mask_shown());
  EXPECT_EQ(rig.Ctl("lbl_title").text(), "Quorvane Studio");
  // ShowFailurePage applies kHeightWelcome; 400 is the client height the rig reports for it.
  EXPECT_EQ(wnd.client_height(), 400);
  // No contact has been typed yet, so the send button starts disabled.
  EXPECT_FALSE(rig.Ctl("btn_send_report").enabled());
  EXPECT_FALSE(rig.win().HasTimer(rig.Ctl("progress_download"), kTimerProgress));
  EXPECT_EQ(rig.win().taskbar_state(), TaskbarState::kError);
  EXPECT_EQ(rig.services().Count("pop:error_installation"), 1);

  ASSERT_EQ(IconOf(rig), "product_ico");
  auto icon = rig.toolkit().skin().Image("product_ico");
  ASSERT_NE(icon, nullptr);
  // Rounding is (sum + n/2) / n with n = 4: alpha (510 + 2) / 4 = 128 = 0x80 and each colour (255
  // + 2) / 4 = 64 = 0x40, giving 0x80404040 for every pixel.
  ASSERT_EQ(icon->width, kFailureIconSize);
  ASSERT_EQ(icon->height, kFailureIconSize);
  // Half of each block is covered: alpha and white both halve (premultiplied).
  for (std::uint32_t p : icon->pixels) ASSERT_EQ(p, 0x80404040u);

  // Shown again (a second failure report), nothing is fired twice.
  wnd.ShowFailurePage();
  // The second call returns at once because page_ is already kFailure, so the Pop is not repeated.
  EXPECT_EQ(rig.services().Count("pop:error_installation"), 1);
}

TEST(OruWndFailureTest, AnIconThatCannotBeShownLeavesTheSkinsPicture) {
  struct Case {
    const char* name;
    ImageData icon;
  };
  // Valid 4 × 4 dimensions and pixel count but alpha 0 everywhere, so only the transparency check
  // in IconAtSize rejects it.
  ImageData transparent = Checkered(4);
  for (std::uint32_t& p : transparent.pixels) p = 0;
  // The empty image has no pixels, which fails the count check whatever its dimensions; "pixels
  // missing" has 3 pixels for 16 slots and fails the same check.
  const Case cases[] = {
      {"no icon", ImageData{}},
      {"pixels missing", ImageData{4, 4, std::vector<std::uint32_t>(3, kOpaqueWhite)}},
      {"fully transparent", transparent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig per case keeps each case's skin untouched by the others.
    Rig rig;
    OruWnd& wnd = rig.Start();
    rig.services().icon = c.icon;
    wnd.ShowFailurePage();
    EXPECT_EQ(IconOf(rig), "logo_small.png");
    EXPECT_EQ(rig.toolkit().skin().Image("product_ico"), nullptr);
  }
}

TEST(OruWndFailureTest, SendButtonNeedsAVisibleContact) {
  Rig rig;
  OruWnd& wnd = rig.Start();
  wnd.ShowFailurePage();
  struct Step {
    const char* contact;
    bool enabled;
  };
  // IsBlank counts only space, tab, CR and LF, and an empty string is blank too because all_of
  // over nothing is true; the steps share one rig, so each toggles from the previous state.
  const Step steps[] = {{"   ", false}, {"a", true}, {"  me@example.test  ", true}, {" \t ", false}, {"", false},
                        {"+1 555 0100", true}};
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string("[") + s.contact + "]");
    ASSERT_TRUE(rig.win().UserEdits(rig.Ctl("edit_contact"), s.contact));
    EXPECT_EQ(rig.Ctl("btn_send_report").enabled(), s.enabled);
  }
}

TEST(OruWndFailureTest, ReDownloadAndHelpKeepThePage) {
  Rig rig;
  OruWnd& wnd = rig.Start();
  wnd.ShowFailurePage();
  rig.win().Click("btn_download_pkg");
  rig.win().Click("btn_help");
  rig.Pump();

  EXPECT_EQ(wnd.page(), Page::kFailure);
  EXPECT_TRUE(rig.win().visible());
  EXPECT_FALSE(wnd.exit_requested());
  // Only keeps entries with the given prefixes in call order; help records no close type, only the
  // re-download does.
  EXPECT_EQ(rig.services().Only({"click:", "closetype=", "Open"}),
            (std::vector<std::string>{"click:error_installation/re-download", "closetype=8", "OpenPackagePage",
                                      "click:error_installation/help", "OpenInstallErrorPage"}));
  // The expected text matches the logged string character for character.
  EXPECT_EQ(rig.log().Count("[INFO] on download pgk."), 1);
  EXPECT_EQ(rig.log().Count("[INFO] on help"), 1);

  // The report after a re-download still ends the run as a report.
  rig.win().UserEdits(rig.Ctl("edit_contact"), "me@example.test");
  rig.win().Click("btn_send_report");
  ASSERT_TRUE(rig.Ended());
  // The earlier closetype=8 stays and the report's exit adds closetype=10 after it.
  EXPECT_EQ(rig.services().Only({"closetype="}), (std::vector<std::string>{"closetype=8", "closetype=10"}));
}

// The help page's address: the server's, else the product's; with neither
// nothing is opened.
TEST(OruWndFailureTest, HelpWithoutAnyAddressOpensNothing) {
  // The real singleton is used, so it is reset before and after to keep these cleared addresses
  // out of other tests.
  OruMgr& mgr = OruMgr::Instance();
  mgr.ResetForTesting();
  mgr.product_config().InstallErrorUrl.clear();
  mgr.server_runtime().install_error_url.clear();
  oru::testing::TestClock clock;
  oru::testing::LogCapture log;
  OruMgrWndServices services(mgr, clock);
  // With both addresses empty the call reports false and logs no URL.
  EXPECT_FALSE(services.OpenInstallErrorPage());
  EXPECT_EQ(log.Count("open url="), 0) << log.All();
  mgr.ResetForTesting();
}

TEST(OruWndFailureTest, ReportCarriesTheFormAndTheRunsCodes) {
  struct Case {
    const char* name;
    const char* remark;
    const char* down_code;
    const char* install_code;  // nullptr: never recorded
    const char* product_version;
    const char* content;
    const char* attachment;
    const char* version;
  };
  const Case cases[] = {
      {"empty description, install code 0", "", "4", "0", "5.2.0.0",
       "download error_code=[ 4 ];install  error_code=[ 0 ].\r\n\r\n\r\n\r\n", "", "5.2.0.0"},
      {"failed package", "It stopped at 80%.\r\nTwice.", "0", "1603", "5.2.0.0",
       "download error_code=[ 0 ];install  error_code=[ 1603 ].\r\n\r\nIt stopped at 80%.\r\nTwice.\r\n\r\n",
       "/tmp/ORU-1001.log", "5.2.0.0"},
      {"install code never recorded, task version unknown", "x", "27", nullptr, "",
       "download error_code=[ 27 ];install  error_code=[  ].\r\n\r\nx\r\n\r\n", "", "5.3.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    OruWnd& wnd = rig.Start();
    auto& values = rig.services().report_values;
    values["downcode"] = c.down_code;
    // Erased rather than set, so the lookup yields the empty string the report shows as "[  ]".
    values.erase("installcode");
    if (c.install_code != nullptr) values["installcode"] = c.install_code;
    values["prodcutver"] = c.product_version;
    values["xmlprodcutver"] = "5.3.0.0";
    bool hidden_while_sending = false;
    // Runs inside the send; the window is already hidden because OnSendReport hides it and queues
    // the upload through RunOnUi.
    rig.services().while_sending = [&] { hidden_while_sending = !rig.win().visible(); };
    wnd.ShowFailurePage();
    rig.win().UserEdits(rig.Ctl("edit_contact"), "me@example.test");
    rig.win().UserEdits(rig.Ctl("edit_remark"), c.remark);
    rig.win().Click("btn_send_report");
    ASSERT_TRUE(rig.Ended());

    ASSERT_EQ(rig.services().tickets.size(), 1u);
    const SupportTicket& t = rig.services().tickets[0];
    EXPECT_EQ(t.title, "ORU Install Failed");
    EXPECT_EQ(t.content, c.content);
    EXPECT_EQ(t.contact, "me@example.test");
    // The package log is attached only for an install code that is neither empty nor "0": 1603
    // attaches it, "0" and the missing code do not.
    EXPECT_EQ(t.attachment, c.attachment);
    EXPECT_EQ(t.product_id, "1001");
    EXPECT_EQ(t.product_version, c.version);
    EXPECT_TRUE(hidden_while_sending);
    // The codes are refreshed from the tasks before they are read.
    EXPECT_EQ(rig.services().Only({"click:", "CollectTaskReport", "SendSupportTicket", "closetype="}),
              (std::vector<std::string>{"click:error_installation/send_error_report", "CollectTaskReport",
                                        "SendSupportTicket", "closetype=10"}));
    EXPECT_EQ(rig.log().Count("[INFO] on send report"), 1);
  }
}

// The confirmation only when the report went out within 10 s; the run ends
// in every case.
TEST(OruWndFailureTest, ReportOutcomeDecidesTheConfirmation) {
  struct Case {
    const char* name;
    bool sent;
    seconds takes;
    bool box;
    const char* log;
  };
  // The limit test in SendReport is strict (took > kReportConfirmLimit), so exactly ten seconds
  // still gets the box and eleven only the warning.
  const Case cases[] = {
      {"quick", true, seconds(0), true, nullptr},
      {"ten seconds", true, seconds(10), true, nullptr},
      {"eleven seconds", true, seconds(11), false, "[WARN] report error log, takes more than 10 seconds."},
      {"refused", false, seconds(0), false, "[ERROR] report error log failed!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A manual clock lets the send hook below decide how long the upload took.
    Rig rig(/*manual_clock=*/true);
    OruWnd& wnd = rig.Start();
    rig.services().ticket_sent = c.sent;
    rig.services().while_sending = [&rig, &c] { rig.clock().Advance(c.takes); };
    wnd.ShowFailurePage();
    rig.win().UserEdits(rig.Ctl("edit_contact"), "13800000000");
    rig.win().Click("btn_send_report");
    ASSERT_TRUE(rig.Ended());

    EXPECT_EQ(rig.services().Only({"closetype="}), std::vector<std::string>{"closetype=10"});
    // The error_sent_log pop follows every successful send, even one too slow for the box.
    EXPECT_EQ(rig.services().Called("pop:error_sent_log"), c.sent);
    if (c.box) {
      // The box text comes from MessageText("reported_tip") in the rig's skin.
      EXPECT_EQ(rig.dialogs().boxes, std::vector<std::string>{"Sent. Thank you for your feedback."});
      EXPECT_EQ(rig.dialogs().kinds, std::vector<int>{kBoxSuccess});
      EXPECT_EQ(rig.dialogs().wide, std::vector<bool>{false});
      EXPECT_TRUE(rig.dialogs().specs[0].close_button);
    } else {
      EXPECT_TRUE(rig.dialogs().boxes.empty());
    }
    if (c.log != nullptr) {
      EXPECT_EQ(rig.log().Count(c.log), 1) << rig.log().All();
    }
    // Nothing of the page is left on the screen; the installer comes back
    // through its desktop shortcut.
    EXPECT_FALSE(rig.win().visible());
    EXPECT_TRUE(rig.services().Called("CreateShortcut"));
  }
}

}  // namespace
}  // namespace oru::ui
