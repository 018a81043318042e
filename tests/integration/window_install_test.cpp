// The main window driving a whole run, in-process: OruWnd on the headless
// backend, bound to the real orchestrator, which prepares against the
// product server, downloads with the real engine and runs the demo package
// installers as real processes. The test clicks Install and waits for the
// started product.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/log.h"
#include "orchestrator/oru_mgr.h"
#include "platform/file_util.h"
#include "platform/locations.h"
#include "platform/system_info.h"
#include "platform/window_port.h"
#include "probes/installed_products.h"
#include "product_server/product_server.h"
#include "product_server/server_config.h"
#include "server_api/service_endpoints.h"
#include "server_api/strategy_services.h"
#include "support/demo_package_fixture.h"
#include "support/demo_product_xml.h"
#include "support/demo_run_process.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_clock.h"
#include "telemetry/installer_analytics.h"
#include "telemetry/report_store.h"
#include "ui/oru_mgr_wnd_services.h"
#include "ui/oru_wnd.h"
#include "ui/toolkit/headless/headless_backend.h"

namespace oru::testing {
namespace {

using ui::OruWnd;

constexpr char kDesktopUid[] = "65534";  // the products start as this user, not as root

void SetEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

// No dialog is expected on this road; any that comes is answered as the
// user who goes on would.
class GoOnDialogs : public ui::DialogPresenter {
 public:
  int ShowMessageBox(ui::Window&, const ui::MessageBoxSpec& spec) override {
    boxes.push_back(spec.content);
    return ui::kBoxPrimary;
  }
  bool ShowInstallConfirmationDlg(ui::Window&, int, std::string*) override { return true; }
  bool ShowPrivacyBox(ui::Window&) override { return true; }
  int ShowBenefitsBox(ui::Window&, const std::string&) override { return ui::kBenefitsGiveUp; }
  std::vector<std::string> boxes;
};

// Drives the manual clock at five times real speed, until paused: the
// window's and the orchestrator's waits pass quickly, and a test can hold
// every sleeper where it is.
class ClockDriver {
 public:
  explicit ClockDriver(TestClock& clock)
      : thread_([this, &clock](std::stop_token stop) {
          while (!stop.stop_requested()) {
            if (!paused_) clock.Advance(std::chrono::milliseconds(5));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  void Pause(bool paused) { paused_ = paused; }

 private:
  std::atomic<bool> paused_{false};
  std::jthread thread_;
};

class WindowInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_ = std::make_unique<DemoSandbox>();
    ResetProcessForDemoRun(*sandbox_);
    OruMgr& mgr = OruMgr::Instance();
    mgr.SetClock(&clock_);

    std::string error;
    ASSERT_TRUE(server_.Start(DemoServerConfig(*sandbox_), &error)) << error;
    ASSERT_NO_FATAL_FAILURE(LoadProductXml(DemoProductXmlForPort(server_.port())));
    mgr.product_config().PrivacyPost = "0";
    mgr.run_state().InstallPath = ProcessLocations().program_files;
    // The fork copy, should one start, does nothing.
    ASSERT_NO_FATAL_FAILURE(UseForkScript(*sandbox_, "exit 0"));

    std::string skin_error;
    auto skin = ui::Skin::FromFolder(ORU_SKIN_DIR, &skin_error);
    ASSERT_NE(skin, nullptr) << skin_error;
    toolkit_ = std::make_unique<ui::Toolkit>(loop_, std::make_unique<ui::HeadlessBackend>(ui::Rect{0, 0, 1920, 1080}),
                                             std::move(skin));
    ASSERT_TRUE(loop_.AttachToCurrentThread());
  }

  void TearDown() override {
    loop_.Quit(0);
    for (int i = 0; i < 1000 && !loop_.DispatchPending().has_value(); ++i) {
    }
    port_.reset();
    if (wnd_) wnd_->Shutdown();
    OruMgr::Instance().ShutdownEngine();
    OruMgr::Instance().SetNotifyHandler(nullptr);
    wnd_.reset();
    ResetAnalyticsForTesting();
    server_.Stop();
    OruMgr::Instance().ResetForTesting();
    ReportStore::Instance().ResetForTesting();
    SetRelationIdsProviderForTesting(nullptr);
    ::unsetenv("ORU_DEMO_SETUP_EXIT_1001");
    sandbox_.reset();
  }

  // The window as start-up makes it: bound to the orchestrator, with its
  // port open under the id the packages are given.
  OruWnd& Open() {
    OruMgr& mgr = OruMgr::Instance();
    wnd_ = std::make_unique<OruWnd>(*toolkit_, languages_, services_, dialogs_, clock_);
    mgr.SetNotifyHandler(wnd_.get());
    std::string error;
    EXPECT_TRUE(wnd_->Create(&error)) << error;
    const int64_t id = NewWindowId();
    port_ = OpenWindowPort(id, wnd_->PortHandlers(), &error);
    EXPECT_NE(port_, nullptr) << error;
    mgr.SetMainWindow(static_cast<uint32_t>(id));
    return *wnd_;
  }

  // Runs the UI thread until `done` holds, at most a minute of real time
  // (the downloads and packages are real).
  bool PumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (loop_.DispatchPending().has_value()) return done();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  void ClickInstall(OruWnd& wnd) {
    ASSERT_TRUE(PumpUntil([&] { return wnd.prepared(); })) << log_.All();
    ASSERT_TRUE(wnd.window()->Click("cbx_agree"));
    ASSERT_TRUE(wnd.window()->Click("btn_install"));
  }

  std::string ProductRecord() { return sandbox_->ProductRecord(); }

  ScopedEnv desktop_user_{"SUDO_UID", kDesktopUid};
  std::unique_ptr<DemoSandbox> sandbox_;
  LogCapture log_;
  TestClock clock_;
  ui::MessageLoop loop_{clock_};
  product_server::ProductServer server_;
  std::unique_ptr<ui::Toolkit> toolkit_;
  LanguageTable languages_;
  ui::OruMgrWndServices services_{OruMgr::Instance(), clock_};
  GoOnDialogs dialogs_;
  std::unique_ptr<OruWnd> wnd_;
  std::unique_ptr<WindowPort> port_;
};

TEST_F(WindowInstallTest, InstallClickEndsInTheStartedProduct) {
  ClockDriver driver(clock_);
  OruWnd& wnd = Open();
  ClickInstall(wnd);
  // The run ends with the exit message, which ends the loop.
  ASSERT_TRUE(PumpUntil([&] { return log_.Count("[INFO] ExecuteRunProduct: starting product execution.") == 1 &&
                                     wnd.exiting(); }))
      << log_.All();
  EXPECT_EQ(log_.Count("[INFO] OruWnd Install success."), 1);
  EXPECT_EQ(wnd.total_retries(), 0);
  EXPECT_TRUE(dialogs_.boxes.empty());
  // The package's own percentage reached the window through its port.
  EXPECT_GT(wnd.package_percent(), 0);
  EXPECT_GE(log_.Count("[INFO] receive install progress = "), 1);
  EXPECT_EQ(wnd.window()->taskbar_percent(), 100);
  EXPECT_FALSE(PathExists(OruMgr::Instance().run_state_path())) << "the run-state file goes on success";

  const std::string exe = GetProductInstallName("Quorvane", 1001);
  ASSERT_FALSE(exe.empty());
  std::string record;
  for (int i = 0; i < 500 && record.find("args=") == std::string::npos; ++i) {
    record = ProductRecord();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(record.find("exe=" + exe), std::string::npos) << record;
  EXPECT_NE(record.find("uid=" + std::string(kDesktopUid)), std::string::npos) << record;
}

TEST_F(WindowInstallTest, FailedPackageIsRetriedAfterItsDelayAndSucceeds) {
  // The first run of the product's package fails with a fatal setup error.
  SetEnv("ORU_DEMO_SETUP_EXIT_1001", "4");
  ClockDriver driver(clock_);
  OruWnd& wnd = Open();
  ClickInstall(wnd);
  ASSERT_TRUE(PumpUntil([&] { return log_.Count("[INFO] OruWnd OnInstall, code=[4].") == 1; })) << log_.All();
  // Hold the clock: the install thread sits in the 2 s retry wait, and the
  // next run of the package succeeds.
  driver.Pause(true);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  ::unsetenv("ORU_DEMO_SETUP_EXIT_1001");
  driver.Pause(false);

  ASSERT_TRUE(PumpUntil([&] { return wnd.exiting(); })) << log_.All();
  EXPECT_EQ(log_.Count("[INFO] OruWnd OnInstall, before retry: category=[3], code=[4], delay=[2000]ms"), 1);
  EXPECT_EQ(log_.Count("[INFO] OruWnd OnInstall, fatal error 4: will retry after delay."), 1);
  EXPECT_EQ(log_.Count("[WARN] OruWnd Install, retry down task, task_id=[1001]"), 1);
  // The package on disk still matched: no second download.
  EXPECT_EQ(log_.Count("[INFO] RetryDownTask, local package md5 matched server md5, skip redownload, task_id=[1001]"),
            1);
  EXPECT_EQ(log_.Count("[INFO] OruWnd Install success."), 1);
  EXPECT_EQ(wnd.total_retries(), 1);
  EXPECT_EQ(ReportStore::Instance().Get("install_recover"), "4");
  EXPECT_TRUE(IsProductInstalled("Quorvane", 1001));
}

}  // namespace
}  // namespace oru::testing
