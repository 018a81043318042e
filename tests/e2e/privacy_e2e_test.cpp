// Whole runs of the deferred-consent mode by the real programs: `oru` in
// console mode on the headless backend with the demo product switched to
// that mode (PrivacyPost 1 in its product XML), the product server and the
// demo packages. The console never gives consent here: the mode assumes it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "e2e/console_run_fixture.h"
#include "e2e/e2e_sandbox.h"
#include "platform/file_util.h"
#include "probes/installed_products.h"
#include "support/child_process.h"
#include "support/demo_package_fixture.h"

namespace oru {
namespace {

namespace fs = std::filesystem;
using testing::ChildOptions;
using testing::ChildProcess;
using testing::ReadFileForTesting;
using testing::WaitUntil;
using std::chrono::seconds;

class PrivacyE2eTest : public testing::ConsoleRunE2eTest {
 protected:
  void SetUp() override {
    ConsoleRunE2eTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string xml = testing::DemoProductXmlForPort(port_);
    ASSERT_NE(xml.find("<PrivacyPost>0<"), std::string::npos);
    xml = std::regex_replace(xml, std::regex("<PrivacyPost>0<"), "<PrivacyPost>1<");
    // Follow-up pages are visited, not opened in a browser of the machine.
    xml = std::regex_replace(xml, std::regex("<isSilentJumpSuccess>0<"), "<isSilentJumpSuccess>1<");
    WriteProductXml(xml);
  }

  // `oru Console=1` without AcceptTerms: unattended, every dialog takes its
  // default answer.
  std::unique_ptr<ChildProcess> Start(std::map<std::string, std::string> env = {}) {
    // Each start keeps the earlier log under another name; it goes here, so
    // that nothing of an earlier run is read as this one's.
    if (const std::string old = FindFile(sandbox_->Path("tmp"), "qvORU.log"); !old.empty()) fs::remove(old);
    return std::make_unique<ChildProcess>(ConsoleOptions({}, std::move(env)));
  }

  void Fault(const std::string& json) const {
    httplib::Client admin("127.0.0.1", port_);
    ASSERT_TRUE(admin.Post("/__admin/faults", json, "application/json"));
  }
  // The tracking reports stored so far hold "closetype" with `value`.
  bool ReportedCloseType(const std::string& value) const {
    return Admin("/__admin/reports").find("\"closetype\":\"" + value + "\"") != std::string::npos;
  }

};

// No welcome page, no consent asked: the download starts at once, the
// product installs with the mode's switch and starts, and the analytics and
// the tracking report carry the mode's values.
TEST_F(PrivacyE2eTest, RunGoesFromStartToTheStartedProduct) {
  auto oru = Start();
  ASSERT_EQ(oru->Wait(seconds(90)), 0) << Log() << oru->Stdout() << oru->Stderr();
  const std::string log = Log();
  size_t pos = 0;
  for (const char* line : {"[INFO] InitWindow, PRIVACYMode", "[INFO] InitWindow_PrivacyMode, set default agree privacy.",
                           "[INFO] InitWindow_PrivacyMode, post WM_DOWNLOAD_START.",
                           "[INFO] showInstallArea_PrivacyMode, completed, new state=[1], new height=[456].",
                           "[INFO] OruWnd Install success.", "[INFO] privacy mode auto run, open product page.",
                           "[INFO] exit!"}) {
    const size_t found = log.find(line, pos);
    ASSERT_NE(found, std::string::npos) << line << " in order in\n" << log;
    pos = found;
  }
  EXPECT_EQ(log.find("[INFO] OnClick install."), std::string::npos) << log;
  EXPECT_EQ(oru->Stdout().find("welcome"), std::string::npos) << oru->Stdout();
  EXPECT_NE(oru->Stdout().find("== Downloading and installing"), std::string::npos) << oru->Stdout();

  // The package got the mode's switch; the product was started with the
  // mode's launch parameters.
  EXPECT_EQ(GetProductInstalledVersion("Quorvane", 1001), "5.2.0.0");
  EXPECT_NE(log.find("/POP_PRIVACY"), std::string::npos) << log;
  // What the product's package recorded of its switches.
  std::string info;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(sandbox_->Path("programs"), ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().filename() != "install-info.txt") continue;
    const std::string text = ReadFileForTesting(it->path().string());
    if (text.find("product_id=1001\n") != std::string::npos) info = text;
  }
  EXPECT_NE(info.find("pop_privacy=1\n"), std::string::npos) << info;
  EXPECT_TRUE(WaitUntil([&] { return sandbox_->ProductRecord().find("qvapplaunch://") != std::string::npos; }))
      << sandbox_->ProductRecord();

  // The stored events: the mode's auto_install, no machine facts, and the
  // first pop is the download page.
  const std::string startup = Admin("/__admin/events?event=downloader_startup");
  EXPECT_NE(startup.find("\"auto_install\":\"2\""), std::string::npos) << startup;
  EXPECT_EQ(startup.find("\"os_version\""), std::string::npos) << startup;
  const std::string pops = Admin("/__admin/events?event=downloader_pop");
  EXPECT_NE(pops.find("\"pop_name\":\"downloading\""), std::string::npos) << pops;
  EXPECT_EQ(pops.find("\"pop_name\":\"install_init\""), std::string::npos) << pops;
  ASSERT_TRUE(WaitUntil([&] { return ReportedCloseType("0"); }, seconds(10))) << Admin("/__admin/reports");
  const std::string reports = Admin("/__admin/reports");
  for (const char* field : {"\"auto_install\":\"2\"", "\"winver\":\"unknown\"", "\"isjoinexp\":\"1\""}) {
    EXPECT_NE(reports.find(field), std::string::npos) << field << " in " << reports;
  }
}

// A close while the download runs (the console's close is Ctrl-C, which
// leaves every box the leaving way): the demo's value offer is given up, or
// without an offer the confirmation box is left with "Exit". Either way the
// tasks stop, nothing installs and closetype 13 reaches the server.
TEST_F(PrivacyE2eTest, ExitDuringTheDownloadStopsTheTasks) {
  struct Case {
    const char* name;
    bool offer;
    const char* leave;
    const char* log_line;
  };
  for (const Case& c : {Case{"value offer", true, "Give up", "[INFO] OnClose_PrivacyMode_Download, user confirmed exit."},
                        Case{"no offer", false, "Exit",
                             "[INFO] OnClose_PrivacyMode_Download, user confirmed exit (no redeem)."}}) {
    SCOPED_TRACE(c.name);
    httplib::Client admin("127.0.0.1", port_);
    admin.Delete("/__admin/faults");
    // The package answers slowly: the close comes long before the install phase.
    Fault(R"({"endpoint":"package","delay_ms":3000,"drop_after_bytes":4000,"times":-1})");
    if (!c.offer) Fault(R"({"endpoint":"offer","status":500,"times":-1})");
    const size_t reports_before = Admin("/__admin/reports").size();
    auto oru = Start();
    ASSERT_TRUE(WaitUntil([&] { return LogHas("[INFO] OruWnd Download, call oru mgr."); }, seconds(60))) << Log();
    oru->Signal(SIGINT);
    ASSERT_EQ(oru->Wait(seconds(60)), 0) << Log() << oru->Stdout();
    EXPECT_NE(oru->Stdout().find(std::string("(closing: ") + c.leave + ")"), std::string::npos) << oru->Stdout();
    const std::string log = Log();
    EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
    EXPECT_NE(log.find("[INFO] OnClose_PrivacyMode_Download, cancelling download task..."), std::string::npos) << log;
    EXPECT_EQ(log.find("[INFO] OruMgr InstallTask pid:"), std::string::npos) << log;
    EXPECT_FALSE(IsProductInstalled("Quorvane", 1001));
    EXPECT_TRUE(WaitUntil([&] {
      return Admin("/__admin/reports").size() > reports_before && ReportedCloseType("13");
    }, seconds(10))) << Admin("/__admin/reports") << log;
    const std::string clicks = Admin("/__admin/events?event=downloader_click");
    EXPECT_NE(clicks.find("stop_downloading_yes"), std::string::npos) << clicks;
  }
}

// Once the package installer runs, a close request is refused: the window
// only hides, the run goes on and ends with the started product.
TEST_F(PrivacyE2eTest, CloseInTheInstallPhaseIsRefused) {
  // The product's package hangs on its first run; its retry installs.
  auto oru = Start({{"ORU_DEMO_SETUP_EXIT_1001", "hang"}, {"ORU_DEMO_SETUP_EXIT_ONCE", sandbox_->Path("exit-once")}});
  ASSERT_TRUE(WaitUntil([&] {
    return LogHas("[INFO] OruMgr InstallTask pid: 1001") && fs::exists(sandbox_->Path("exit-once"));
  }, seconds(60))) << Log();
  oru->Signal(SIGINT);
  ASSERT_TRUE(WaitUntil([&] { return LogHas("[INFO] close requested by signal [2]."); }, seconds(10))) << Log();
  EXPECT_FALSE(oru->Wait(seconds(2)).has_value()) << "the installer left during the install phase\n" << Log();
  EXPECT_EQ(oru->Stdout().find("(closing:"), std::string::npos) << oru->Stdout();

  // The hanging package ends; the retry installs and the run finishes.
  ASSERT_GE(KillSandboxProcesses("/VERYSILENT"), 1);
  ASSERT_EQ(oru->Wait(seconds(90)), 0) << Log() << oru->Stdout();
  const std::string log = Log();
  // The system close hid the window; no close flow ran.
  EXPECT_EQ(log.find("OnClose_PrivacyMode_Download"), std::string::npos) << log;
  EXPECT_EQ(log.find("cancelling download task"), std::string::npos) << log;
  EXPECT_EQ(GetProductInstalledVersion("Quorvane", 1001), "5.2.0.0");
  EXPECT_TRUE(WaitUntil([&] { return ReportedCloseType("0"); }, seconds(10))) << Admin("/__admin/reports");
  EXPECT_FALSE(ReportedCloseType("13"));
}

}  // namespace
}  // namespace oru
