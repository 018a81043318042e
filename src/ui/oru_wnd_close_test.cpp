// Closing, cancelling, the retention offers, the tray and the exit sequence
// of the main window, on the headless backend with the real skin. The
// orchestrator side is a recording fake: the window's decisions are what is
// tested here; the services have their own tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orchestrator/down_task.h"
#include "support/log_capture.h"
#include "support/test_clock.h"
#include "ui/oru_wnd.h"
#include "ui/oru_wnd_test_rig.h"
#include "ui/toolkit/headless/headless_backend.h"

namespace oru::ui {
namespace {

using wnd_test::WndRig;

// The window with the progress display's figures under the test's control,
// and the download-result hook counted.
class TestWnd : public OruWnd {
 public:
  using OruWnd::OruWnd;
  int displayed = 0;
  bool installing = false;
  std::atomic<int> download_results{0};

 protected:
  int DisplayedPercent() const override { return displayed; }
  bool InstallPhase() const override { return installing; }
  void OnDownloadFinished(int32_t, int32_t) override { ++download_results; }
};

using Rig = WndRig<TestWnd>;

// ---------------------------------------------------------------------------

TEST(OruWndCloseTest, CloseDecisionFollowsThePage) {
  enum class Via { kButton, kSystem };
  struct Case {
    const char* name;
    Page page;
    Via via;
    const char* closetype;  // nullptr: the run goes on
    bool hidden;            // the window is hidden afterwards
    bool asks;              // the cancel box was shown
    bool tray;
  };
  const Case cases[] = {
      {"welcome, close button", Page::kWelcome, Via::kButton, "closetype=3", true, true, false},
      {"welcome, system close", Page::kWelcome, Via::kSystem, "closetype=3", false, true, false},
      // The plain download page has no close button to click.
      {"download, close button", Page::kDownload, Via::kButton, nullptr, false, false, false},
      {"download, system close", Page::kDownload, Via::kSystem, nullptr, true, false, true},
      {"failure, close button", Page::kFailure, Via::kButton, "closetype=9", true, false, false},
      {"failure, system close", Page::kFailure, Via::kSystem, "closetype=2", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    TestWnd& wnd = rig.Start();
    if (c.page == Page::kDownload) rig.StartDownload();
    if (c.page == Page::kFailure) wnd.ShowFailurePage();
    if (c.via == Via::kButton) {
      rig.win().Click("btn_close");
    } else {
      rig.win().RequestClose(0);
    }
    rig.Pump();
    EXPECT_EQ(!rig.dialogs().boxes.empty(), c.asks);
    EXPECT_EQ(rig.win().visible(), !c.hidden);
    EXPECT_EQ(wnd.tray_added(), c.tray);
    if (c.closetype == nullptr) {
      EXPECT_FALSE(wnd.exit_requested());
      EXPECT_FALSE(wnd.exiting());
      continue;
    }
    EXPECT_TRUE(rig.Ended());
    EXPECT_EQ(rig.services().Only({"closetype="}), std::vector<std::string>{c.closetype});
  }
}

TEST(OruWndCloseTest, FailurePageCloseButtonReportsItsClick) {
  Rig rig;
  TestWnd& wnd = rig.Start();
  wnd.ShowFailurePage();
  rig.win().Click("btn_close");
  EXPECT_TRUE(rig.Ended());
  EXPECT_TRUE(rig.services().Called("click:error_installation/close_error_tips"));
  EXPECT_EQ(rig.log().Count("[INFO] OnClick close, page failed."), 1);
}

TEST(OruWndCloseTest, CloseWhileTheCancelBoxIsOpenIsNoSecondFlow) {
  Rig rig;
  rig.Start();
  rig.dialogs().while_open = [&rig] {
    rig.win().RequestClose(0);
    rig.win().Click("btn_close");
  };
  rig.win().Click("btn_close");
  EXPECT_TRUE(rig.Ended());
  EXPECT_EQ(rig.dialogs().boxes, std::vector<std::string>{"cancel_download_not_started"});
  EXPECT_EQ(rig.services().Count("click:install_init/close"), 1);
  EXPECT_EQ(rig.services().Only({"closetype="}), std::vector<std::string>{"closetype=3"});
}

TEST(OruWndCloseTest, CancelOnTheWelcomePageWithAndWithoutAnOffer) {
  struct Case {
    const char* name;
    int offer_type;
    const char* title;
    const char* content;
    int box_result;  // the cancel box or the value offer's box
    bool agreed;     // cbx_agree ticked before closing
    bool privacy_agree;
    int benefits_result;
    std::vector<std::string> boxes;
    bool exits;  // closetype 3; otherwise the installation starts
  };
  const Case cases[] = {
      {"no offer, exit", 0, "", "", kBoxGray, false, false, 0, {"cancel_download_not_started"}, true},
      {"no offer, box closed", 0, "", "", kBoxClose, false, false, 0, {"cancel_download_not_started"}, true},
      {"no offer, continue", 0, "", "", kBoxPrimary, true, false, 0, {"cancel_download_not_started"}, false},
      {"value offer without title", 1, "", "Stay!", kBoxGray, false, false, 0, {"cancel_download_not_started"},
       true},
      {"value offer, continue", 1, "Wait", "Stay!", kBoxPrimary, true, false, 0, {"Stay!"}, false},
      {"value offer, continue after consent", 1, "Wait", "Stay!", kBoxPrimary, false, true, 0, {"Stay!"}, false},
      {"value offer, continue, consent refused", 1, "Wait", "Stay!", kBoxPrimary, false, false, 0, {"Stay!"},
       true},
      {"value offer, give up", 1, "Wait", "Stay!", kBoxGray, true, false, 0, {"Stay!"}, true},
      {"benefits offer, go on", 2, "", "Free month", 0, false, false, kBenefitsGoOn, {}, false},
      {"benefits offer, give up", 2, "", "Free month", 0, false, false, kBenefitsGiveUp, {}, true},
      {"benefits offer, closed", 2, "", "Free month", 0, false, false, kBenefitsClose, {}, true},
      {"unknown offer type", 5, "Wait", "Stay!", kBoxGray, false, false, 0, {"cancel_download_not_started"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.services().offer_type = c.offer_type;
    rig.services().offer_title = c.title;
    rig.services().offer_content = c.content;
    rig.dialogs().box_result = c.box_result;
    rig.dialogs().privacy_agree = c.privacy_agree;
    rig.dialogs().benefits_result = c.benefits_result;
    TestWnd& wnd = rig.Start();
    if (c.agreed) rig.Ctl("cbx_agree").SetSelected(true);
    rig.win().Click("btn_close");
    EXPECT_EQ(rig.dialogs().boxes, c.boxes);
    // The cancel box shows the product; the value offer is a headline.
    for (size_t i = 0; i < rig.dialogs().boxes.size(); ++i) {
      EXPECT_EQ(rig.dialogs().kinds[i],
                rig.dialogs().boxes[i] == "cancel_download_not_started" ? kBoxProduct : kBoxHeadline);
    }
    EXPECT_EQ(rig.dialogs().benefits.size(), c.offer_type == 2 ? 1u : 0u);
    EXPECT_TRUE(rig.services().Called("click:install_init/close"));
    if (c.exits) {
      EXPECT_TRUE(rig.Ended());
      EXPECT_EQ(rig.services().Only({"closetype="}), std::vector<std::string>{"closetype=3"});
      EXPECT_TRUE(rig.services().Called("click:stop_downloading/stop_downloading_yes"));
      EXPECT_FALSE(rig.services().Called("WriteRunConfig"));
    } else {
      EXPECT_TRUE(rig.PumpUntil([&] { return rig.services().Called("WriteRunConfig"); }));
      EXPECT_EQ(wnd.page(), Page::kDownload);
      EXPECT_FALSE(wnd.exit_requested());
      EXPECT_TRUE(rig.Ctl("cbx_agree").selected());
    }
    // The apply request goes out only for an accepted benefits offer.
    if (c.offer_type == 2 && !c.exits) {
      EXPECT_TRUE(rig.PumpUntil([&] { return rig.services().Called("apply:user@example.test"); }));
    } else {
      EXPECT_FALSE(rig.services().Called("apply:user@example.test"));
    }
  }
}

TEST(OruWndCloseTest, BenefitResultShowsItsTipOnTheMask) {
  struct Case {
    int code;
    const char* tip;  // nullptr: no tip
  };
  const Case cases[] = {{0, nullptr}, {kRedeemAlreadyClaimed, "Already claimed"}, {500, "Claim failed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Rig rig;
    rig.services().offer_type = 2;
    rig.services().offer_content = "Free month";
    rig.services().apply_code = c.code;
    rig.dialogs().benefits_result = kBenefitsGoOn;
    rig.services().apply_gate.Close();
    TestWnd& wnd = rig.Start();
    rig.win().Click("btn_close");
    ASSERT_TRUE(rig.PumpUntil([&] { return rig.services().Called("WriteRunConfig"); }));
    ASSERT_NE(wnd.mask(), nullptr);
    rig.services().apply_gate.Open();
    ASSERT_TRUE(rig.PumpUntil([&] { return rig.log().Count("[INFO] WM_APPLY_FINISH nErr = ") == 1; }));
    EXPECT_EQ(rig.log().Count("[INFO] WM_APPLY_FINISH nErr = " + std::to_string(c.code)), 1);
    // The tip hides itself after 15 s of the (fast) test clock, so what was
    // shown is read from its text and the mask's log line.
    Control* tips = wnd.mask()->window()->FindControl("lbl_tips");
    ASSERT_NE(tips, nullptr);
    if (c.tip == nullptr) {
      EXPECT_EQ(rig.log().Count("[INFO] PopRedeemTips width"), 0);
      EXPECT_TRUE(rig.services().Only({"redeem_failed:"}).empty());
      continue;
    }
    EXPECT_EQ(rig.log().Count("[INFO] PopRedeemTips width"), 1);
    EXPECT_EQ(tips->text(), c.tip);
    EXPECT_EQ(rig.log().Count(std::string("[INFO] WM_APPLY_FINISH tipsText = ") + c.tip), 1);
    EXPECT_EQ(rig.services().Only({"redeem_failed:"}),
              std::vector<std::string>{"redeem_failed:" + std::to_string(c.code)});
  }
}

TEST(OruWndCloseTest, HideToTrayAndTheTrayMenu) {
  Rig rig;
  TestWnd& wnd = rig.Start();
  rig.win().Click("btn_minimal");
  ASSERT_TRUE(wnd.tray_added());
  EXPECT_FALSE(rig.win().visible());
  const HeadlessTrayState& tray = rig.backend().tray();
  ASSERT_EQ(tray.balloons.size(), 1u);
  EXPECT_EQ(tray.balloons[0].title, "Quorvane Studio");
  EXPECT_EQ(tray.balloons[0].text, "Quorvane Studio is waiting......");
  EXPECT_EQ(tray.balloons[0].timeout, std::chrono::milliseconds(1000));
  EXPECT_EQ(tray.tooltip, "");
  ASSERT_EQ(tray.menu.size(), 1u);
  EXPECT_EQ(tray.menu[0].command, kTrayCommandOpen);
  EXPECT_EQ(tray.menu[0].text, "Open");

  // Another icon's message and the right button leave the window hidden.
  rig.Post(WM_TRAY_NOTIFY, kTrayIconId + 1, kTrayLButtonUp);
  rig.Post(WM_TRAY_NOTIFY, kTrayIconId, kTrayRButtonUp);
  rig.Pump();
  EXPECT_FALSE(rig.win().visible());
  EXPECT_TRUE(wnd.tray_added());

  ASSERT_TRUE(rig.backend().FireTrayEvent(TrayEvent::kMenuCommand, kTrayCommandOpen));
  EXPECT_TRUE(rig.win().visible());
  EXPECT_FALSE(wnd.tray_added());
  EXPECT_EQ(rig.log().Count("[INFO] HandleCustomMessage open."), 1);

  // The left button and the balloon restore as well.
  for (TrayEvent event : {TrayEvent::kActivate, TrayEvent::kBalloonClick}) {
    rig.win().Click("btn_minimal");
    ASSERT_FALSE(rig.win().visible());
    ASSERT_TRUE(rig.backend().FireTrayEvent(event));
    EXPECT_TRUE(rig.win().visible());
    EXPECT_FALSE(wnd.tray_added());
  }
  EXPECT_FALSE(wnd.exit_requested());
}

TEST(OruWndCloseTest, TrayPercentNeverGoesDownAndHidesTheMask) {
  Rig rig;
  TestWnd& wnd = rig.Start();
  rig.StartDownload();
  ASSERT_NE(wnd.mask(), nullptr);
  Window& mask = *wnd.mask()->window();
  EXPECT_TRUE(mask.visible());
  // The plain page's mask has no close button.
  EXPECT_FALSE(mask.FindControl("btn_close")->visible());

  struct Step {
    int displayed;
    bool held;
    const char* balloon;
  };
  const Step steps[] = {
      {40, false, "Quorvane Studio is still installing,40% finished."},
      {30, false, "Quorvane Studio is still installing,40% finished."},
      {95, true, "Quorvane Studio is still installing,90% finished."},
      {92, false, "Quorvane Studio is still installing,95% finished."},
  };
  size_t balloons = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.displayed);
    wnd.displayed = s.displayed;
    rig.services().install_held = s.held;
    // The mask's own minimise button reaches the window as WM_HIDE_TO_TRAY.
    ASSERT_TRUE(mask.Click("btn_minimal"));
    rig.Pump();
    EXPECT_FALSE(rig.win().visible());
    EXPECT_FALSE(mask.visible());
    const HeadlessTrayState& tray = rig.backend().tray();
    ASSERT_EQ(tray.balloons.size(), ++balloons);
    EXPECT_EQ(tray.balloons.back().text, s.balloon);
    ASSERT_TRUE(rig.backend().FireTrayEvent(TrayEvent::kActivate));
    EXPECT_TRUE(rig.win().visible());
    EXPECT_TRUE(mask.visible());
  }
}

TEST(OruWndCloseTest, MaskAndWindowMoveAsOne) {
  Rig rig;
  TestWnd& wnd = rig.Start();
  rig.StartDownload();
  ASSERT_NE(wnd.mask(), nullptr);
  Window& mask = *wnd.mask()->window();
  EXPECT_EQ(mask.position(), rig.win().position());
  rig.win().UserMoves({120, 80});
  EXPECT_EQ(mask.position(), (Point{120, 80}));
  mask.UserMoves({300, 200});
  EXPECT_EQ(rig.win().position(), (Point{300, 200}));
  EXPECT_EQ(mask.position(), (Point{300, 200}));
}

TEST(OruWndCloseTest, ExitSequenceJoinsEveryWorkerBeforeTheReport) {
  Rig rig;
  rig.services().offer_type = 2;
  rig.services().offer_content = "Free month";
  rig.dialogs().benefits_result = kBenefitsGoOn;
  rig.services().prepare_gate.Close();  // the server configuration is slow
  rig.services().apply_gate.Close();    // so is the benefit request
  TestWnd& wnd = rig.Create();
  rig.Pump();
  rig.Ctl("cbx_agree").SetSelected(true);
  // Accepting the offer starts the download (whose thread waits for the
  // preparation) and the apply thread.
  rig.win().Click("btn_close");
  ASSERT_TRUE(rig.PumpUntil([&] { return rig.services().Called("apply:user@example.test"); }));
  ASSERT_TRUE(rig.PumpUntil([&] { return rig.services().Called("preinstalled=0"); }));
  EXPECT_EQ(wnd.page(), Page::kDownload);

  wnd.ExitWith(kCloseEngineCancelled, false);
  ASSERT_TRUE(rig.Ended());
  EXPECT_TRUE(wnd.exiting());
  EXPECT_FALSE(rig.services().Called("CollectTaskReport"));  // not while workers run

  std::thread late_answers([&rig] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rig.services().prepare_gate.Open();
    rig.services().apply_gate.Open();
  });
  wnd.Shutdown();
  late_answers.join();
  const std::vector<std::string> order =
      rig.services().Only({"PrepareDown:end", "apply:end", "CollectTaskReport"});
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[2], "CollectTaskReport");
  EXPECT_FALSE(rig.services().Called("StartDownTasks:2"));
  EXPECT_EQ(rig.log().Count("[WARN] OruWnd Download, stop."), 1);
  EXPECT_EQ(rig.services().Only({"RemoveShortcut", "CreateShortcut", "StopAllTasks", "selectlang=",
                                 "CollectTaskReport", "SendTrackReport", "FlushAnalytics"}),
            (std::vector<std::string>{"RemoveShortcut", "StopAllTasks", "selectlang=ENG", "CollectTaskReport",
                                      "SendTrackReport:0", "FlushAnalytics"}));
}

// A preparation waiting for a slow server is aborted by the exit, so the
// report goes at once instead of when the server answers.
TEST(OruWndCloseTest, ExitAbortsAPreparationWaitingForTheServer) {
  Rig rig;
  rig.services().prepare_gate.Close();
  TestWnd& wnd = rig.Create();
  ASSERT_TRUE(rig.PumpUntil([&] { return rig.services().Called("PrepareDown"); }));
  wnd.ExitWith(kClosePrivacyExit, false);
  ASSERT_TRUE(rig.Ended());

  // Without the abort only this watchdog would let the preparation end.
  std::mutex mu;
  std::condition_variable cv;
  bool shut = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return shut; })) {
      rig.services().Record("watchdog");
      rig.services().prepare_gate.Open();
    }
  });
  wnd.Shutdown();
  {
    std::lock_guard<std::mutex> lock(mu);
    shut = true;
  }
  cv.notify_all();
  watchdog.join();
  EXPECT_EQ(rig.services().Only({"AbortPreparation", "PrepareDown:end", "watchdog", "SendTrackReport"}),
            (std::vector<std::string>{"AbortPreparation", "PrepareDown:end", "SendTrackReport:0"}));
}

TEST(OruWndCloseTest, ExitShortcutAndCloseTypePerEnding) {
  struct Case {
    const char* name;
    bool fork;
    bool refuses_system;
    Page page;
    int closetype;
    const char* shortcut;  // nullptr: neither made nor removed
  };
  const Case cases[] = {
      {"cancel on the welcome page", false, false, Page::kWelcome, kCloseCancelled, "RemoveShortcut"},
      {"engine cancel while downloading", false, false, Page::kDownload, kCloseEngineCancelled, "RemoveShortcut"},
      {"close on the failure page", false, false, Page::kFailure, kCloseButtonOnFailure, "CreateShortcut"},
      {"fork run failed", true, false, Page::kFailure, kCloseRedownload, nullptr},
      {"32-bit refusal", false, true, Page::kWelcome, kCloseNotSupported, "RemoveShortcut"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.services().fork = c.fork;
    rig.services().refuses_system = c.refuses_system;
    rig.dialogs().box_result = kBoxPrimary;  // the refusal box's only button
    TestWnd& wnd = rig.Start();
    if (c.page == Page::kDownload && wnd.page() != Page::kDownload) rig.StartDownload();
    if (c.page == Page::kFailure) wnd.ShowFailurePage();
    // The refusal exits by itself; the others end the way their page does.
    if (!c.refuses_system) wnd.ExitWith(c.closetype, false);
    ASSERT_TRUE(rig.Ended());
    wnd.Shutdown();
    EXPECT_EQ(rig.services().Only({"closetype="}),
              std::vector<std::string>{"closetype=" + std::to_string(c.closetype)});
    EXPECT_EQ(rig.services().Only({"RemoveShortcut", "CreateShortcut"}),
              c.shortcut ? std::vector<std::string>{c.shortcut} : std::vector<std::string>{});
    EXPECT_EQ(rig.services().Count("FlushAnalytics"), 1);
    EXPECT_FALSE(wnd.tray_added());
  }
}

TEST(OruWndCloseTest, OneExitAndTheTasksItDropsAreNoFailure) {
  Rig rig;
  TestWnd& wnd = rig.Start();
  rig.StartDownload();
  rig.services().SetEngineReceiver(&wnd);
  // Hidden in the tray when the run ends: the icon goes with it.
  rig.win().RequestClose(0);
  ASSERT_TRUE(wnd.tray_added());

  wnd.ExitWith(kCloseCancelled, true);
  wnd.ExitWith(kCloseButtonOnFailure, true);  // a second ending records nothing
  wnd.RecordCloseType(kCloseRedownload);
  rig.Post(WM_EXIT_APP);  // and a stray exit message runs nothing twice
  ASSERT_TRUE(rig.Ended());
  wnd.Shutdown();
  EXPECT_EQ(rig.services().Only({"closetype="}), std::vector<std::string>{"closetype=3"});
  EXPECT_EQ(rig.services().Count("StopAllTasks"), 1);
  EXPECT_EQ(rig.services().Count("CollectTaskReport"), 1);
  // The engine's "cancelled" for the dropped task never reaches the result
  // handling, so it cannot turn into a failure page or another ending.
  EXPECT_EQ(wnd.download_results.load(), 0);
  EXPECT_EQ(wnd.page(), Page::kDownload);
  EXPECT_FALSE(wnd.tray_added());
  EXPECT_EQ(rig.log().Count("[INFO] OruWnd CloseORU, page_visible=[0][1][0][0][0]."), 1);
}

}  // namespace
}  // namespace oru::ui
