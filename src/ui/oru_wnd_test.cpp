/*
 * Drives the installer's main window on the headless toolkit through its welcome page, settings
 * and agreement areas, consent, pre-install checks, download start, notifications from other
 * threads and exit, and checks the controls it shows and the service calls it records. OruWndTest
 * builds one window per test with Start(), which waits until the window's preparation has finished
 * and then pumps a few more dispatches. Table tests build their own window on the fixture's
 * toolkit per case and shut it down before it leaves scope, or take a WndRig per case because
 * every exit ends that rig's loop. The fixture's destructor quits the loop and shuts the window
 * down while `services_` and `dialogs_` still live.
 */
#include "ui/oru_wnd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "orchestrator/down_task.h"
#include "support/log_capture.h"
#include "support/test_clock.h"
#include "telemetry/report_store.h"
#include "ui/oru_wnd_test_rig.h"
#include "ui/toolkit/headless/headless_backend.h"

namespace oru::ui {
namespace {

using wnd_test::NativePath;
using wnd_test::RecordingServices;
using wnd_test::WndLoop;
using wnd_test::WndTestDialogs;

// The orchestrator and platform side, recorded. The window is what is
// tested; its collaborators have their own tests.
class FakeServices : public RecordingServices {
 public:
  // The licence page is what `licence_page()` must report on the welcome page, and the "/usr/"
  // prefix makes IsSystemPath match by leading characters, so "/usr/share" and "/usr/local/" both
  // count as system folders.
  FakeServices() {
    licence_page = "https://example.test/licence";
    system_prefix = "/usr/";
  }
  // The gate starts open, so preparation returns at once unless a test closes it first, which
  // keeps the window unprepared for as long as the test wants.
  void PrepareDown() override {
    Record("PrepareDown");
    prepare_gate.Wait();
  }
  void BuildInstallPara(const std::string& code) override { Record("BuildInstallPara:" + code); }
  void OpenFollowUpPages() override { Record("OpenFollowUpPages"); }
  bool OpenInBrowser(const std::string& url) override {
    Record("OpenInBrowser:" + url);
    return true;
  }
  // An exact string match: with `unwritable` set to "/ro/", the folder "/ro" is still writable.
  bool IsFolderWritable(const std::string& folder) override { return folder != unwritable; }

  std::string unwritable;
  wnd_test::Gate prepare_gate;
};

// The window under test lives in the inherited `wnd_`; the loop, toolkit, language table and log
// capture come from WndLoop.
class OruWndTest : public ::testing::Test, public WndLoop<OruWnd> {
 protected:
  // Every message box answers primary unless a test changes it, and the install confirmation
  // dialog replaces the folder with /srv/apps when it agrees.
  OruWndTest() {
    languages_.set_current_language("English");
    dialogs_.box_result = kBoxPrimary;
    dialogs_.confirmed_folder = NativePath("/srv/apps");
  }
  // The body runs before the derived members are destroyed, so the window's threads are joined
  // while the fakes they call still exist.
  ~OruWndTest() override { QuitAndShutdown(); }

  // Create must succeed before waiting for `prepared()`; the extra Pump runs whatever the end of
  // preparation posted.
  OruWnd& Start() {
    wnd_ = std::make_unique<OruWnd>(*toolkit_, languages_, services_, dialogs_, clock_);
    std::string error;
    EXPECT_TRUE(wnd_->Create(&error)) << error;
    EXPECT_TRUE(PumpUntil([this] { return wnd_->prepared(); }));
    Pump();
    return *wnd_;
  }
  // The box must be ticked first, or Install only opens the privacy box.
  void AgreeAndInstall() {
    win().Click("cbx_agree");
    win().Click("btn_install");
  }

  // The window keeps references to both, so they must outlive it; the destructor above sees to
  // that.
  FakeServices services_;
  WndTestDialogs dialogs_;
};

TEST_F(OruWndTest, SetUpShowsTheWelcomePage) {
  OruWnd& wnd = Start();
  EXPECT_EQ(wnd.page(), Page::kWelcome);
  EXPECT_EQ(win().client_size().height, 400);
  EXPECT_TRUE(Ctl("lay_before").IsShown());
  EXPECT_TRUE(Ctl("lay_caption").IsShown());
  EXPECT_FALSE(Ctl("lay_download").IsShown());
  EXPECT_EQ(Ctl("btn_install").text(), "Btn_Install");
  EXPECT_EQ(Ctl("edit_install_dir").text(), NativePath("/opt/Quorvane/Studio/"));
  EXPECT_TRUE(Ctl("edit_install_dir").style().read_only);
  EXPECT_EQ(services_.state.SelectLang, "English");
  EXPECT_TRUE(services_.Called("PrepareDown"));
  EXPECT_TRUE(services_.Called("pop:install_init"));
  // The attention timer runs on the Run button only while the welcome page waits for the user.
  EXPECT_TRUE(win().HasTimer(Ctl("btn_run"), kTimerAttention));
  EXPECT_EQ(Ctl("web_banner").url(), "about:blank");
  EXPECT_EQ(wnd.licence_page(), "https://example.test/licence");
  // No tail text: the tail is hidden, not shown as its key.
  EXPECT_FALSE(Ctl("lbl_tail").visible());
  const ConsentLayout& consent = wnd.consent_layout();
  EXPECT_EQ(Ctl("cbx_agree").rect().left, (600 - consent.first_line) / 2);
}

TEST_F(OruWndTest, ConsentLineSplitsWhenTheTextsAreWide) {
  // Long texts under the brand force the consent row onto two lines.
  ASSERT_TRUE(languages_.loadLangXMLData(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Lang>"
      "<item name=\"main_privacy_tip\">I have read, understood and agree to every word of the</item>"
      "<item name=\"privacy_wnd_privacy\">Privacy Policy</item>"
      "<item name=\"privacy_wnd_and\">and</item>"
      "<item name=\"privacy_wnd_eula\">End User Licence Agreement</item>"
      "<item name=\"main_privacy_tip_tail\">of Quorvane</item>"
      "</Lang>",
      "Quorvane"));
  OruWnd& wnd = Start();
  const ConsentLayout& l = wnd.consent_layout();
  // Guards the premise: the split is only expected once the row is at least 480 wide.
  ASSERT_GE(l.total, 480);
  EXPECT_GT(l.second_line, 0);
  EXPECT_EQ(Ctl("cbx_agree").rect().top, 321);
  EXPECT_EQ(Ctl("lbl_agree").rect().top, 320);
  EXPECT_EQ(Ctl("lbl_agree").text(), "I have read, understood and agree to every word of the");
  EXPECT_TRUE(Ctl("lbl_tail").visible());
  EXPECT_EQ(Ctl("lbl_tail").text(), "of Quorvane");
  // The second line is centred on the page.
  if (!l.privacy_on_first_line) {
    EXPECT_EQ(Ctl("btn_privacy").rect().left, (600 - l.second_line) / 2);
    EXPECT_EQ(Ctl("btn_privacy").rect().top, 340);
  }
  // The label is sized to its measured text plus 2.
  EXPECT_EQ(Ctl("lbl_agree").rect().width(), Ctl("lbl_agree").MeasureText(Ctl("lbl_agree").text()).width + 2);
}

TEST_F(OruWndTest, LanguageListFollowsTheProductList) {
  struct Case {
    const char* languages;
    const char* chosen_before;
    const char* expected;
    size_t items;
  };
  // A server list without the current language falls back to its first entry, one that holds it
  // keeps it, and an empty list offers the full table of 21.
  const Case cases[] = {
      {"Deutsch,Français", "English", "Deutsch", 2},
      {"Deutsch,English", "English", "English", 2},
      {"", "English", "English", 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.languages);
    services_.state.SelectLang = c.chosen_before;
    services_.product["Languages"] = c.languages;
    // A fresh table per case, so the language chosen by one case cannot carry into the next.
    LanguageTable table;
    OruWnd wnd(*toolkit_, table, services_, dialogs_, clock_);
    ASSERT_TRUE(wnd.Create());
    Control* combo = wnd.window()->FindControl("cmb_language");
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo->items().size(), c.items);
    EXPECT_EQ(services_.state.SelectLang, c.expected);
    EXPECT_EQ(table.current_language(), c.expected);
    ASSERT_GE(combo->selected_index(), 0);
    EXPECT_EQ(combo->items()[combo->selected_index()].text, c.expected);
    // The opened list has room for every item, set in the skin's own terms.
    EXPECT_EQ(combo->style().drop_box_size, (Size{0, 32 * static_cast<int>(c.items) + 2}));
    EXPECT_EQ(log_.Count("[WARN] SetAttribute"), 0) << log_.All();
    // Preparation is let finish and the window shut down before `wnd` leaves scope, since its
    // threads call the fakes until joined.
    PumpUntil([&wnd] { return wnd.prepared(); });
    Pump();
    wnd.Shutdown();
  }
}

TEST_F(OruWndTest, SettingsAreaAndAgreementLinksToggle) {
  OruWnd& wnd = Start();
  // The settings area adds 40 to the 400-high welcome page.
  win().Click("btn_settings");
  EXPECT_EQ(win().client_size().height, 440);
  EXPECT_TRUE(Ctl("edit_install_dir").IsShown());
  EXPECT_TRUE(Ctl("btn_upIcon").IsShown());
  win().Click("btn_upIcon");
  EXPECT_EQ(win().client_size().height, 400);
  EXPECT_FALSE(Ctl("edit_install_dir").IsShown());

  // Without addresses the agreements show inside the window.
  win().Click("btn_privacy");
  EXPECT_EQ(win().client_size().height, 536);
  EXPECT_EQ(wnd.area_state(), kAreaPrivacy);
  EXPECT_TRUE(Ctl("lay_license").IsShown());
  win().Click("btn_privacy");
  EXPECT_EQ(win().client_size().height, 400);
  EXPECT_EQ(wnd.area_state(), kAreaClosed);
  win().Click("btn_privacy");
  win().Click("btn_eula");
  EXPECT_EQ(win().client_size().height, 536);
  EXPECT_EQ(wnd.area_state(), kAreaLicence);

  // Once the product names a URL, the link opens the browser instead of the area and reports the
  // click.
  services_.product["UserAgreementUrl"] = "https://example.test/eula";
  win().Click("btn_eula");
  EXPECT_TRUE(services_.Called("OpenInBrowser:https://example.test/eula"));
  EXPECT_TRUE(services_.Called("click:install_init/eula"));
}

TEST_F(OruWndTest, ChosenFolderIsCheckedAndShown) {
  services_.admin_rule = "0";
  std::string offer;
  // The responder captures `offer` by reference, so each click on the folder button receives
  // whatever the test set just before.
  backend_->SetFolderResponder([&offer](const std::string&, const std::string&) {
    return std::optional<std::string>(offer);
  });
  Start();
  win().Click("btn_settings");
  // Under rule "0" a system folder is refused with the admin-path box, and storage is not
  // re-evaluated.
  offer = "/usr/share";  // a system folder under rule "0": refused, nothing changes
  win().Click("btn_select_dir");
  EXPECT_EQ(dialogs_.boxes, std::vector<std::string>{"tipmsg_adminpath"});
  EXPECT_EQ(Ctl("edit_install_dir").text(), NativePath("/opt/Quorvane/Studio/"));
  EXPECT_FALSE(services_.Called("ReevaluateStorage"));

  offer = NativePath("/srv/new");
  win().Click("btn_select_dir");
  // The run state keeps the chosen folder with a trailing separator, and the field shows it with
  // the brand and product levels appended.
  EXPECT_EQ(services_.state.InstallPath, NativePath("/srv/new/"));
  EXPECT_EQ(Ctl("edit_install_dir").text(), NativePath("/srv/new/Quorvane/Studio/"));
  EXPECT_TRUE(services_.Called("ReevaluateStorage"));
  EXPECT_TRUE(services_.Called("BuildInstallPara:ENG"));
  EXPECT_TRUE(services_.Called("click:install_init/change_install_location"));
}

TEST_F(OruWndTest, InstallNeedsConsent) {
  OruWnd& wnd = Start();
  // Without the tick Install opens the privacy box; declining it stays on the welcome page and
  // logs once.
  win().Click("btn_install");
  Pump();
  EXPECT_EQ(dialogs_.privacy_boxes, 1);
  EXPECT_EQ(wnd.page(), Page::kWelcome);
  EXPECT_EQ(log_.Count("[INFO] OnClick install. user not agree privacy and eula"), 1);

  // Agreeing in the box ticks the checkbox for the user and goes on to download.
  dialogs_.privacy_agree = true;
  win().Click("btn_install");
  EXPECT_TRUE(PumpUntil([&] { return services_.Called("WriteRunConfig"); }));
  EXPECT_TRUE(Ctl("cbx_agree").selected());
  EXPECT_EQ(wnd.page(), Page::kDownload);
}

TEST_F(OruWndTest, InstallStartsTheDownload) {
  OruWnd& wnd = Start();
  AgreeAndInstall();
  ASSERT_TRUE(PumpUntil([&] { return services_.Called("WriteRunConfig"); }));
  Pump();
  EXPECT_EQ(wnd.page(), Page::kDownload);
  EXPECT_TRUE(Ctl("lay_download").IsShown());
  EXPECT_FALSE(Ctl("lay_before").IsShown());
  // Starting the download swaps the attention timer for the progress timer.
  EXPECT_FALSE(win().HasTimer(Ctl("btn_run"), kTimerAttention));
  EXPECT_TRUE(win().HasTimer(Ctl("progress_download"), kTimerProgress));
  EXPECT_EQ(services_.state.JoinExp, "1");
  EXPECT_TRUE(services_.Called("isjoinexp=1"));
  EXPECT_TRUE(services_.Called("BuildInstallPara:ENG"));
  EXPECT_TRUE(services_.Called("StartDownTasks:2"));
  EXPECT_TRUE(services_.Called("pop:downloading"));
  EXPECT_TRUE(dialogs_.boxes.empty());
}

TEST_F(OruWndTest, InstallChecksStopOrGoOn) {
  struct Case {
    const char* name;
    std::string installed_version;
    bool running;
    std::string admin_rule;
    std::string install_path;
    int box_result;
    std::vector<std::string> boxes;
    bool downloads;
    std::vector<std::string> cover;  // the answer to the "already installed" prompt, as reported
  };
  // The server version is 2.0.0: an equal or newer installed version asks before covering it and
  // reports the answer with that version, an older one goes on silently. A running product asks,
  // and only the primary answer terminates it and goes on. A system path stops only under rule
  // "0".
  const Case cases[] = {
      {"installed equal, yes", "2.0.0", false, "", "", kBoxPrimary, {"tipmsg_installed"}, true,
       {"cover:2.0.0/downloader_cover_yes"}},
      {"installed equal, no", "2.0.0", false, "", "", 0, {"tipmsg_installed"}, false,
       {"cover:2.0.0/downloader_cover_no"}},
      {"installed newer, no", "3.0", false, "", "", 0, {"tipmsg_installed"}, false, {"cover:3.0/downloader_cover_no"}},
      {"installed older", "1.0", false, "", "", 0, {}, true, {}},
      {"running, says closed", "", true, "", "", kBoxSecondary, {"product_is_running_tip"}, false, {}},
      {"running, close it", "", true, "", "", kBoxPrimary, {"product_is_running_tip"}, true, {}},
      {"system path refused", "", false, "0", "/usr/local/", kBoxPrimary, {"tipmsg_adminpath"}, false, {}},
      {"system path allowed", "", false, "1", "/usr/local/", kBoxPrimary, {}, true, {}},
      {"system path, no rule", "", false, "", "/usr/local/", kBoxPrimary, {}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `services_` and `dialogs_` are shared by every case, so their records and answers are reset
    // first.
    services_.calls.clear();
    services_.installed_version = c.installed_version;
    services_.running = c.running;
    services_.admin_rule = c.admin_rule;
    services_.state.InstallPath = c.install_path;
    dialogs_.boxes.clear();
    dialogs_.box_result = c.box_result;
    LanguageTable table;
    OruWnd wnd(*toolkit_, table, services_, dialogs_, clock_);
    ASSERT_TRUE(wnd.Create());
    PumpUntil([&wnd] { return wnd.prepared(); });
    Pump();
    wnd.window()->Click("cbx_agree");
    wnd.window()->Click("btn_install");
    // A case that downloads waits for the run config; one that stops gets a fixed number of
    // dispatches and must not have written it.
    if (c.downloads) {
      EXPECT_TRUE(PumpUntil([&] { return services_.Called("WriteRunConfig"); }));
    } else {
      Pump();
      EXPECT_FALSE(services_.Called("WriteRunConfig"));
      EXPECT_EQ(wnd.page(), Page::kWelcome);
    }
    EXPECT_EQ(dialogs_.boxes, c.boxes);
    // The product's executable is terminated only when it runs and the user chose the primary
    // answer.
    EXPECT_EQ(services_.Called("Terminate:/opt/q/Studio/studio"), c.running && c.box_result == kBoxPrimary);
    // Only the cover answer and its click report are compared, in the order they were recorded.
    EXPECT_EQ(services_.Only({"cover:", "click:downloader_cover"}), c.cover);
    wnd.Shutdown();
  }
}

// A fresh run has no folder in its run state: the default root it shows is
// the folder checked and installed into (an empty path is no folder at all).
TEST_F(OruWndTest, FreshRunInstallsIntoTheFolderItShows) {
  // Only an empty folder counts as unwritable here, so the default root passes the check.
  services_.unwritable = "";
  Start();
  EXPECT_EQ(Ctl("edit_install_dir").text(), NativePath("/opt/Quorvane/Studio/"));
  AgreeAndInstall();
  ASSERT_TRUE(PumpUntil([&] { return services_.Called("WriteRunConfig"); }));
  EXPECT_TRUE(dialogs_.confirmations.empty());
  // The default root "/opt" is stored with its separator appended.
  EXPECT_EQ(services_.state.InstallPath, NativePath("/opt/"));
}

TEST_F(OruWndTest, UnwritableOrFullFolderAsksForConfirmation) {
  // The unwritable folder brings up the confirmation dialog, whose folder /srv/apps replaces it in
  // the run state and the field.
  services_.state.InstallPath = "/ro/";
  services_.unwritable = "/ro/";
  Start();
  AgreeAndInstall();
  ASSERT_TRUE(PumpUntil([&] { return services_.Called("WriteRunConfig"); }));
  EXPECT_EQ(dialogs_.confirmations, std::vector<int>{kConfirmNoWriteAccess});
  EXPECT_EQ(services_.state.InstallPath, NativePath("/srv/apps/"));
  EXPECT_EQ(Ctl("edit_install_dir").text(), NativePath("/srv/apps/Quorvane/Studio/"));
}

TEST_F(OruWndTest, DisplayFolderThatCannotBeCreatedStops) {
  // When the displayed folder's levels cannot be created, the install stops with a box and one
  // warning.
  services_.folder_creatable = false;
  OruWnd& wnd = Start();
  AgreeAndInstall();
  Pump();
  EXPECT_EQ(dialogs_.boxes, std::vector<std::string>{"errmsg_pathnoexist"});
  EXPECT_EQ(wnd.page(), Page::kWelcome);
  EXPECT_EQ(log_.Count("[WARN] install path no exist."), 1);
}

TEST_F(OruWndTest, ResumeGoesStraightToDownloading) {
  // A resumed run needs no consent click: preparation alone leads to the download page, reported
  // as resumedown=1.
  services_.state.resume = true;
  services_.state.InstallPath = NativePath("/opt/");
  OruWnd& wnd = Start();
  ASSERT_TRUE(PumpUntil([&] { return services_.Called("WriteRunConfig"); }));
  EXPECT_EQ(wnd.page(), Page::kDownload);
  EXPECT_TRUE(services_.Called("resumedown=1"));
  EXPECT_TRUE(dialogs_.confirmations.empty());
}

TEST_F(OruWndTest, ResumeWithAnUnwritableFolderConfirmsFirst) {
  services_.state.resume = true;
  services_.state.InstallPath = "/ro/";
  services_.unwritable = "/ro/";
  // Declining the confirmation deletes the run config, which clears `resume`, so the window stays
  // on the welcome page.
  dialogs_.confirm = false;
  OruWnd& wnd = Start();
  ASSERT_TRUE(PumpUntil([&] { return services_.Called("DeleteRunConfig"); }));
  Pump();
  EXPECT_EQ(dialogs_.confirmations, std::vector<int>{kConfirmNoWriteAccess});
  EXPECT_EQ(wnd.page(), Page::kWelcome);
  EXPECT_FALSE(services_.Called("WriteRunConfig"));
  EXPECT_EQ(log_.Count("[WARN] OruWnd Download, stop resume."), 1);

  // The welcome page's Install, with a folder confirmed this time, starts
  // the download as a fresh run.
  dialogs_.confirm = true;
  // The call records are never forgotten here, so the lists below cover both halves of the test:
  // two confirmations, and every StartDownTasks entry recorded.
  AgreeAndInstall();
  ASSERT_TRUE(PumpUntil([&] { return services_.Called("WriteRunConfig"); }));
  EXPECT_EQ(wnd.page(), Page::kDownload);
  EXPECT_EQ(services_.WithPrefix("StartDownTasks:"),
            (std::vector<std::string>{"StartDownTasks:0", "StartDownTasks:1", "StartDownTasks:2"}));
  EXPECT_EQ(dialogs_.confirmations, (std::vector<int>{kConfirmNoWriteAccess, kConfirmNoWriteAccess}));
  EXPECT_EQ(services_.state.InstallPath, NativePath("/srv/apps/"));
}

TEST_F(OruWndTest, NotificationsReachControlsOnTheUiThread) {
  Start();
  DownTask task;
  task.product_id = 7;
  // The engine's progress arrives on its own thread, and the bar must not change until the UI
  // thread takes it.
  std::thread engine([&] { wnd_->OnProgress(1000, 250, 1, 1); });
  engine.join();
  EXPECT_EQ(Ctl("progress_download").value(), 0);  // not touched off the UI thread
  // The bar shows the plain-mode share (70 % of the bytes) at the next
  // progress tick.
  ASSERT_TRUE(win().SetTimer(Ctl("progress_download"), kTimerProgress, std::chrono::milliseconds(1000)));
  EXPECT_TRUE(PumpUntil([&] { return Ctl("progress_download").value() == 17; }));
}

TEST_F(OruWndTest, CompanionOfferWidensTheOpenSettingsArea) {
  // FoldBottom "0" shows the settings area from the start, and the companion offer makes it 472
  // high instead of 440.
  services_.product["FoldBottom"] = "0";
  services_.companion = true;
  services_.state.AgreeExtInstall = "";
  OruWnd& wnd = Start();
  EXPECT_EQ(wnd.client_height(), 472);
  // No texts are loaded, so the checkbox shows its key; an empty stored answer leaves it unticked,
  // and ticking it stores "1".
  EXPECT_EQ(Ctl("cbx_ext_install").text(), "Lbl_Install_Ldk");
  EXPECT_FALSE(Ctl("cbx_ext_install").selected());
  Ctl("cbx_ext_install").SetSelected(true);
  AgreeAndInstall();
  ASSERT_TRUE(PumpUntil([&] { return services_.Called("WriteRunConfig"); }));
  EXPECT_EQ(services_.state.AgreeExtInstall, "1");
}

TEST_F(OruWndTest, ForkRunDownloadsAtOnce) {
  // A fork run starts downloading on its own, with no consent and no welcome pop.
  services_.fork = true;
  OruWnd& wnd = Start();
  ASSERT_TRUE(PumpUntil([&] { return services_.Called("WriteRunConfig"); }));
  EXPECT_EQ(wnd.page(), Page::kDownload);
  EXPECT_TRUE(services_.Called("isjoinexp=1"));
  EXPECT_FALSE(services_.Called("pop:install_init"));
}

TEST_F(OruWndTest, RefusedSystemExitsWithCloseType12) {
  // A refused system ends the run with a box, close type 12 and its pop.
  services_.refuses_system = true;
  Start();
  ASSERT_TRUE(PumpUntil([&] { return wnd_->exiting(); }));
  EXPECT_EQ(dialogs_.boxes, std::vector<std::string>{"not_support_x86"});
  EXPECT_TRUE(services_.Called("closetype=12"));
  EXPECT_TRUE(services_.Called("pop:error_32bit_incompatible"));
}

TEST_F(OruWndTest, ExitWhileTheDownloadWaitsForPreparationStopsIt) {
  services_.fork = true;
  services_.prepare_gate.Close();  // the server configuration never comes
  wnd_ = std::make_unique<OruWnd>(*toolkit_, languages_, services_, dialogs_, clock_);
  ASSERT_TRUE(wnd_->Create());
  // The download page is reached, but the tasks wait for preparation, which the closed gate holds.
  ASSERT_TRUE(PumpUntil([&] { return services_.Called("preinstalled=0"); }));
  EXPECT_EQ(wnd_->page(), Page::kDownload);
  // The window manager's close only hides the download page; an exit (here
  // the engine's cancel of the product) ends the run.
  win().RequestClose(0);
  EXPECT_TRUE(backend_->tray().added);
  EXPECT_FALSE(wnd_->exit_requested());
  wnd_->ExitWith(kCloseEngineCancelled, false);
  loop_.Quit(0);
  ASSERT_TRUE(PumpUntil([&] { return wnd_->exiting(); }));
  // The gate must open before Shutdown joins the window's threads, or preparation would never
  // return; it must still start no task.
  services_.prepare_gate.Open();
  wnd_->Shutdown();
  EXPECT_TRUE(services_.Called("closetype=11"));
  EXPECT_FALSE(services_.Called("StartDownTasks:0"));
  EXPECT_EQ(log_.Count("[WARN] OruWnd Download, stop."), 1);
}

TEST_F(OruWndTest, PortMessagesAndCopyDataArriveOnTheUiThread) {
  // The report store is process-wide, so it is emptied before and after to keep other tests'
  // remarks apart.
  ReportStore::Instance().ResetForTesting();
  Start();
  WindowPortHandlers handlers = wnd_->PortHandlers();
  std::thread port([&] {
    // Both handlers are called off the UI thread; neither the remark nor the download start may
    // take effect until the loop dispatches them.
    handlers.on_copy_data(0, uR"({"id":1,"event":"step","time":"1","data":"x"})");
    handlers.on_message(WM_DOWNLOAD_START, 0, 0);
  });
  port.join();
  EXPECT_TRUE(ReportStore::Instance().Remarks2().empty());  // not yet: the UI thread takes it
  ASSERT_TRUE(PumpUntil([&] { return services_.Called("WriteRunConfig"); }));
  EXPECT_EQ(ReportStore::Instance().Remarks2().size(), 1u);
  EXPECT_EQ(wnd_->page(), Page::kDownload);
  ReportStore::Instance().ResetForTesting();
}

TEST_F(OruWndTest, SuccessStartsTheProductAndExits) {
  // With IsDelInstaller "0" the packages are deleted, the product starts, follow-up pages open,
  // and the window hides with the taskbar at 100.
  services_.product["IsDelInstaller"] = "0";
  Start();
  loop_.PostMessage(win().id(), WM_INSTALL_SUCCESS, 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return wnd_->exiting(); }));
  EXPECT_TRUE(services_.Called("DeleteInstalledPackages"));
  EXPECT_TRUE(services_.Called("StartupProduct"));
  EXPECT_TRUE(services_.Called("OpenFollowUpPages"));
  EXPECT_TRUE(services_.Called("closetype=0"));
  EXPECT_FALSE(win().visible());
  EXPECT_EQ(win().taskbar_percent(), 100);
}

// The end of a successful run: the packages are kept unless the product
// says otherwise; a plain run starts the product (and reports the finish
// page's "start_product"), a fork copy only the companion, if its host has
// gone.
TEST(OruWndSuccessTest, PackagesAndTheProductStartByMode) {
  struct Case {
    const char* name;
    const char* is_del_installer;
    bool fork;
    const char* log;
  };
  const Case cases[] = {
      {"plain, packages deleted", "0", false, "[INFO] Install success: delete"},
      {"plain, packages kept", "1", false, "[INFO] Install success: skip delete"},
      {"fork copy", "1", true, "[INFO] Install success: skip delete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A rig per case, since every exit ends that rig's loop.
    wnd_test::WndRig<OruWnd> rig;
    rig.services().product["IsDelInstaller"] = c.is_del_installer;
    rig.services().fork = c.fork;
    rig.Start();
    // Start-up calls are dropped so the checks below see only those of the exit.
    rig.services().Forget();
    rig.Post(WM_INSTALL_SUCCESS);
    ASSERT_TRUE(rig.Ended());
    EXPECT_EQ(rig.log().Count(c.log), 1) << rig.log().All();
    EXPECT_EQ(rig.services().Called("DeleteInstalledPackages"), std::string(c.is_del_installer) == "0");
    EXPECT_EQ(rig.services().Only({"closetype="}), std::vector<std::string>{"closetype=0"});
    const std::vector<std::string> starts =
        rig.services().Only({"StartupProduct", "StartCompanionIfHostGone", "click:downloader_finish/"});
    if (c.fork) {
      EXPECT_EQ(starts, std::vector<std::string>{"StartCompanionIfHostGone"});
    } else {
      // The finish page's click is reported before the product starts.
      EXPECT_EQ(starts, (std::vector<std::string>{"click:downloader_finish/start_product", "StartupProduct"}));
      EXPECT_EQ(rig.log().Count("[INFO] OnClick run, open product page."), 1);
    }
  }
}

// The download's language and folder, read when it starts: a language other
// than the one the window opened with restarts the analytics with its code
// and says so; a folder other than the default root is logged.
TEST(OruWndDownloadStartTest, NotesAChangedLanguageAndFolder) {
  struct Case {
    const char* name;
    bool change_language;
    std::string folder;  // empty: the default root
    bool folder_changed;
  };
  const Case cases[] = {
      {"as opened", false, "", false},
      {"default root without its separator", false, NativePath("/opt"), false},
      {"another language", true, "", false},
      {"another folder", false, NativePath("/srv/apps/"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wnd_test::WndRig<OruWnd> rig;
    rig.services().state.InstallPath = c.folder;
    rig.Start();
    std::string language = "English";
    if (c.change_language) {
      Control& combo = rig.Ctl("cmb_language");
      // Made visible, since the skin may hide the choice.
      combo.SetVisible(true);  // a skin that offers the choice
      ASSERT_GT(combo.items().size(), 1u);
      // Picks whichever of the first two items is not English, so the language really changes.
      const int index = combo.items()[0].text == language ? 1 : 0;
      language = combo.items()[index].text;
      ASSERT_TRUE(rig.win().UserChoosesItem(combo, index));
    }
    rig.services().Forget();
    rig.win().Click("cbx_agree");
    rig.win().Click("btn_install");
    ASSERT_TRUE(rig.PumpUntil([&] { return rig.services().Called("WriteRunConfig"); }));
    // The code is looked up in the rig's table, the one the window logs and restarts analytics
    // with.
    const std::string code = rig.languages_.GetLangCode(language);
    EXPECT_EQ(rig.log().Count("[INFO] lang_name=[" + language + "], lang_code=[" + code + "]"), 1)
        << rig.log().All();
    if (c.change_language) {
      EXPECT_EQ(rig.services().Only({"RestartAnalytics:", "event:"}),
                (std::vector<std::string>{"RestartAnalytics:" + code, "event:language_changed"}));
      EXPECT_EQ(rig.services().state.SelectLang, language);
    } else {
      EXPECT_TRUE(rig.services().Only({"RestartAnalytics:", "event:"}).empty());
    }
    EXPECT_EQ(rig.log().Count("[INFO] install folder changed 1."), c.folder_changed ? 1 : 0);
  }
}

}  // namespace
}  // namespace oru::ui
