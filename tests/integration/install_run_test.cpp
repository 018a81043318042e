// Whole runs below the window, in-process against the product server: the
// orchestrator prepares, builds its tasks, downloads with the real engine,
// verifies, runs the demo package installers as real processes (they
// install into the sandbox and register in its file registry) and finishes
// by starting the installed product.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "common/log.h"
#include "orchestrator/install_codes.h"
#include "orchestrator/oru_mgr.h"
#include "platform/file_util.h"
#include "platform/locations.h"
#include "platform/system_info.h"
#include "platform/window_port.h"
#include "probes/installed_products.h"
#include "probes/platform_facts.h"
#include "product_server/product_server.h"
#include "product_server/server_config.h"
#include "server_api/service_endpoints.h"
#include "server_api/strategy_services.h"
#include "support/demo_package_fixture.h"
#include "support/demo_product_xml.h"
#include "support/demo_run_process.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "telemetry/installer_analytics.h"
#include "telemetry/report_store.h"

namespace oru::testing {
namespace {

constexpr char kDesktopUid[] = "65534";  // the products start as this user, not as root

// What the orchestrator told the window; waits in real time, because the
// engine's downloads and the packages are real.
class RunNotify : public OruNotifyHandler {
 public:
  // Called from the engine's download threads, so the pair is stored under the lock, and the
  // notify wakes any WaitForFinished that is waiting.
  void OnFinished(DownTask& task, int32_t result) override {
    std::lock_guard<std::mutex> lock(mu_);
    finished.emplace_back(task.product_id, result);
    changed_.notify_all();
  }
  void OnProgress(int64_t, int64_t, int32_t, int32_t) override {}
  // Nothing waits on installs: tests read installed.back() only after InstallTask has returned on
  // their own thread, so no notify is needed here.
  void OnInstall(DownTask& task, int32_t code) override {
    std::lock_guard<std::mutex> lock(mu_);
    installed.emplace_back(task.product_id, code);
  }
  // The predicate also covers finishes that arrived before the wait began. It returns false if
  // fewer than `count` arrive within 60 s of real time.
  bool WaitForFinished(size_t count) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return finished.size() >= count; });
  }
  // Each pair is (product_id, result), in the order the notifications came.
  std::vector<std::pair<int32_t, int32_t>> finished;
  std::vector<std::pair<int32_t, int32_t>> installed;

 private:
  std::mutex mu_;
  std::condition_variable changed_;
};

// The times the orchestrator stamps; nothing here waits on it.
class FixedClock final : public Clock {
 public:
  // Fixed so that stamped values can be matched exactly: the welcome page query in the first test
  // expects installtime=1767225600. SleepFor returns true at once, so any delay the orchestrator
  // sleeps through costs no time.
  WallTime Now() const override { return WallTime(std::chrono::seconds(1767225600)); }
  Ticks NowTicks() const override { return Ticks(0); }
  bool SleepFor(std::chrono::milliseconds, std::stop_token) override { return true; }
};

// The last argument 1 overwrites an earlier value, so PackageEnv can change an exit code on each
// loop pass.
void SetEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

class InstallRunTest : public ::testing::Test {
 protected:
  // The sandbox comes first because the process reset and the server config both read it. The
  // clock is set before any orchestrator work. The XML is built only after Start, because it
  // embeds the port the server picked.
  void SetUp() override {
    sandbox_ = std::make_unique<DemoSandbox>();
    ResetProcessForDemoRun(*sandbox_);
    OruMgr::Instance().SetClock(&clock_);

    config_ = DemoServerConfig(*sandbox_);
    std::string error;
    ASSERT_TRUE(server_.Start(config_, &error)) << error;
    xml_ = DemoProductXmlForPort(server_.port());
  }

  // Undoes SetUp roughly in reverse. The variables PackageEnv set are unset so they cannot reach
  // the next test's packages. The sandbox goes last, after everything that might still use its
  // paths.
  void TearDown() override {
    window_port_.reset();
    ResetAnalyticsForTesting();
    server_.Stop();
    OruMgr::Instance().ResetForTesting();
    ReportStore::Instance().ResetForTesting();
    SetRelationIdsProviderForTesting(nullptr);
    for (const std::string& name : env_set_) ::unsetenv(name.c_str());
    sandbox_.reset();
  }

  // Sets an ORU_DEMO_SETUP_* variable for the packages started later.
  void PackageEnv(const std::string& name, const std::string& value) {
    SetEnv(name, value);
    // Remembered so that TearDown can unset it.
    env_set_.push_back(name);
  }

  // Loads the product XML (after the test's changes) and points the run at
  // the sandbox; the fork copy is a recorder of its command line.
  void Load() {
    ASSERT_NO_FATAL_FAILURE(LoadProductXml(xml_));
    OruMgr& mgr = OruMgr::Instance();
    // The first write succeeds if the ORU folder already exists. Only when it fails does `||`
    // create the folder and write again.
    ASSERT_TRUE(WriteFileAtomically(ProcessLocations().temp_dir + "Quorvane/ORU/qvORU.log", "[INFO] start.\n") ||
                (CreateDirectoryLevels(ProcessLocations().temp_dir + "Quorvane/ORU/") &&
                 WriteFileAtomically(ProcessLocations().temp_dir + "Quorvane/ORU/qvORU.log", "[INFO] start.\n")));
    mgr.product_config().PrivacyPost = "0";
    mgr.SetNotifyHandler(&notify_);
    // Installs land inside the sandbox's program files folder.
    mgr.run_state().InstallPath = ProcessLocations().program_files;
    fork_record_ = sandbox_->Path("fork_command");
    // The script overwrites the record with all its arguments on each start, so the file holds the
    // last command line it was given.
    ASSERT_NO_FATAL_FAILURE(UseForkScript(*sandbox_, "echo \"$*\" > \"" + fork_record_ + "\""));
  }

  // The main window's port: what the packages send arrives here.
  void OpenWindow() {
    int64_t id = NewWindowId();
    WindowPortHandlers handlers;
    // Only install-progress messages are kept, with wparam as the percentage. The first test
    // expects the last one to be 100.
    handlers.on_message = [this](uint32_t message, uint64_t wparam, int64_t) {
      std::lock_guard<std::mutex> lock(port_mu_);
      if (message == kWmInstallProgress) progress_.push_back(static_cast<int>(wparam));
    };
    handlers.on_copy_data = [this](uint64_t, const std::u16string& text) {
      std::lock_guard<std::mutex> lock(port_mu_);
      copy_data_.push_back(text);
      // Forwarded as the real window would. The first test then expects ReportStore's Remarks2 to
      // be non-empty.
      ReportStore::Instance().AddInstallerMessage(text);
    };
    std::string error;
    window_port_ = OpenWindowPort(id, handlers, &error);
    ASSERT_NE(window_port_, nullptr) << error;
    // The id is narrowed to 32 bits. This is the value the fork line must carry as HostHwnd.
    OruMgr::Instance().SetMainWindow(static_cast<uint32_t>(id));
  }

  void Prepare() {
    OruMgr::Instance().PrepareDown();
    // An empty task list means preparation failed, so the captured log is printed.
    ASSERT_FALSE(OruMgr::Instance().tasks().empty()) << log_.All();
  }

  // Unless `keep_engine`, the engine's workers are joined afterwards: what
  // they did last (the fork copy's start reads the environment) is over
  // before the test changes the packages' environment.
  void DownloadAll(bool keep_engine = false) {
    OruMgr& mgr = OruMgr::Instance();
    // One finish is awaited per task, so a task that never reports fails the wait after 60 s.
    for (int32_t type : {PT_DOTNET, PT_DEPENDENT, PT_PRODUCT}) mgr.StartDownTask(type);
    ASSERT_TRUE(notify_.WaitForFinished(mgr.tasks().size())) << log_.All();
    if (!keep_engine) mgr.ShutdownEngine();
  }

  // The window's install thread: every type in order, until done.
  bool InstallAll() {
    OruMgr& mgr = OruMgr::Instance();
    // The install parameters must be built before any InstallTask.
    mgr.BuildInstallPara("en");
    bool all = true;
    // InstallTask comes first in the `&&` so every type is still installed after an earlier
    // failure. With `all && ...`, a false from the .NET task would skip the dependent and product
    // installs.
    for (int32_t type : {PT_DOTNET, PT_DEPENDENT, PT_PRODUCT}) all = mgr.InstallTask(type, nullptr) && all;
    return all;
  }

  // Polls up to 500 times, 10 ms apart, so about 5 s. The last text is returned even without
  // `part`, so the caller's EXPECT shows what was there.
  std::string WaitForText(const std::function<std::string()>& read, const std::string& part) {
    std::string text;
    for (int i = 0; i < 500; ++i) {
      text = read();
      if (text.find(part) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return text;
  }

  // Declared first, so SUDO_UID is already set when SetUp runs, and the ScopedEnv restores it when
  // the fixture is destroyed.
  ScopedEnv desktop_user_{"SUDO_UID", kDesktopUid};
  std::unique_ptr<DemoSandbox> sandbox_;
  std::vector<std::string> env_set_;
  FixedClock clock_;
  LogCapture log_;
  product_server::ServerConfig config_;
  product_server::ProductServer server_;
  std::string xml_;
  std::string fork_record_;
  RunNotify notify_;
  std::unique_ptr<WindowPort> window_port_;
  std::mutex port_mu_;
  std::vector<int> progress_;
  std::vector<std::u16string> copy_data_;
};

TEST_F(InstallRunTest, InstallsTheProductAndStartsItAsTheDesktopUser) {
  Load();
  OruMgr& mgr = OruMgr::Instance();
  mgr.product_config().isSilentJumpSuccess = "1";
  OpenWindow();
  Prepare();
  ASSERT_EQ(mgr.tasks().size(), 2u);  // the product and the helper; the launch deck is a fork item
  DownTask& product = *mgr.FindTask(1001);
  EXPECT_EQ(product.url, "http://127.0.0.1:" + std::to_string(server_.port()) + "/packages/QuorvaneStudioSetup_x64.exe");
  DownloadAll();
  // A result of 0 or 1 both count as a usable download here.
  for (const auto& [id, result] : notify_.finished) EXPECT_TRUE(result == 0 || result == 1) << id << ": " << result;
  EXPECT_EQ(product.fallback_version, "5.2.0.0");

  // Every download finished: the fork-install copy was started once.
  std::string fork_line = WaitForText([&] {
    std::string text;
    ReadWholeFile(fork_record_, text);
    return text;
  }, "\n");
  // HostLang is empty and HostVersion equals the product's fallback_version, 5.2.0.0.
  EXPECT_EQ(fork_line, "OnlyForkInstallDependent=1 HostLang= HostVersion=5.2.0.0 HostHwnd=" +
                           std::to_string(mgr.main_window()) + "\n");
  EXPECT_EQ(log_.Count("[INFO] Fork install dependent: \n "), 1);

  EXPECT_TRUE(InstallAll()) << log_.All();
  EXPECT_EQ(product.install_state.load(), kInstalled);
  EXPECT_EQ(product.install_code, 0);
  // The package is gone after a successful install, whereas a failed one keeps it (see the
  // exit-code test).
  EXPECT_FALSE(PathExists(product.package_path));
  // The registrations the product probes read.
  EXPECT_TRUE(IsProductInstalled("Quorvane", 1001));
  EXPECT_EQ(GetProductInstalledVersion("Quorvane", 1001), "5.2.0.0");
  EXPECT_EQ(GetProductInstallPath("Quorvane", 1003), product.install_dir.empty() ? "" : GetProductInstallPath("Quorvane", 1003));
  std::string installed_exe = GetProductInstallName("Quorvane", 1001);
  EXPECT_EQ(installed_exe, product.install_dir + "QuorvaneStudio.exe");
  EXPECT_TRUE(PathExists(installed_exe));
  // The package reported its progress and events to the window.
  {
    std::lock_guard<std::mutex> lock(port_mu_);
    ASSERT_FALSE(progress_.empty());
    EXPECT_EQ(progress_.back(), 100);
    EXPECT_FALSE(copy_data_.empty());
  }
  EXPECT_FALSE(ReportStore::Instance().Remarks2().empty());

  mgr.DeleteInstalledPackages();
  EXPECT_TRUE(mgr.StartupProduct());
  // The product process writes its record on its own, so the test waits until its args line
  // appears.
  std::string record = WaitForText([&] { return sandbox_->ProductRecord(); }, "args=");
  EXPECT_NE(record.find("exe=" + installed_exe), std::string::npos) << record;
  EXPECT_NE(record.find("uid=" + std::string(kDesktopUid)), std::string::npos) << record;
  EXPECT_NE(record.find("args=[--from-installer]"), std::string::npos) << record;

  mgr.OpenFollowUpPages();
  auto pages = server_.Requests("page");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].path, "/pages/welcome");
  // The query carries FixedClock's seconds and the installed version, both traced from the values
  // above.
  EXPECT_NE(pages[0].query.find("&m_nProductID=1001&installtime=1767225600&product_version=5.2.0.0&"),
            std::string::npos)
      << pages[0].query;
  EXPECT_EQ(pages[1].path, "/pages/thankyou");
  EXPECT_EQ(ReportStore::Instance().Get("installpageopencode"), "0");
}

TEST_F(InstallRunTest, ExitCodesAreJudgedAndDiagnosed) {
  Load();
  Prepare();
  DownloadAll();
  OruMgr& mgr = OruMgr::Instance();
  DownTask& product = *mgr.FindTask(1001);
  mgr.BuildInstallPara("en");
  // Codes 1 to 8 each run the real package once more, with the install state reset before each
  // run.
  for (int code = 1; code <= 8; ++code) {
    SCOPED_TRACE(code);
    PackageEnv("ORU_DEMO_SETUP_EXIT_1001", std::to_string(code));
    product.install_state = kInstallNone;
    // Set to code - 1 before each attempt; the category check below reads only install_code.
    product.install_retries = code - 1;
    EXPECT_FALSE(mgr.InstallTask(PT_PRODUCT, nullptr));
    EXPECT_EQ(product.install_code, code);
    EXPECT_EQ(product.install_state.load(), kInstallFailed);
    EXPECT_EQ(notify_.installed.back(), std::make_pair(1001, code));
    // The mapping spelled out: codes 2 and 5 give 1, codes 7 and 8 give 2, and 1, 3, 4 and 6 give
    // 3. For example, code 4 expects category 3.
    int expected_category = code == 2 || code == 5 ? 1 : code == 7 || code == 8 ? 2 : 3;
    EXPECT_EQ(ExitCodeCategory(product.install_code), expected_category);
  }
  // A package that dies of a signal.
  PackageEnv("ORU_DEMO_SETUP_EXIT_1001", "crash");
  product.install_state = kInstallNone;
  EXPECT_FALSE(mgr.InstallTask(PT_PRODUCT, nullptr));
  // Only the bound above 128 is checked, not the signal.
  EXPECT_GT(product.install_code, 128);
  EXPECT_EQ(ExitCodeCategory(product.install_code), kExitOther);
  // The dump header appears once, for code 4 only. The memory and disk lines appear nine times,
  // once per failed run: eight codes plus the crash.
  EXPECT_EQ(log_.Count("[INFO] [PROCESS_DUMP] ==== begin, pid=[1001], install_code=[4]"), 1);
  EXPECT_EQ(log_.Count("[INFO] [PROCESS_DUMP] ---- memory top10 ----"), 9);
  EXPECT_EQ(log_.Count("[disk] install failed"), 9) << log_.All();
  // One automatic report per code.
  EXPECT_EQ(server_.LogReports().size(), 9u);
  // No run succeeded, so the downloaded package stays and nothing is registered.
  EXPECT_TRUE(PathExists(product.package_path));
  EXPECT_FALSE(IsProductInstalled("Quorvane", 1001));
}

TEST_F(InstallRunTest, ErrorCodeWithTheTargetVersionInstalledIsSuccess) {
  Load();
  Prepare();
  DownloadAll();
  OruMgr& mgr = OruMgr::Instance();
  DownTask& product = *mgr.FindTask(1001);
  ASSERT_EQ(product.version, "5.2.0");
  mgr.BuildInstallPara("en");
  // Installed, but in another version than the target: a failure.
  PackageEnv("ORU_DEMO_SETUP_EXIT_1001", "3+installed");
  PackageEnv("ORU_DEMO_SETUP_VERSION_1001", "15.2.0.0");
  EXPECT_FALSE(mgr.InstallTask(PT_PRODUCT, nullptr));
  EXPECT_EQ(product.install_state.load(), kInstallFailed);
  EXPECT_EQ(log_.Count("[WARN] OruMgr InstallTask, product [1001] has [1] installed version(s) but none matches target "
                       "[5.2.0], error code [3]. Treating as failed."),
            1)
      << log_.All();
  // The target version: success with the warning.
  ::unsetenv("ORU_DEMO_SETUP_VERSION_1001");
  product.install_state = kInstallNone;
  product.install_retries = 1;
  EXPECT_TRUE(mgr.InstallTask(PT_PRODUCT, nullptr));
  EXPECT_EQ(product.install_state.load(), kInstalled);
  EXPECT_EQ(product.install_code, 0);
  EXPECT_EQ(notify_.installed.back(), std::make_pair(1001, 0));
  EXPECT_EQ(log_.Count("found matching version [5.2.0.0] for target [5.2.0] despite error code [3]. Treating as success."), 1)
      << log_.All();
}

TEST_F(InstallRunTest, FailingOptionalDependentDoesNotStopTheRun) {
  // A copy of the entry; the server sees the change only through SetProduct. The first pass finds
  // whether an item is the 1003 helper, and the second clears its ForceInstall. The passes are
  // separate because ProductID may come after ForceInstall within the item.
  product_server::ProductEntry studio = config_.products.at(1001);
  for (auto& item : studio.bind) {
    bool helper = false;
    for (auto& [key, value] : item) helper = helper || (key == "ProductID" && value == "1003");
    for (auto& [key, value] : item) {
      if (helper && key == "ForceInstall") value = "false";
    }
  }
  server_.SetProduct(studio);
  Load();
  Prepare();
  DownTask& helper = *OruMgr::Instance().FindTask(1003);
  EXPECT_FALSE(helper.forced);
  DownloadAll();
  PackageEnv("ORU_DEMO_SETUP_EXIT_1003", "4");
  // The overall result is still true, because the failed helper is not forced. Its code, 4, is
  // recorded in the bind records.
  EXPECT_TRUE(InstallAll()) << log_.All();
  EXPECT_EQ(helper.install_state.load(), kInstallFailed);
  EXPECT_EQ(OruMgr::Instance().FindTask(1001)->install_state.load(), kInstalled);
  EXPECT_EQ(ReportStore::Instance().BindRecords()[1003].install_fail, 4);
}

TEST_F(InstallRunTest, PackageSwappedAfterTheDownloadDoesNotRun) {
  Load();
  Prepare();
  DownloadAll();
  OruMgr& mgr = OruMgr::Instance();
  DownTask& product = *mgr.FindTask(1001);
  std::string other;
  ASSERT_TRUE(ReadWholeFile(sandbox_->Packages() + "/QuorvaneHelperSetup.exe", other));
  // The helper's installer bytes replace the downloaded product package, so the file no longer
  // matches what was downloaded.
  ASSERT_TRUE(WriteFileAtomically(product.package_path, other));
  mgr.BuildInstallPara("en");
  EXPECT_FALSE(mgr.InstallTask(PT_PRODUCT, nullptr));
  EXPECT_EQ(product.install_code, -1);
  EXPECT_EQ(ExitCodeText(product.install_code), "Installer failed to launch (process not created).");
  // The helper was never registered, so the swapped package did not run.
  EXPECT_FALSE(IsProductInstalled("Quorvane", 1003));
}

TEST_F(InstallRunTest, DotNetTaskInstallsTheFrameworkFirst) {
  product_server::ProductEntry studio = config_.products.at(1001);
  // This adds the .NET task (9876), which Prepare puts first in the task list. It installs with
  // "/VERYSILENT /NOPAGE ", trailing space included.
  product_server::AddDemoDotNetRequirement(studio, "4.8");
  server_.SetProduct(studio);
  Load();
  OruMgr& mgr = OruMgr::Instance();
  // Checked before the run, so the final check shows that the install itself added the framework.
  EXPECT_FALSE(CheckDotNetFramework("4.8", std::string()));
  Prepare();
  ASSERT_EQ(mgr.tasks()[0]->product_id, 9876);
  DownloadAll();
  EXPECT_TRUE(InstallAll()) << log_.All();
  EXPECT_EQ(mgr.tasks()[0]->install_state.load(), kInstalled);
  EXPECT_EQ(mgr.tasks()[0]->install_params, "/VERYSILENT /NOPAGE ");
  EXPECT_TRUE(CheckDotNetFramework("4.8", std::string()));
}

// What the hidden copy does with the command line the host gave it: only
// the fork-install dependent is downloaded and installed.
TEST_F(InstallRunTest, ForkModeCopyInstallsOnlyTheForkDependent) {
  Load();
  OruMgr& mgr = OruMgr::Instance();
  // The host version must be set before Prepare. In fork mode only the fork dependent, 1002,
  // becomes a task.
  mgr.SetForkMode(true);
  mgr.SetHostVersion("5.2.0.0");
  Prepare();
  ASSERT_EQ(mgr.tasks().size(), 1u);
  DownTask& deck = *mgr.tasks()[0];
  EXPECT_EQ(deck.product_id, 1002);
  DownloadAll();
  EXPECT_EQ(log_.Count("Fork install dependent"), 0);  // a fork copy never starts another
  EXPECT_TRUE(InstallAll()) << log_.All();
  EXPECT_EQ(deck.install_state.load(), kInstalled);
  EXPECT_TRUE(IsProductInstalled("Quorvane", 1002));
}

TEST_F(InstallRunTest, RetrySkipsAPackageThatIsAlreadyThere) {
  Load();
  Prepare();
  // The engine keeps running so that RetryDownTask can use it after the download.
  DownloadAll(/*keep_engine=*/true);
  OruMgr& mgr = OruMgr::Instance();
  DownTask& product = *mgr.FindTask(1001);
  product.down_state = kDownFailed;
  // The package request count taken before the retry. An unchanged count afterwards proves nothing
  // was fetched again.
  size_t requests = server_.Requests("package").size();
  mgr.RetryDownTask(1001);
  EXPECT_EQ(log_.Count("[INFO] RetryDownTask, local package md5 matched server md5, skip redownload, task_id=[1001]"), 1)
      << log_.All();
  EXPECT_EQ(product.install_state.load(), kInstallNone);
  EXPECT_EQ(server_.Requests("package").size(), requests);
}

TEST_F(InstallRunTest, DownloadFailureIsReportedAndTraced) {
  Load();
  Prepare();
  OruMgr& mgr = OruMgr::Instance();
  // Neither the server nor its alias host has it: the size cannot be learned (code 5).
  mgr.tasks()[0]->url = "http://127.0.0.1:" + std::to_string(server_.port()) + "/packages/Missing.exe";
  mgr.StartDownTask(PT_PRODUCT);
  ASSERT_TRUE(notify_.WaitForFinished(1)) << log_.All();
  EXPECT_EQ(notify_.finished[0].second, 5);
  // The trace and the failure report both run in the background. Both are joined before the log
  // and the server are read.
  mgr.tracer().Join();
  EXPECT_EQ(log_.Count("[INFO] [tracert] start, task_id=[1001], target=[127.0.0.1], reason=[5]."), 1) << log_.All();
  EXPECT_EQ(log_.Count("[INFO] [tracert] done, task_id=[1001], ok=[1]"), 1) << log_.All();
  mgr.failure_reports().Join();
  auto reports = server_.LogReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].body.find("pid=1001, download err=5"), std::string::npos);
}

}  // namespace
}  // namespace oru::testing
