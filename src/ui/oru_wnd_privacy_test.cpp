// The deferred-consent mode of the main window on the headless backend with
// the real skin, the real texts and real message boxes (answered by the
// backend's modal responder, as a user would). The orchestrator side is a
// recording fake; the install confirmation dialog is recorded, not shown.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orchestrator/oru_mgr.h"
#include "support/log_capture.h"
#include "support/scoped_temp_dir.h"
#include "support/test_clock.h"
#include "ui/oru_wnd.h"
#include "ui/oru_wnd_test_rig.h"
#include "ui/toolkit/headless/headless_backend.h"
#include "ui/toolkit_dialog_presenter.h"

namespace oru::ui {
namespace {

using std::chrono::milliseconds;
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

using wnd_test::NativePath;
using wnd_test::RecordingServices;
using wnd_test::WndLoop;

class PrivacyServices : public RecordingServices {
 public:
  PrivacyServices() {
    Reset();
    admin_rule = "0";
    system_prefix = "/usr/";
  }
  void PrepareDown() override { Record("PrepareDown"); }
  void BuildInstallPara(const std::string& code) override {
    Record("BuildInstallPara:" + code + (hold ? " (held)" : ""));
  }
  void SetConfirmationShown() override { confirmation_shown = true; }
  bool ConfirmationShown() const override { return confirmation_shown; }
  std::string InstalledProductExe() const override { return exe; }
  int CountRunningProcesses(const std::string&) override { return running_instances; }
  void TerminateRunningProcesses(const std::string& path) override {
    Record("Terminate:" + path);
    running_instances = 0;
  }
  void ClickWithProgress(const std::string& pop, const std::string& button, int progress) override {
    Record("click:" + pop + "/" + button + "@" + std::to_string(progress));
  }
  void AllowReport() override { Record("AllowReport"); }
  int OfferType() const override { return offer_type; }
  std::string OfferTitle() const override { return "Wait"; }
  std::string OfferContent() const override { return "A gift for you"; }
  bool InstallHeld() const override { return hold; }
  void SetInstallHold(bool h) override { hold = h; }
  std::optional<std::uint64_t> AvailableBytes(const std::string&) override { return free_bytes; }
  bool OnSaveFolderDisk(const std::string&) const override { return store_disk; }
  std::uint64_t PackageSize() const override { return package_size; }
  void StopAllTasks() override { Record("StopAllTasks"); }
  bool InstallTasks(int kind) override {
    Record("InstallTasks:" + std::to_string(kind));
    return false;
  }

  // Back to a fresh run (between the cases of a table).
  void Reset() {
    Forget();
    product = {{"PrivacyPost", "1"}, {"ProductBrand", "Quorvane"}, {"ProductName", "Quorvane Studio"}};
    state = RunState();
    hold = false;
    confirmation_shown = false;
    running_instances = 0;
    offer_type = 0;
    exe = "/opt/Quorvane/Studio/studio";
  }

  std::atomic<bool> hold{false};
  std::atomic<bool> confirmation_shown{false};
  std::atomic<int> running_instances{0};
  int offer_type = 0;
  std::string exe;
  std::optional<std::uint64_t> free_bytes = 100 * kGiB;
  bool store_disk = false;
  std::uint64_t package_size = 0;
};

// Real message boxes; the install confirmation is only recorded (its own
// tests show it), so a test can count how often it was offered.
class PrivacyDialogs : public DialogPresenter {
 public:
  PrivacyDialogs(Toolkit& toolkit, const LanguageTable& texts) : real_(toolkit, texts, OruMgr::Instance()) {}
  int ShowMessageBox(Window& owner, const MessageBoxSpec& spec) override { return real_.ShowMessageBox(owner, spec); }
  bool ShowInstallConfirmationDlg(Window&, int reason, std::string*) override {
    confirmations.push_back(reason);
    return true;
  }
  bool ShowPrivacyBox(Window&) override { return true; }
  int ShowBenefitsBox(Window&, const std::string&) override { return kBenefitsGiveUp; }
  Window* AutoClosableBox() const override { return real_.AutoClosableBox(); }

  std::vector<int> confirmations;  // UI thread

 private:
  ToolkitDialogPresenter real_;
};

class TestWnd : public OruWnd {
 public:
  using OruWnd::OnDownloadProgress;
  using OruWnd::OruWnd;
  using OruWnd::UpdateSpaceInfo_PrivacyPostpone;

  int exit_requests = 0;

 protected:
  // The exit sequence would end the test's message loop.
  void OnExitApp() override { ++exit_requests; }
};

class OruWndPrivacyTest : public ::testing::Test, public WndLoop<TestWnd> {
 protected:
  explicit OruWndPrivacyTest(bool manual_clock = false) : WndLoop<TestWnd>(manual_clock) {
    EXPECT_TRUE(languages_.loadLangXMLData(oru::testing::ReadFileForTesting(ORU_LANG_XML), "Quorvane"));
    languages_.set_current_language("English");
    dialogs_ = std::make_unique<PrivacyDialogs>(*toolkit_, languages_);
    backend_->SetModalResponder([this](Window& box) { OnBox(box); });
  }
  ~OruWndPrivacyTest() override {
    backend_->SetModalResponder(nullptr);
    QuitAndShutdown();
  }

  // Set-up and preparation done; the download thread has started the
  // install thread.
  TestWnd& Start() {
    wnd_ = std::make_unique<TestWnd>(*toolkit_, languages_, services_, *dialogs_, clock_);
    std::string error;
    EXPECT_TRUE(wnd_->Create(&error)) << error;
    win().Show(true);  // as start-up does
    EXPECT_TRUE(PumpUntil([this] { return wnd_->prepared() && services_.Called("InstallTasks:0"); }));
    return *wnd_;
  }

  // A message box opened: its content is kept, then the next queued answer
  // (a button to click, or "" to leave it open) is given.
  void OnBox(Window& box) {
    const Control* content = box.FindControl("edit_content");
    box_texts_.push_back(content != nullptr ? content->text() : std::string());
    if (on_box_) on_box_(box);
    if (answers_.empty()) return;
    const std::string button = answers_.front();
    answers_.pop_front();
    if (!button.empty()) box.Click(button);
  }

  // All of the one package downloaded: P = 90, the install phase.
  void FinishDownload() { wnd_->OnDownloadProgress(1000, 1000, 1, 1); }
  bool Logged(const std::string& text) const { return log_.Count(text) > 0; }

  PrivacyServices services_;
  std::unique_ptr<PrivacyDialogs> dialogs_;
  std::deque<std::string> answers_;
  std::vector<std::string> box_texts_;
  std::function<void(Window&)> on_box_;
};

// ---------------------------------------------------------------------------
// Set-up and the install area

TEST_F(OruWndPrivacyTest, StartsDownloadingAtOnceIntoTheDefaultRoot) {
  // A resumed run's saved folder does not survive set-up.
  services_.state.InstallPath = NativePath("/srv/old/");
  services_.state.resume = true;
  Start();
  EXPECT_EQ(wnd_->page(), Page::kDownload);
  EXPECT_FALSE(Ctl("lay_before").visible());
  EXPECT_EQ(wnd_->client_height(), kHeightPrivacyDownload);
  EXPECT_EQ(services_.state.InstallPath, NativePath("/opt"));
  EXPECT_EQ(Ctl("edit_install_path_download").text(), NativePath("/opt/Quorvane/Studio/"));
  for (const char* name : {"edit_install_path_download", "btn_change_path_download", "lbl_space_info", "btn_close",
                           "btn_minimal"}) {
    EXPECT_TRUE(Ctl(name).IsShown()) << name;
  }
  EXPECT_TRUE(Ctl("btn_change_path_download").enabled());
  for (const char* name : {"btn_settingPrivacy", "btn_downIconPrivacy", "btn_upIconPrivacy"}) {
    EXPECT_FALSE(Ctl(name).IsShown()) << name;
  }
  EXPECT_EQ(Ctl("btn_minimal").rect().left, 536);
  // Consent by default; the welcome page's pop never fires.
  EXPECT_TRUE(services_.Called("isjoinexp=1"));
  EXPECT_TRUE(services_.Called("pop:downloading"));
  EXPECT_FALSE(services_.Called("pop:install_init"));
  EXPECT_TRUE(services_.Called("StartDownTasks:2"));
  EXPECT_TRUE(Logged("[INFO] InitWindow_PrivacyMode, default install path=[" + NativePath("/opt") + "]."));
}

TEST_F(OruWndPrivacyTest, SpaceLineShowsNeedAndFreeOnlyWhenShort) {
  struct Case {
    const char* name;
    std::uint64_t package_size;
    bool store_disk;
    std::optional<std::uint64_t> free;
    const char* line;  // nullptr: the line keeps what it had
  };
  const Case cases[] = {
      {"store disk: five packages", kGiB, true, 4 * kGiB + kGiB / 2,
       "Disk Space required: 5.00 GB, available: 4.50 GB"},
      {"other disk: four packages", kGiB, false, 4 * kGiB + kGiB / 2, ""},
      {"other disk, short", kGiB, false, 3 * kGiB, "Disk Space required: 4.00 GB, available: 3.00 GB"},
      {"size unknown", 0, true, 0, ""},
      {"volume not asked", kGiB, true, std::nullopt, nullptr},
  };
  Start();
  Control& line = Ctl("lbl_space_info");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    line.SetText("previous");
    services_.package_size = c.package_size;
    services_.store_disk = c.store_disk;
    services_.free_bytes = c.free;
    wnd_->UpdateSpaceInfo_PrivacyPostpone();
    EXPECT_EQ(line.text(), c.line != nullptr ? c.line : "previous");
    if (c.line != nullptr && *c.line != '\0') {
      EXPECT_EQ(line.style().text_color.argb, 0xFFFF0000u);
    }
  }
  EXPECT_TRUE(Logged("[ERROR] UpdateSpaceInfo_PrivacyPostpone, GetDiskFreeSpaceEx failed, path=[" + NativePath("/opt") + "]."));
}

// ---------------------------------------------------------------------------
// Folder change and the one-time confirmation

TEST_F(OruWndPrivacyTest, FolderChangeHoldsTheInstallAndSuppressesTheConfirmation) {
  struct Case {
    const char* name;
    std::optional<std::string> picked;  // nothing: no change before the install phase
    std::vector<int> confirmations;
    std::string folder;
  };
  const Case cases[] = {
      {"no change: confirmed once", std::nullopt, {kConfirmPlain}, NativePath("/opt")},
      {"changed", NativePath("/srv/apps"), {}, NativePath("/srv/apps/")},
      {"picker cancelled", "", {}, NativePath("/opt")},
      {"system folder refused", "/usr/lib", {}, NativePath("/opt")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DropWindow();
    services_.Reset();
    services_.product["InstallationConfirmation"] = "1";
    bool held_while_picking = false;
    backend_->SetFolderResponder([&](const std::string& title, const std::string&) -> std::optional<std::string> {
      EXPECT_EQ(title, "Please select the save path.");
      held_while_picking = services_.hold;
      if (c.picked->empty()) return std::nullopt;
      return *c.picked;
    });
    answers_ = {"btn_ok"};  // the admin-path tip
    Start();
    if (c.picked) {
      ASSERT_TRUE(win().Click("btn_change_path_download"));
      EXPECT_TRUE(held_while_picking);
      EXPECT_FALSE(services_.hold) << "released after the picker";
    }
    EXPECT_EQ(services_.state.InstallPath, c.folder);
    services_.Forget();
    FinishDownload();
    // Two install rounds: the second began after the install phase did.
    ASSERT_TRUE(PumpUntil([&] { return services_.Count("InstallTasks:0") >= 2; }));
    EXPECT_EQ(dialogs_->confirmations, c.confirmations);
    dialogs_->confirmations.clear();
  }
  // The new folder is on the page and in the package's switches.
  EXPECT_TRUE(Logged("[INFO] OnChangePathDownload_PrivacyMode, new path=[" + NativePath("/srv/apps/") + "]."));
  EXPECT_TRUE(Logged("display=[" + NativePath("/srv/apps/Quorvane/Studio/") + "]."));
  EXPECT_TRUE(Logged("[INFO] OnChangePathDownload_PrivacyMode, user cancelled."));
  EXPECT_TRUE(Logged("[WARN] OnChangePathDownload_PrivacyMode, admin path not allowed, path=[/usr/lib]."));
  backend_->SetFolderResponder(nullptr);
}

TEST_F(OruWndPrivacyTest, FolderChangeRebuildsTheSwitchesBeforeReleasingTheHold) {
  Start();
  backend_->SetFolderResponder(
      [](const std::string&, const std::string&) -> std::optional<std::string> { return NativePath("/srv/apps"); });
  services_.Forget();
  ASSERT_TRUE(win().Click("btn_change_path_download"));
  // Rebuilt while the install is still held: no package runs with the old folder.
  EXPECT_TRUE(services_.Called("BuildInstallPara:" + languages_.GetLangCode("English") + " (held)"));
  EXPECT_FALSE(services_.hold);
  EXPECT_TRUE(services_.Called("click:downloading/installation_folder_changed"));
  EXPECT_TRUE(services_.confirmation_shown);
  backend_->SetFolderResponder(nullptr);
}

// While the install is held (the folder picker or the confirmation is
// open), no package runs and the bar stops at 80; released, both go on.
TEST_F(OruWndPrivacyTest, HeldInstallWaitsAndCapsTheBar) {
  Start();
  services_.hold = true;
  FinishDownload();
  services_.Forget();
  ASSERT_TRUE(PumpUntil([&] { return win().taskbar_percent() == 80; }));
  for (int i = 0; i < 5; ++i) Pump();
  EXPECT_EQ(win().taskbar_percent(), 80);
  EXPECT_EQ(services_.Count("InstallTasks:0"), 0);
  services_.hold = false;
  EXPECT_TRUE(PumpUntil([&] { return services_.Called("InstallTasks:0") && win().taskbar_percent() >= 90; }));
}

// ---------------------------------------------------------------------------
// Closing

// Every box of the close flow has no close button, so the mask and its
// close button go while it is open. Going on after an offer changes
// nothing: the download runs already (no second start, no checks again).
TEST_F(OruWndPrivacyTest, CloseBoxAnswers) {
  enum class After { kLeaves, kTray, kPage };
  struct Case {
    const char* name;
    int offer_type;
    std::deque<std::string> answers;
    After after;
    std::string click;
  };
  const Case cases[] = {
      {"Exit", 0, {"btn_gray"}, After::kLeaves, "click:stop_downloading/stop_downloading_yes@0"},
      {"Continue in Background", 0, {"btn_ok"}, After::kTray, "click:stop_downloading/stop_downloading_no@0"},
      {"offer given up", 1, {"btn_gray"}, After::kLeaves, "click:stop_downloading/stop_downloading_yes@0"},
      {"offer accepted", 1, {"btn_ok"}, After::kPage, "click:recover_value/continue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DropWindow();
    services_.Reset();
    services_.offer_type = c.offer_type;
    box_texts_.clear();
    Start();
    ASSERT_NE(wnd_->mask(), nullptr);
    ASSERT_TRUE(wnd_->mask()->window()->visible());
    std::vector<bool> mask_while_open;
    on_box_ = [&](Window&) { mask_while_open.push_back(wnd_->mask()->window()->visible()); };
    answers_ = c.answers;
    ASSERT_TRUE(win().Click("btn_close"));
    Pump();
    on_box_ = nullptr;
    EXPECT_TRUE(services_.Called(c.click));
    const bool leaves = c.after == After::kLeaves;
    EXPECT_EQ(services_.Called("closetype=13"), leaves);
    EXPECT_EQ(services_.Called("StopAllTasks"), leaves);
    EXPECT_EQ(wnd_->exit_requests, leaves ? 1 : 0);
    EXPECT_EQ(mask_while_open, std::vector<bool>{false});
    // Leaving hides the window; going on in the background hides it to the
    // tray; going on after the offer keeps the page with its mask.
    EXPECT_EQ(win().visible(), c.after == After::kPage);
    EXPECT_EQ(wnd_->mask()->window()->visible(), c.after == After::kPage);
    EXPECT_EQ(wnd_->tray_added(), c.after == After::kTray);
    EXPECT_EQ(services_.Count("pop:downloading"), 1);
    EXPECT_EQ(services_.Count("AllowReport"), 1);
  }
  EXPECT_TRUE(Logged("[INFO] OnClose_PrivacyMode_Download, user confirmed exit (no redeem)."));
  EXPECT_TRUE(Logged("[INFO] OnClose_PrivacyMode_Download, user confirmed exit."));
  EXPECT_TRUE(Logged("[INFO] OnClose_PrivacyMode_Download, user chose continue in background, minimize to tray."));
  EXPECT_TRUE(Logged("[INFO] OnClose_PrivacyMode_Download, user chose to continue."));
}

// The system close command closes an open box first (as a WM_CLOSE, result
// 0): the close flow's own box takes that as its answer; after any other
// box the close flow runs.
TEST_F(OruWndPrivacyTest, SystemCloseClosesTheOpenBoxFirst) {
  struct Case {
    const char* name;
    int running;
    std::deque<std::string> answers;
    size_t boxes;
  };
  const Case cases[] = {
      // The running-product prompt closed counts as "close automatically";
      // then the close box, answered "Continue in Background".
      {"running-product prompt", 1, {"", "btn_ok"}, 2},
      // The close box closed goes on in the background.
      {"close box", 0, {"", ""}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DropWindow();
    services_.Reset();
    services_.running_instances = c.running;
    box_texts_.clear();
    answers_ = c.answers;
    bool closed_once = false;
    on_box_ = [&](Window&) {
      if (std::exchange(closed_once, true)) return;
      loop_.Post([&] { win().RequestClose(0); });
    };
    wnd_ = std::make_unique<TestWnd>(*toolkit_, languages_, services_, *dialogs_, clock_);
    ASSERT_TRUE(wnd_->Create());
    win().Show(true);
    if (c.running == 0) {
      ASSERT_TRUE(PumpUntil([&] { return services_.Called("InstallTasks:0"); }));
      ASSERT_TRUE(win().Click("btn_close"));
    }
    ASSERT_TRUE(PumpUntil([&] { return wnd_->tray_added(); }));
    Pump();
    on_box_ = nullptr;
    EXPECT_EQ(box_texts_.size(), c.boxes);
    EXPECT_NE(box_texts_.back().find("Progress will be lost if you exit."), std::string::npos) << box_texts_.back();
    EXPECT_EQ(services_.Called("Terminate:/opt/Quorvane/Studio/studio"), c.running > 0);
    EXPECT_TRUE(services_.Called("click:stop_downloading/stop_downloading_no@0"));
    EXPECT_EQ(wnd_->exit_requests, 0);
  }
}

TEST_F(OruWndPrivacyTest, CloseBoxClosesItselfWhenTheInstallPhaseBegins) {
  Start();
  std::vector<std::string> texts_while_open;
  on_box_ = [&](Window&) {
    // The box stays open while the download reaches the install phase.
    loop_.Post([&] { FinishDownload(); });
  };
  answers_ = {""};
  ASSERT_TRUE(win().Click("btn_close"));
  Pump();
  EXPECT_TRUE(Logged("[INFO] ProgressCheckTimerProc, progress reached 80%, auto-closing message box"));
  EXPECT_TRUE(Logged("[INFO] ProgressCheckTimerProc, timer stopped, id=[1998]"));
  EXPECT_TRUE(Logged("[INFO] OnClose_PrivacyMode_Download, dialog auto-closed , keep window visible."));
  EXPECT_TRUE(win().visible());
  EXPECT_FALSE(services_.Called("closetype=13"));
  EXPECT_FALSE(win().HasTimer(*win().root(), kTimerPrivacyClose));
  ASSERT_EQ(box_texts_.size(), 1u);
  EXPECT_NE(box_texts_[0].find("% downloaded. Progress will be lost if you exit."), std::string::npos) << box_texts_[0];
}

TEST_F(OruWndPrivacyTest, InstallPhaseLocksThePage) {
  Start();
  FinishDownload();
  Pump();
  EXPECT_FALSE(Ctl("btn_close").IsShown());
  EXPECT_FALSE(Ctl("btn_change_path_download").enabled());
  EXPECT_EQ(Ctl("btn_minimal").rect().left, 568);
  ASSERT_NE(wnd_->mask(), nullptr);
  // The mask's close button goes too, and cannot be reached hidden.
  Window& mask = *wnd_->mask()->window();
  ASSERT_NE(mask.FindControl("btn_close"), nullptr);
  EXPECT_FALSE(mask.FindControl("btn_close")->IsShown());
  EXPECT_FALSE(mask.FindControl("btn_close")->enabled());
  EXPECT_EQ(mask.FindControl("btn_minimal")->rect().left, 568);

  // The mask's close reaches the window; it is refused and asks nothing.
  loop_.PostMessage(win().id(), WM_PRIVACY_CLOSE, 0, 0);
  Pump();
  EXPECT_TRUE(Logged("[WARN] OnClose_PrivacyMode_Download, cannot close during installation, progress=["));
  EXPECT_TRUE(box_texts_.empty());
  // A folder change is refused the same way.
  wnd_->OnNotify(win(), Notification{kNotifyClick, &Ctl("btn_change_path_download")});
  EXPECT_TRUE(Logged("[WARN] OnChangePathDownload_PrivacyMode, cannot change path during installation"));
  // The system close only hides the window to the tray.
  win().RequestClose(0);
  Pump();
  EXPECT_FALSE(win().visible());
  EXPECT_TRUE(wnd_->tray_added());
  EXPECT_EQ(wnd_->exit_requests, 0);
  EXPECT_FALSE(services_.Called("StopAllTasks"));
}

// ---------------------------------------------------------------------------
// Running product

// While the running product is asked about, the download goes on but no
// package runs: the user is being asked to close what the install replaces.
TEST_F(OruWndPrivacyTest, RunningProductPromptHoldsTheInstall) {
  services_.running_instances = 1;
  std::atomic<int> installs_while_asked{-1};
  std::thread judge;
  struct Joiner {
    std::thread& thread;
    ~Joiner() {
      if (thread.joinable()) thread.join();
    }
  } joiner{judge};
  on_box_ = [&](Window& box) {
    Window* prompt = &box;
    // The download ends while the prompt is open.
    loop_.Post([&] { FinishDownload(); });
    judge = std::thread([&, prompt] {
      // Many rounds of the install loop on the window's fast clock.
      std::this_thread::sleep_for(milliseconds(300));
      installs_while_asked = services_.Count("InstallTasks:0");
      loop_.Post([prompt] { prompt->Click("btn_ok"); });
    });
  };
  answers_ = {""};
  wnd_ = std::make_unique<TestWnd>(*toolkit_, languages_, services_, *dialogs_, clock_);
  ASSERT_TRUE(wnd_->Create());
  win().Show(true);
  ASSERT_TRUE(PumpUntil([&] { return services_.Called("Terminate:/opt/Quorvane/Studio/studio"); }));
  judge.join();
  EXPECT_EQ(installs_while_asked, 0);
  EXPECT_TRUE(services_.Called("StartDownTasks:2"));
  // Answered: the install goes on.
  EXPECT_TRUE(PumpUntil([&] { return services_.Called("InstallTasks:0"); }));
}

TEST_F(OruWndPrivacyTest, RunningProductAllowedAtRunTimeIsNotAsked) {
  services_.running_instances = 1;
  services_.product["AllowRunTimeInstall"] = "1";
  Start();
  EXPECT_TRUE(box_texts_.empty());
  EXPECT_TRUE(Logged("[INFO] CheckAndHandleRunningProcess_PrivacyMode return true"));
  EXPECT_FALSE(services_.Called("Terminate:/opt/Quorvane/Studio/studio"));
}

// The product's name is cut to whole characters in both flows: 130 two-byte
// letters go past 255 bytes but not past 255 characters.
TEST_F(OruWndPrivacyTest, RunningTipKeepsWholeCharacters) {
  std::string name;
  for (int i = 0; i < 130; ++i) name += "\xc3\xa9";
  const std::string expected = name + " is currently running. Please close the software before installation.";
  for (const char* privacy : {"1", "0"}) {
    SCOPED_TRACE(privacy);
    DropWindow();
    services_.Reset();
    services_.product["PrivacyPost"] = privacy;
    services_.exe = "/opt/Quorvane/Studio/" + name;
    services_.running_instances = 1;
    box_texts_.clear();
    answers_ = {"btn_ok"};
    wnd_ = std::make_unique<TestWnd>(*toolkit_, languages_, services_, *dialogs_, clock_);
    ASSERT_TRUE(wnd_->Create());
    win().Show(true);
    if (std::string(privacy) == "0") {
      ASSERT_TRUE(PumpUntil([&] { return wnd_->prepared(); }));
      ASSERT_TRUE(win().Click("btn_install"));
    }
    ASSERT_TRUE(PumpUntil([&] { return services_.Called("Terminate:" + services_.exe); }));
    ASSERT_EQ(box_texts_.size(), 1u);
    EXPECT_EQ(box_texts_[0], expected);
  }
}

// ---------------------------------------------------------------------------
// Running product (preparation thread, on a clock that stands still)

class OruWndPrivacyManualClockTest : public OruWndPrivacyTest {
 protected:
  OruWndPrivacyManualClockTest() : OruWndPrivacyTest(true) {}
  size_t Prompts() const { return box_texts_.size(); }
};

TEST_F(OruWndPrivacyManualClockTest, RunningProductIsAskedAgainEvery2000ms) {
  services_.running_instances = 2;
  answers_ = {"btn_cancel", "btn_cancel", "btn_ok"};
  wnd_ = std::make_unique<TestWnd>(*toolkit_, languages_, services_, *dialogs_, clock_);
  ASSERT_TRUE(wnd_->Create());
  ASSERT_TRUE(PumpUntil([&] { return Prompts() == 1; }));
  EXPECT_EQ(box_texts_[0], "studio is currently running. Please close the software before installation.");
  // The preparation thread and the install thread sleep on the clock.
  for (int prompt = 2; prompt <= 3; ++prompt) {
    SCOPED_TRACE(prompt);
    ASSERT_TRUE(PumpUntil([&] { return Logged("[INFO] Prepare_PrivacyMode: waiting 2000ms before re-check..."); }));
    // Pumped meanwhile: the download thread asks the UI thread before the
    // install thread starts.
    ASSERT_TRUE(PumpUntil([&] { return clock_.SleeperCount() >= 2; }));
    log_.Clear();
    clock_.Advance(milliseconds(1999));
    Pump();
    EXPECT_EQ(Prompts(), static_cast<size_t>(prompt - 1)) << "asked again too early";
    clock_.Advance(milliseconds(1));
    ASSERT_TRUE(PumpUntil([&] { return Prompts() == static_cast<size_t>(prompt); }));
  }
  ASSERT_TRUE(PumpUntil([&] { return services_.Called("Terminate:/opt/Quorvane/Studio/studio"); }));
  EXPECT_EQ(services_.Count("click:process_detected/manual_close"), 2);
  EXPECT_EQ(services_.Count("click:process_detected/auto_close"), 1);
  EXPECT_TRUE(PumpUntil([&] {
    return Logged("[INFO] Prepare_PrivacyMode: process check completed, continue execution. ");
  }));
}

TEST_F(OruWndPrivacyManualClockTest, RecheckEndsWhenTheWindowExits) {
  services_.running_instances = 1;
  answers_ = {"btn_cancel"};
  wnd_ = std::make_unique<TestWnd>(*toolkit_, languages_, services_, *dialogs_, clock_);
  ASSERT_TRUE(wnd_->Create());
  ASSERT_TRUE(PumpUntil([&] { return Logged("[INFO] Prepare_PrivacyMode: waiting 2000ms before re-check..."); }));
  // The clock never moves: only the exit can end the wait. The loop ends
  // first, as at the real exit.
  loop_.Quit(0);
  for (int i = 0; i < 1000 && !loop_.DispatchPending().has_value(); ++i) {
  }
  wnd_->Shutdown();
  EXPECT_EQ(Prompts(), 1u);
  EXPECT_FALSE(services_.Called("Terminate:/opt/Quorvane/Studio/studio"));
}

}  // namespace
}  // namespace oru::ui
