// The main window's progress display, its download and install results and
// the install thread, on the headless backend. The orchestrator is a small
// scripted stand-in: it keeps tasks, "installs" them with scripted exit codes
// and reports back through OnInstall as the real one does; the real one has
// its own tests and an integration test runs the window against it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <deque>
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

using std::chrono::milliseconds;

using wnd_test::RecordingServices;
using wnd_test::WndLoop;
using wnd_test::WndTestDialogs;

class FakeServices : public RecordingServices {
 public:
  FakeServices() { product = {{"ProductBrand", "Quorvane"}, {"ProductName", "Studio"}}; }

  // --- Progress, results and retries.
  std::string DownloadProcessConfig() const override { return ""; }
  std::chrono::seconds InstallTime() const override { return std::chrono::seconds(240); }
  std::uint64_t PackageSize() const override { return package_size; }
  std::int64_t DownloadSpeedSample() override { return speed.load(); }
  DownTask* FindTask(std::int32_t id) override {
    for (auto& task : tasks)
      if (task->product_id == id) return task.get();
    return nullptr;
  }
  // Runs the downloaded, not yet installed tasks of the kind with their next
  // scripted exit code, as the orchestrator does.
  bool InstallTasks(int kind) override {
    Record("InstallTasks:" + std::to_string(kind));
    bool all_done = true;
    for (auto& task : tasks) {
      if (task->type != kind) continue;
      if (task->down_state == kDownDownloaded && task->install_state == kInstallNone) {
        int32_t code = 0;
        {
          std::lock_guard<std::mutex> lock(mu);
          std::deque<int32_t>& script = exit_codes[task->product_id];
          if (!script.empty()) {
            code = script.front();
            script.pop_front();
          }
        }
        task->install_code = code;
        task->install_state = code == 0 ? kInstalled : kInstallFailed;
        Record("installed:" + std::to_string(task->product_id) + "=" + std::to_string(code));
        if (notify != nullptr) notify->OnInstall(*task, code);
      }
      const bool optional_failed = task->type == PT_DEPENDENT && !task->forced && task->install_state == kInstallFailed;
      all_done = all_done && (task->install_state == kInstalled || optional_failed);
    }
    return all_done;
  }
  // The package on disk still matches: only the install runs again.
  void RetryDownTask(std::int32_t id) override {
    Record("RetryDownTask:" + std::to_string(id));
    if (DownTask* task = FindTask(id)) task->install_state = kInstallNone;
  }
  std::string FindOtherSaveFolder(const DownTask&) override { return other_folder; }
  std::optional<int> RunDiskCleanup(const std::string& folder, std::stop_token) override {
    Record("RunDiskCleanup:" + folder);
    return 0;
  }
  void ReportDownloadFailed(const DownTask& task) override {
    Record("ReportDownloadFailed:" + std::to_string(task.product_id));
  }
  void ReportInstallFailed(const DownTask& task, std::int32_t code) override {
    Record("ReportInstallFailed:" + std::to_string(task.product_id) + "=" + std::to_string(code));
  }
  void RecordDependentInstallFail(std::int32_t id, std::int32_t code) override {
    Record("DependentInstallFail:" + std::to_string(id) + "=" + std::to_string(code));
  }

  DownTask& AddTask(int32_t id, int32_t type, bool forced = true) {
    auto task = std::make_unique<DownTask>();
    task->product_id = id;
    task->type = type;
    task->forced = forced;
    task->save_folder = "/srv/store/";
    tasks.push_back(std::move(task));
    return *tasks.back();
  }
  void Script(int32_t id, std::deque<int32_t> codes) {
    std::lock_guard<std::mutex> lock(mu);
    exit_codes[id] = std::move(codes);
  }

  std::string other_folder;
  std::uint64_t package_size = 0;
  std::atomic<std::int64_t> speed{0};
  std::vector<std::unique_ptr<DownTask>> tasks;
  OruNotifyHandler* notify = nullptr;
  std::map<int32_t, std::deque<int32_t>> exit_codes;  // guarded by `mu`
};

// Opens the window's hooks to the tests and records the tray tooltips.
class TestWnd : public OruWnd {
 public:
  using OruWnd::OruWnd;
  using OruWnd::OnAttentionTick;
  using OruWnd::OnDownloadProgress;
  using OruWnd::OnInstallProgress;
  using OruWnd::OnMarqueeTick;
  using OruWnd::OnProgressTick;
  using OruWnd::OnTaskInstalled;

  std::vector<std::string> tray_tips;
  int exit_requests = 0;

 protected:
  void SetTrayTip(const std::string& tip) override { tray_tips.push_back(tip); }
  // The exit sequence would end the test's message loop; counting the
  // requests is enough here.
  void OnExitApp() override { ++exit_requests; }
};

constexpr const char* kTexts =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Lang>"
    "<item name=\"new_download_time_tip\">About %02d:%02d:%02d left</item>"
    "<item name=\"TrayIconTip2\">%s: %d%s</item>"
    "<item name=\"installing_status\">Installing</item>"
    "<item name=\"install_almost_done\">Almost done</item>"
    "<item name=\"not_enough_disk_space\">Not enough disk space</item>"
    "<item name=\"clean_disk\">Clean Disk</item>"
    "</Lang>";

class OruWndProgressTest : public ::testing::Test, public WndLoop<TestWnd> {
 protected:
  explicit OruWndProgressTest(bool manual_clock = false) : WndLoop<TestWnd>(manual_clock) {
    EXPECT_TRUE(languages_.loadLangXMLData(kTexts, "Quorvane"));
    dialogs_.box_result = kBoxPrimary;
    dialogs_.privacy_agree = true;
  }
  ~OruWndProgressTest() override { QuitAndShutdown(); }

  // The window on its welcome page, preparation done, the blink stopped so
  // that the taskbar shows only what the test drives.
  TestWnd& Start() {
    wnd_ = std::make_unique<TestWnd>(*toolkit_, languages_, services_, dialogs_, clock_);
    services_.notify = wnd_.get();
    std::string error;
    EXPECT_TRUE(wnd_->Create(&error)) << error;
    EXPECT_TRUE(PumpUntil([this] { return wnd_->prepared(); }));
    Pump();
    win().KillTimer(Ctl("btn_run"), kTimerAttention);
    return *wnd_;
  }
  // Clicks through Install: the download thread starts the install thread.
  TestWnd& StartInstalling() {
    TestWnd& wnd = Start();
    win().Click("cbx_agree");
    win().Click("btn_install");
    EXPECT_TRUE(PumpUntil([this] { return services_.Called("WriteRunConfig"); }));
    EXPECT_TRUE(PumpUntil([this] { return services_.Called("InstallTasks:0"); }));
    return wnd;
  }
  // Progress of one task, in percent of its bytes.
  void Bytes(int percent) { wnd_->OnDownloadProgress(1000, percent * 10, 1, percent > 0 ? 1 : 0); }
  // A result from an engine worker thread, as the orchestrator delivers it.
  void Finish(DownTask& task, int32_t result) {
    std::thread worker([&] { wnd_->OnFinished(task, result); });
    worker.join();
  }
  void PostMessageAndPump(std::uint32_t msg, std::intptr_t wparam) {
    loop_.PostMessage(win().id(), msg, wparam, 0);
    Pump();
  }

  FakeServices services_;
  WndTestDialogs dialogs_;
};

// ---------------------------------------------------------------------------
// Progress display

TEST_F(OruWndProgressTest, PlainDownloadFillsSeventyThenTheInstallCarriesIt) {
  TestWnd& wnd = Start();
  services_.package_size = 600ull * 1048576;  // 200 s at the assumed speed

  wnd.OnDownloadProgress(0, 0, 1, 0);  // no total yet: ignored
  wnd.OnProgressTick();
  EXPECT_EQ(wnd.download_percent(), 0);
  EXPECT_EQ(Ctl("progress_download").value(), 1);  // plain mode shows at least 1
  EXPECT_EQ(Ctl("lbl_progress_value").text(), "1.00%");

  Bytes(72);
  EXPECT_EQ(wnd.download_percent(), 50);
  EXPECT_TRUE(services_.Called("downgrogress=50"));
  wnd.OnProgressTick();
  EXPECT_EQ(Ctl("progress_download").value(), 50);
  EXPECT_EQ(Ctl("lbl_progress_value").text(), "50.40%");
  // 200 s scaled by the half not yet shown.
  EXPECT_EQ(Ctl("lbl_progress_tip").text(), "About 00:01:40 left");
  EXPECT_TRUE(Ctl("lbl_progress_speed").visible());
  EXPECT_FALSE(wnd.IsInstalling());
  EXPECT_EQ(win().taskbar_state(), TaskbarState::kNormal);
  EXPECT_EQ(win().taskbar_percent(), 50);

  // Every byte is here: 70 on the bar, and the install phase begins.
  Bytes(100);
  wnd.OnProgressTick();
  EXPECT_EQ(wnd.download_percent(), 70);
  EXPECT_TRUE(wnd.IsInstalling());
  EXPECT_EQ(Ctl("lbl_progress_tip").text(), "Installing");
  EXPECT_FALSE(Ctl("lbl_progress_speed").visible());
  EXPECT_EQ(Ctl("progress_download").value(), 0);  // under the marquee
  EXPECT_TRUE(Ctl("progress_marquee").visible());

  // The allowance grows 30 % over the 240 s install time, capped at 28.
  for (int tick = 0; tick < 300; ++tick) wnd.OnProgressTick();
  EXPECT_EQ(wnd.displayed_percent(), 98);
  EXPECT_EQ(win().taskbar_percent(), 98);
  EXPECT_EQ(log_.Count("transfer install progress"), 0);

  // The package's own percentage takes over past 90.
  PostMessageAndPump(WM_INSTALL_PROGRESS, 50);
  wnd.OnProgressTick();
  EXPECT_EQ(log_.Count("[INFO] receive install progress = 50."), 1);
  EXPECT_EQ(log_.Count("[INFO] transfer install progress = 95"), 1);
  EXPECT_EQ(Ctl("lbl_progress_tip").text(), "Installing");
  PostMessageAndPump(WM_INSTALL_PROGRESS, 150);  // ignored
  EXPECT_EQ(wnd.package_percent(), 50);
  PostMessageAndPump(WM_INSTALL_PROGRESS, 96);
  wnd.OnProgressTick();
  EXPECT_EQ(Ctl("lbl_progress_tip").text(), "Almost done");

  // The label crawls on towards 99.99 and never passes it.
  for (int tick = 0; tick < 2000; ++tick) wnd.OnProgressTick();
  EXPECT_EQ(Ctl("lbl_progress_value").text(), "99.99%");
}

TEST_F(OruWndProgressTest, TrayAndTaskbarPercentNeverGoDown) {
  TestWnd& wnd = Start();
  Bytes(60);
  wnd.OnProgressTick();
  // A failed download starts over: its bytes begin again from 0.
  Bytes(10);
  wnd.OnProgressTick();
  Bytes(30);
  wnd.OnProgressTick();
  EXPECT_EQ(wnd.tray_tips, (std::vector<std::string>{"Studio: 42%", "Studio: 42%", "Studio: 42%"}));
  EXPECT_EQ(win().taskbar_percent(), 42);
  EXPECT_EQ(Ctl("progress_download").value(), 42);
  // The label does not jump back either.
  EXPECT_EQ(Ctl("lbl_progress_value").text(), "42.00%");
}

TEST_F(OruWndProgressTest, SpeedTextAndColourFollowTheMeanOfThreeSamples) {
  struct Case {
    std::vector<std::int64_t> samples;
    const char* text;
    std::uint32_t colour;
  };
  const Case cases[] = {
      {{0}, "0KB/s", 0xFFFF0000},
      {{50 * 1024}, "50KB/s", 0xFFFF0000},
      {{100 * 1024, 200 * 1024, 300 * 1024}, "200KB/s", 0xFFFF6A00},
      {{1048166}, "1024KB/s", 0xFFFF6A00},  // 1023.6 KB/s
      {{1048576}, "1MB/s", 0xFF09C803},
      {{1310720}, "1.3MB/s", 0xFF09C803},  // 1.25 MB/s: halves go up
      // Only the last three samples count.
      {{10 * 1048576, 1048576, 1048576, 1048576}, "1MB/s", 0xFF09C803},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TestWnd& wnd = Start();
    for (std::int64_t sample : c.samples) {
      services_.speed = sample;
      wnd.OnProgressTick();
    }
    EXPECT_EQ(Ctl("lbl_progress_speed").text(), c.text);
    EXPECT_EQ(Ctl("lbl_progress_speed").style().text_color.argb, c.colour);
    wnd_->Shutdown();
  }
}

TEST_F(OruWndProgressTest, MarqueeRunsOnlyInTheInstallPhase) {
  TestWnd& wnd = Start();
  Control& marquee = Ctl("progress_marquee");
  Bytes(100);
  wnd.OnProgressTick();
  EXPECT_TRUE(marquee.visible());
  EXPECT_TRUE(win().HasTimer(marquee, kTimerMarquee));
  EXPECT_FALSE(Ctl("edit_install_dir").enabled());
  EXPECT_EQ(marquee.rect().width(), 0);

  wnd.OnMarqueeTick();
  wnd.OnMarqueeTick();
  EXPECT_EQ(marquee.rect().left, 58);
  EXPECT_EQ(marquee.rect().top, 350);
  EXPECT_EQ(marquee.rect().width(), 40);
  for (int tick = 0; tick < 10; ++tick) wnd.OnMarqueeTick();  // position 240
  EXPECT_EQ(marquee.rect().left, 58 + 90);
  EXPECT_EQ(marquee.rect().width(), 150);

  // A restarted download leaves the install phase: the bar comes back.
  Bytes(20);
  wnd.OnProgressTick();
  EXPECT_FALSE(marquee.visible());
  EXPECT_FALSE(win().HasTimer(marquee, kTimerMarquee));
  EXPECT_TRUE(Ctl("edit_install_dir").enabled());
  EXPECT_EQ(Ctl("progress_download").value(), 70);
}

TEST_F(OruWndProgressTest, AttentionBlinkStopsWhileTheWindowHasTheFocus) {
  TestWnd& wnd = Start();
  win().UserActivates(false);
  win().SetTaskbarProgress(TaskbarState::kNormal, 0);
  std::vector<int> shown;
  for (int count = 1; count <= 13; ++count) {
    wnd.OnAttentionTick(count);
    shown.push_back(win().taskbar_percent());
  }
  // Quiet for five ticks, then 100 on even and 0 on odd counts; 12 restarts.
  EXPECT_EQ(shown, (std::vector<int>{0, 0, 0, 0, 0, 100, 0, 100, 0, 100, 0, 100, 100}));
  win().UserActivates(true);
  wnd.OnAttentionTick(14);
  EXPECT_EQ(win().taskbar_percent(), 0);
}

// ---------------------------------------------------------------------------
// Download results

TEST_F(OruWndProgressTest, DownloadResultsRetryOrStop) {
  struct Case {
    const char* name;
    int32_t type;
    int32_t result;
    int retries;              // total afterwards
    const char* close_type;   // recorded, or nullptr
  };
  const Case cases[] = {
      {"success", PT_PRODUCT, 0, 0, nullptr},
      {"product cancelled by the user", PT_PRODUCT, 13, 0, "closetype=11"},
      {"dependent cancelled", PT_DEPENDENT, 13, 0, nullptr},
      {"connection failed", PT_PRODUCT, 2, 1, nullptr},
      {"dependent failed", PT_DEPENDENT, 22, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services_.calls.clear();
    services_.tasks.clear();
    DownTask& task = services_.AddTask(7, c.type);
    TestWnd& wnd = Start();
    Finish(task, c.result);
    Pump();
    EXPECT_EQ(log_.Count("[INFO] OruWnd OnFinished, result=[" + std::to_string(c.result) + "]."), 1);
    EXPECT_EQ(wnd.total_retries(), c.retries);
    EXPECT_EQ(task.down_retries, c.retries);
    EXPECT_EQ(services_.Called("retry=1"), c.retries == 1);
    EXPECT_EQ(services_.Called("closetype=11"), c.close_type != nullptr);
    EXPECT_EQ(wnd.exit_requests, c.close_type != nullptr ? 1 : 0);
    EXPECT_NE(wnd.page(), Page::kFailure);
    wnd_->Shutdown();
    log_.Clear();
  }
}

TEST_F(OruWndProgressTest, NinthDownloadFailureOverSeveralTasksEndsTheRun) {
  for (bool fork : {false, true}) {
    SCOPED_TRACE(fork ? "fork run" : "plain run");
    services_.calls.clear();
    services_.tasks.clear();
    services_.fork = fork;
    DownTask& product = services_.AddTask(1, PT_PRODUCT);
    DownTask& dependent = services_.AddTask(2, PT_DEPENDENT);
    TestWnd& wnd = StartInstalling();
    for (int failure = 0; failure < 8; ++failure) Finish(failure % 2 == 0 ? product : dependent, 5);
    Pump();
    EXPECT_EQ(wnd.total_retries(), 8);
    EXPECT_EQ(product.down_retries + dependent.down_retries, 8);
    EXPECT_NE(wnd.page(), Page::kFailure);
    // The install thread restarts what was queued.
    EXPECT_TRUE(PumpUntil([&] { return services_.Count("RetryDownTask:1") + services_.Count("RetryDownTask:2") == 8; }));

    Finish(dependent, 5);
    Finish(product, 5);  // after the end: nothing more happens
    ASSERT_TRUE(
        PumpUntil([&] { return wnd.run_failed() && (fork ? wnd.exit_requests == 1 : wnd.page() == Page::kFailure); }));
    Pump();
    EXPECT_EQ(wnd.total_retries(), 8);
    EXPECT_EQ(log_.Count("[WARN] OruWnd OnFinished, last retry failed!"), 1);
    EXPECT_EQ(services_.Count("ReportDownloadFailed:2"), 1);
    EXPECT_FALSE(services_.Called("ReportDownloadFailed:1"));
    if (fork) {
      EXPECT_TRUE(services_.Called("closetype=8"));
    } else {
      EXPECT_TRUE(Ctl("lay_failed").IsShown());
      EXPECT_EQ(win().taskbar_state(), TaskbarState::kError);
      EXPECT_FALSE(win().HasTimer(Ctl("progress_download"), kTimerProgress));
    }
    wnd_->Shutdown();
    log_.Clear();
  }
}

TEST_F(OruWndProgressTest, DiskFullMovesTheFolderOrOffersTheCleanUpThenRetries) {
  struct Case {
    const char* name;
    std::string other_folder;
    int box_result;
    bool box;
    bool cleans;
    const char* click;
  };
  const Case cases[] = {
      {"another folder has room", "/mnt/big/Quorvane/Download/", kBoxPrimary, false, false, nullptr},
      {"clean-up chosen", "", kBoxPrimary, true, true, "click:error_full_disk/clean_disk"},
      {"box closed", "", kBoxClose, true, false, "click:error_full_disk/install_error_close"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services_.calls.clear();
    services_.tasks.clear();
    services_.other_folder = c.other_folder;
    dialogs_.specs.clear();
    dialogs_.box_result = c.box_result;
    DownTask& task = services_.AddTask(1, PT_PRODUCT);
    TestWnd& wnd = StartInstalling();
    Finish(task, 10);
    ASSERT_TRUE(PumpUntil([&] { return wnd.total_retries() == 1; }));
    EXPECT_EQ(task.save_folder, c.box ? "/srv/store/" : c.other_folder);
    ASSERT_EQ(dialogs_.specs.size(), c.box ? 1u : 0u);
    if (c.box) {
      EXPECT_EQ(dialogs_.specs[0].content, "Not enough disk space");
      EXPECT_EQ(dialogs_.specs[0].primary, "Clean Disk");
      // The user may decline: the narrow box has its close button.
      EXPECT_TRUE(dialogs_.specs[0].close_button);
      EXPECT_FALSE(dialogs_.specs[0].wide);
      EXPECT_TRUE(services_.Called("pop:error_full_disk"));
      EXPECT_TRUE(services_.Called(c.click));
    }
    EXPECT_EQ(services_.Called("RunDiskCleanup:/srv/store/"), c.cleans);
    wnd_->Shutdown();
  }
}

TEST_F(OruWndProgressTest, ShutdownOnTheUiThreadDoesNotWaitForTheDiskPrompt) {
  DownTask& task = services_.AddTask(1, PT_PRODUCT);
  std::mutex gate_mu;
  std::condition_variable gate;
  bool popped = false;
  bool released = false;
  // Holds the result worker just before it asks for the prompt.
  services_.on_pop = [&](const std::string& pop) {
    if (pop != "error_full_disk") return;
    std::unique_lock<std::mutex> lock(gate_mu);
    popped = true;
    gate.notify_all();
    gate.wait(lock, [&] { return released; });
  };
  StartInstalling();
  Finish(task, 10);
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard<std::mutex> lock(gate_mu);
    return popped;
  }));
  {
    std::lock_guard<std::mutex> lock(gate_mu);
    released = true;
    gate.notify_all();
  }
  // The UI thread no longer dispatches: the prompt is never shown, and the
  // worker's wait for it must end with the stop.
  wnd_->Shutdown();
  EXPECT_TRUE(dialogs_.specs.empty());
  EXPECT_EQ(wnd_->total_retries(), 0);
}

// ---------------------------------------------------------------------------
// Install results

TEST_F(OruWndProgressTest, InstallRetriesWaitTheirDelayWithinTheirAllowance) {
  struct Case {
    const char* name;
    int32_t code;
    int category;
    bool forced;
    std::vector<int> delays_ms;  // of each retry granted
    const char* recover;         // install_recover recorded, or nullptr
  };
  const Case cases[] = {
      {"cancelled: once", 2, 1, true, {500}, nullptr},
      {"setup error: twice", 4, 3, true, {2000, 4000}, "install_recover=4"},
      {"blocked, restart pending: three times", 8, 2, true, {5000, 10000, 10000}, "install_recover=error8_pending"},
      {"unknown code", -1, 4, true, {1000, 2000, 3000}, nullptr},
      {"optional dependent", 7, 2, false, {3000, 6000, 9000}, "install_recover=error7_wait"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services_.calls.clear();
    services_.tasks.clear();
    services_.running = true;
    DownTask& task = services_.AddTask(3, c.forced ? PT_PRODUCT : PT_DEPENDENT, c.forced);
    TestWnd& wnd = Start();
    // The install thread's part, run here: each call waits its delay.
    for (size_t attempt = 0; attempt <= c.delays_ms.size(); ++attempt) {
      const auto before = clock_.NowTicks();
      std::thread install([&] { wnd.OnTaskInstalled(3, c.code); });
      install.join();
      if (attempt < c.delays_ms.size()) {
        EXPECT_GE((clock_.NowTicks() - before).count(), c.delays_ms[attempt]) << attempt;
        EXPECT_EQ(task.install_retries, static_cast<int>(attempt) + 1);
      }
    }
    EXPECT_EQ(wnd.total_retries(), static_cast<int>(c.delays_ms.size()));
    EXPECT_EQ(services_.Count("Terminate:/opt/q/Studio/studio"), static_cast<int>(c.delays_ms.size()));
    EXPECT_EQ(services_.CountPrefix("install_recover="), c.recover ? static_cast<int>(c.delays_ms.size()) : 0);
    if (c.recover) {
      EXPECT_TRUE(services_.Called(c.recover));
    }
    EXPECT_EQ(log_.Count("[INFO] OruWnd OnInstall, before retry: category=[" + std::to_string(c.category) +
                         "], code=[" + std::to_string(c.code) + "], delay=[" + std::to_string(c.delays_ms[0]) + "]ms"),
              1);
    // Out of allowance: an optional dependent is only recorded; otherwise
    // the run ends on the failure page.
    Pump();
    if (c.forced) {
      ASSERT_TRUE(PumpUntil([&] { return wnd.page() == Page::kFailure; }));
      EXPECT_EQ(services_.Count("ReportInstallFailed:3=" + std::to_string(c.code)), 1);
      EXPECT_EQ(win().taskbar_state(), TaskbarState::kError);
    } else {
      EXPECT_TRUE(services_.Called("DependentInstallFail:3=7"));
      EXPECT_NE(wnd.page(), Page::kFailure);
      EXPECT_FALSE(wnd.run_failed());
    }
    wnd_->Shutdown();
    log_.Clear();
  }
}

TEST_F(OruWndProgressTest, RunningProductIsLeftAloneWhenRunTimeInstallIsAllowed) {
  services_.running = true;
  services_.product["AllowRunTimeInstall"] = "1";
  services_.AddTask(3, PT_PRODUCT);
  TestWnd& wnd = Start();
  std::thread install([&] { wnd.OnTaskInstalled(3, 2); });
  install.join();
  EXPECT_EQ(wnd.total_retries(), 1);
  EXPECT_FALSE(services_.Called("Terminate:/opt/q/Studio/studio"));
  EXPECT_FALSE(services_.Called("pop:process_detected"));
}

TEST_F(OruWndProgressTest, SharedBudgetEndsInstallRetriesToo) {
  DownTask& product = services_.AddTask(1, PT_PRODUCT);
  TestWnd& wnd = StartInstalling();
  for (int failure = 0; failure < 8; ++failure) Finish(product, 5);
  ASSERT_TRUE(PumpUntil([&] { return wnd.total_retries() == 8; }));
  std::thread install([&] { wnd.OnTaskInstalled(1, 8); });
  install.join();
  EXPECT_TRUE(PumpUntil([&] { return wnd.page() == Page::kFailure; }));
  EXPECT_EQ(product.install_retries, 0);
  EXPECT_EQ(log_.Count("[WARN] OruWnd OnInstall, last retry failed! category=[2], code=[8]"), 1);
}

// ---------------------------------------------------------------------------
// The install thread

TEST_F(OruWndProgressTest, InstallThreadInstallsInOrderAndReportsSuccess) {
  DownTask& dotnet = services_.AddTask(kDotNetProductId, PT_DOTNET);
  DownTask& dependent = services_.AddTask(5, PT_DEPENDENT, false);
  DownTask& product = services_.AddTask(1, PT_PRODUCT);
  services_.Script(5, {2, 2});  // an optional dependent that never installs
  services_.Script(1, {3, 0});  // the product fails once
  StartInstalling();
  for (DownTask* task : {&dotnet, &dependent, &product}) task->down_state = kDownDownloaded;
  ASSERT_TRUE(PumpUntil([&] { return wnd_->exit_requests == 1; }));
  EXPECT_TRUE(services_.Called("StartupProduct"));
  EXPECT_EQ(log_.Count("[INFO] OruWnd Install success."), 1);
  EXPECT_TRUE(services_.Called("DeleteRunConfig"));
  EXPECT_EQ(win().taskbar_percent(), 100);
  // .NET first; a failed optional dependent counts as done, so the product
  // follows in the same round; each retry comes in the next round.
  EXPECT_EQ(services_.WithPrefix("installed:"),
            (std::vector<std::string>{"installed:9876=0", "installed:5=2", "installed:1=3", "installed:5=2",
                                      "installed:1=0"}));
  EXPECT_TRUE(services_.Called("DependentInstallFail:5=2"));
  EXPECT_TRUE(services_.Called("install_recover=3"));
  EXPECT_EQ(log_.Count("[WARN] OruWnd Install, retry down task, task_id=[1]"), 1);
  EXPECT_EQ(log_.Count("[INFO] OruWnd OnInstall, retry=[1/2], total_retry=[2]."), 1);
}

TEST_F(OruWndProgressTest, AlreadyDownloadedHoldsTheInstallFiveSeconds) {
  DownTask& product = services_.AddTask(1, PT_PRODUCT);
  StartInstalling();
  const auto before = clock_.NowTicks();
  // The orchestrator marks the task downloaded as it reports the result.
  Finish(product, 1);
  product.down_state = kDownDownloaded;
  ASSERT_TRUE(PumpUntil([&] { return services_.Called("installed:1=0"); }));
  EXPECT_GE((clock_.NowTicks() - before).count(), 5000);
  EXPECT_EQ(log_.Count("[INFO] File already downloaded, wait 5s."), 1);
  EXPECT_EQ(log_.Count("[INFO] File already downloaded Resume wait finished, treat as download success."), 1);
  EXPECT_EQ(wnd_->total_retries(), 0);
}

class OruWndManualClockTest : public OruWndProgressTest {
 protected:
  OruWndManualClockTest() : OruWndProgressTest(true) {}
};

TEST_F(OruWndManualClockTest, ShutdownDuringAnInstallRetryQueuesNothing) {
  // The clock stands still: the retry's wait lasts until the stop.
  services_.AddTask(1, PT_PRODUCT).down_state = kDownDownloaded;
  services_.Script(1, {8});
  StartInstalling();
  ASSERT_TRUE(PumpUntil([&] { return log_.Count("OruWnd OnInstall, before retry") == 1; }));
  wnd_->Shutdown();  // joins the install thread: the wait ends at once
  EXPECT_EQ(wnd_->total_retries(), 0);
  EXPECT_FALSE(services_.Called("RetryDownTask:1"));
}

}  // namespace
}  // namespace oru::ui
