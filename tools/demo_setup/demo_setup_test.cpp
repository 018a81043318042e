// The demo package installer as the installer runs it: real package files,
// real child processes started through RunExe from the verified descriptor,
// the file registry read back by the product probes, and progress and
// copy-data arriving at a real window port and message loop.

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>

#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/utf.h"
#include "demo_setup/demo_install.h"
#include "platform/file_util.h"
#include "platform/process_control.h"
#include "platform/registry.h"
#include "platform/window_port.h"
#include "probes/installed_products.h"
#include "probes/platform_facts.h"
#include "support/child_process.h"
#include "support/demo_package_fixture.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_clock.h"
#include "telemetry/report_store.h"
#include "ui/console_front_end.h"

namespace oru::demo {
namespace {

namespace fs = std::filesystem;
using oru::testing::DemoSandbox;
using oru::testing::FileMd5;
using oru::testing::LogCapture;
using oru::testing::ReadFileForTesting;
using oru::testing::ScopedEnv;
using oru::testing::WaitUntil;

// Fixture giving each test a fresh DemoSandbox; package and program paths point inside it.
class DemoSetup : public ::testing::Test {
 protected:
  // The relation-ids provider is replaced by one that returns an empty list for any id, and reset
  // to null in the destructor so it does not outlive the test.
  DemoSetup() { SetRelationIdsProviderForTesting([](int32_t) { return std::vector<int32_t>(); }); }
  ~DemoSetup() override { SetRelationIdsProviderForTesting(nullptr); }

  std::string Package(const std::string& name) { return sandbox_.Packages() + "/" + name; }

  // Runs a package as the installer does: from the verified descriptor.
  int Run(const std::string& name, const std::vector<std::string>& args) {
    RunExeOptions options;
    // The list ends with the package file's freshly computed digest, so the run passes the
    // descriptor check that RunExe applies.
    options.expected_md5 = "0123," + FileMd5(Package(name));
    return RunExe(Package(name), args, options);
  }

  // Paths under the sandbox's programs folder, where these tests direct installs.
  std::string Programs(const std::string& rest) { return sandbox_.Path("programs/" + rest); }

  DemoSandbox sandbox_;
};

// Runs one install on a worker thread while the main thread drives the window loop, then checks
// files, registration, progress lines, report events and the setup log.
TEST_F(DemoSetup, InstallsRegistersAndReportsToTheWindow) {
  const std::string dir = Programs("Quorvane/Quorvane Studio");
  const std::string log_path = sandbox_.Path("tmp/ORU-1001.log");
  // The report store is a process-wide instance; resetting it makes the three events checked below
  // come from this run only.
  ReportStore::Instance().ResetForTesting();
  LogCapture log;
  oru::testing::TestClock clock;
  // -2 shows that the worker never stored a code.
  int code = -2;
  {
    // The front end writes into a temporary file that is closed and discarded; its contents are
    // not checked.
    std::FILE* out = std::tmpfile();
    ui::ConsoleFrontEnd front_end(clock, out, out);
    LanguageTable texts;
    auto window = front_end.ConstructMainWindow(texts);
    ui::WindowId id = window->Create(ui::WindowSpec{});
    // Id 0 means creation failed; the id is handed to the package in hex through /ORUWIN.
    ASSERT_NE(id, 0);
    // RunExe blocks, so it runs on a worker; the main thread must sit in RunUntilQuit for the
    // posted progress to be handled.
    std::thread install([&] {
      code = Run("QuorvaneStudioSetup_x64.exe",
                 {"/VERYSILENT", "/NOPAGE", "/LANG=de", "/LOG=" + log_path, "/installpath:", dir + "/", "/DIR=" + dir + "/",
                  "/ORUWIN=" + FormatWindowIdHex(id), "/PID=1001", "/SCENE_CODE=demo", "/POP_PRIVACY",
                  "/TOKEN_PRODUCTINSTALL_ARG=--a \"b c\"", "token; rm -rf /"});
      // Progress is posted without waiting: quit once the last one is in.
      EXPECT_TRUE(WaitUntil([&] { return log.Count("[INFO] receive install progress = 100.") == 1; }));
      // Quit comes from the worker once progress 100 is logged; without it RunUntilQuit would not
      // return.
      front_end.loop().Quit(0);
    });
    front_end.loop().RunUntilQuit();
    // Joined before code is read, since the worker writes it; out stays open until then.
    install.join();
    std::fclose(out);
  }
  ASSERT_EQ(code, 0) << ReadFileForTesting(log_path);

  // Files, and what the package was told.
  EXPECT_EQ(ReadFileForTesting(dir + "/QuorvaneStudio.exe"), ReadFileForTesting(oru::testing::DemoProductProgram()));
  // The quoted token argument keeps its quotes and space, the final shell-looking word is recorded
  // as one extra argument, and host_info is empty because no /HOSTINFOPATH was passed.
  EXPECT_EQ(ReadFileForTesting(dir + "/install-info.txt"),
            "product_id=1001\nversion=5.2.0.0\narch=x64\nlang=de\nscene_code=demo\npop_privacy=1\nnot_run=0\n"
            "token_install_arg=--a \"b c\"\nhost_info=\nextra=[token; rm -rf /]\n");
  // The registration, read back as the installer reads it.
  EXPECT_TRUE(IsProductInstalled("Quorvane", 1001));
  EXPECT_EQ(GetProductInstalledVersion("Quorvane", 1001), "5.2.0.0");
  EXPECT_EQ(GetProductInstallName("Quorvane", 1001), dir + "/QuorvaneStudio.exe");
  EXPECT_EQ(GetProductInstallPath("Quorvane", 1001), dir);
  EXPECT_EQ(GetUninstallVersionByPid("1001"), "5.2.0.0");
  // The x64 package registers in the 64-bit view; four matching lines are expected from the
  // lookups on 1001 above.
  EXPECT_EQ(log.Count("found in 64-bit view, product_id=[1001]"), 4) << log.All();
  // Progress and events reached the window's loop.
  for (int p : {0, 10, 60, 100}) {
    // Each progress value must arrive exactly once, so a duplicated delivery also fails.
    EXPECT_EQ(log.Count("[INFO] receive install progress = " + std::to_string(p) + "."), 1) << p;
  }
  // Three events are expected; only the first (install_start for 1001) and the third (install_end)
  // are pinned.
  std::vector<std::string> events = ReportStore::Instance().Remarks2();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].rfind("{1001:\"install_start,", 0), 0u) << events[0];
  EXPECT_NE(events[2].find("install_end,"), std::string::npos) << events[2];
  // Its own log.
  std::string setup_log = ReadFileForTesting(log_path);
  EXPECT_NE(setup_log.find("installing into [" + dir + "]"), std::string::npos) << setup_log;
  EXPECT_NE(setup_log.find("exit code 0"), std::string::npos) << setup_log;
  // The product was not started by its package.
  EXPECT_EQ(sandbox_.ProductRecord(), "");
}

// Each case sets exit-control variables and runs the helper package; the registry folder is
// emptied first so the previous case's registration does not carry over.
TEST_F(DemoSetup, ExitsAsTheTestAsks) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    int code;
    bool installed;
  };
  const Case cases[] = {
      {"code 3", {{"ORU_DEMO_SETUP_EXIT_1003", "3"}}, 3, false},
      {"code 8", {{"ORU_DEMO_SETUP_EXIT", "8"}}, 8, false},
      {"code 1 with the files in place", {{"ORU_DEMO_SETUP_EXIT_1003", "1+installed"}}, 1, true},
      {"the product's own setting wins", {{"ORU_DEMO_SETUP_EXIT", "2"}, {"ORU_DEMO_SETUP_EXIT_1003", "0"}}, 0, true},
      {"another product's setting", {{"ORU_DEMO_SETUP_EXIT_1002", "4"}}, 0, true},
      {"crash", {{"ORU_DEMO_SETUP_EXIT_1003", "crash"}}, 128 + SIGSEGV, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(sandbox_.Path("registry"));
    fs::create_directories(sandbox_.Path("registry"));
    // Unsets the generic and 1002 variables for this iteration, so only the case's own settings
    // apply.
    ScopedEnv env({{"ORU_DEMO_SETUP_EXIT", nullptr}, {"ORU_DEMO_SETUP_EXIT_1002", nullptr}});
    std::vector<std::unique_ptr<ScopedEnv>> set;
    // One ScopedEnv per variable of the case, all released when set goes out of scope at the end
    // of the iteration.
    for (const auto& [name, value] : c.env) set.push_back(std::make_unique<ScopedEnv>(name, value));
    // The crash case expects 128 + SIGSEGV, i.e. 139 on Linux.
    EXPECT_EQ(Run("QuorvaneHelperSetup.exe", {"/VERYSILENT", "/PID=1003"}), c.code) << c.name;
    EXPECT_EQ(IsProductInstalled("Quorvane", 1003), c.installed) << c.name;
  }
}

// A failure asked for once: the run that creates the marker fails, the next
// one (a retry) installs.
TEST_F(DemoSetup, ExitAskedOnceFailsOnlyTheFirstRun) {
  // The marker path lies in the sandbox tmp folder; the first run creates it and fails with 8, and
  // the second finds it and installs.
  ScopedEnv code("ORU_DEMO_SETUP_EXIT_1003", "8");
  ScopedEnv once("ORU_DEMO_SETUP_EXIT_ONCE", sandbox_.Path("tmp/exit-once").c_str());
  EXPECT_EQ(Run("QuorvaneHelperSetup.exe", {"/VERYSILENT", "/PID=1003"}), 8);
  EXPECT_FALSE(IsProductInstalled("Quorvane", 1003));
  EXPECT_EQ(Run("QuorvaneHelperSetup.exe", {"/VERYSILENT", "/PID=1003"}), 0);
  EXPECT_TRUE(IsProductInstalled("Quorvane", 1003));
}

// The package hangs on request; the test waits for its log line, requests stop on the token given
// to RunExe, and expects termination by SIGTERM, reported as 128 + 15 = 143.
TEST_F(DemoSetup, HangsUntilStopped) {
  ScopedEnv env("ORU_DEMO_SETUP_EXIT_1003", "hang");
  std::stop_source stop;
  int code = -2;
  std::thread run([&] {
    RunExeOptions options;
    options.stop = stop.get_token();
    code = RunExe(Package("QuorvaneHelperSetup.exe"), {"/LOG=" + sandbox_.Path("tmp/hang.log")}, options);
  });
  // Waiting for the log line ensures stop is requested only after the package has reached its
  // hang.
  ASSERT_TRUE(WaitUntil([&] {
    std::string text;
    return ReadWholeFile(sandbox_.Path("tmp/hang.log"), text) && text.find("hanging as asked") != std::string::npos;
  }));
  stop.request_stop();
  run.join();
  EXPECT_EQ(code, 128 + SIGTERM);
}

// An x86 package registers where a 32-bit program's registration lands.
TEST_F(DemoSetup, X86PackageRegistersInTheThirtyTwoBitView) {
  // Installs into a separate programs_x86 folder so it does not share files with the x64 tests.
  ASSERT_EQ(Run("QuorvaneStudioSetup_x86.exe", {"/DIR=" + sandbox_.Path("programs_x86/Quorvane/Quorvane Studio")}), 0);
  // The registry is opened on the sandbox registry folder for the desktop user, and the key is
  // read directly under WOW6432Node, where the 32-bit view lands.
  Registry registry(sandbox_.Path("registry"), ProcessLocations().desktop_user.uid);
  RegKey key;
  EXPECT_EQ(registry.OpenKey(RegHive::kLocalMachine, "SOFTWARE\\WOW6432Node\\Quorvane\\Quorvane Studio", kKeyRead,
                             RegView::kNone, &key),
            kErrorSuccess);
  // Created after the install, so the count covers only the IsProductInstalled lookup below.
  LogCapture log;
  EXPECT_TRUE(IsProductInstalled("Quorvane", 1001));
  EXPECT_EQ(log.Count("[INFO] GetProductInstalledWithKey, found in 32-bit view, product_id=[1001]"), 1) << log.All();
}

// The companion product in fork mode: told not to start, handed the host
// information; and started by its package otherwise.
TEST_F(DemoSetup, CompanionHonoursNotRunAndHostInformation) {
  std::string host_info = sandbox_.Path("tmp/oru_fork_ldk_20240101120000.txt");
  std::u16string json = u"{\"product_id\":\"1001\",\"prodcutver\":\"5.2.0\",\"oruversion\":\"1.0.0.1\",\"selectlang\":\"日本語\"}";
  std::string bytes;
  // Written as UTF-16 little-endian, low byte first, with no byte-order mark; the check below
  // expects the package to record the text as UTF-8.
  for (char16_t c : json) {
    bytes.push_back(static_cast<char>(c & 0xff));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  oru::testing::WriteFileForTesting(host_info, bytes);
  std::string dir = Programs("Quorvane/Quorvane Launch Deck");
  // /PID=10819 installs the dependent as the companion product, /NOTRUN keeps it from starting,
  // and the host path is wrapped in quotes inside one argument.
  ASSERT_EQ(Run("QuorvaneLaunchDeckSetup.exe", {"/VERYSILENT", "/PID=10819", "/installpath: ", dir, "/DIR=" + dir,
                                                "/NOTRUN", "/HOSTINFOPATH=\"" + host_info + "\""}),
            0);
  EXPECT_NE(ReadFileForTesting(dir + "/install-info.txt").find("host_info=" + Utf8FromWide(json) + "\n"),
            std::string::npos);
  // The companion is expected under both the companion lookups and product id 10819.
  EXPECT_TRUE(IsLaunchDeckInstalled());
  EXPECT_EQ(GetLaunchDeckInstallName(), dir + "/QuorvaneLaunchDeck.exe");
  EXPECT_TRUE(IsProductInstalled("Quorvane", 10819));
  // An empty record shows the product was not started.
  EXPECT_EQ(sandbox_.ProductRecord(), "");

  // Second run without /NOTRUN: the package starts the product, which records asynchronously, so
  // the test waits for the record.
  ASSERT_EQ(Run("QuorvaneLaunchDeckSetup.exe", {"/VERYSILENT", "/PID=10819", "/DIR=" + dir}), 0);
  ASSERT_TRUE(WaitUntil([&] { return !sandbox_.ProductRecord().empty(); }));
  // The record must start with the installed exe and its folder as working directory, and
  // --from-setup must be the argument list.
  EXPECT_EQ(sandbox_.ProductRecord().rfind("exe=" + dir + "/QuorvaneLaunchDeck.exe cwd=" + dir + " ", 0), 0u)
      << sandbox_.ProductRecord();
  EXPECT_NE(sandbox_.ProductRecord().find(" args=[--from-setup]\n"), std::string::npos);
}

TEST_F(DemoSetup, DotNetStandInMakesTheFrameworkPresent) {
  EXPECT_FALSE(CheckDotNetFramework("4.8", sandbox_.Path("tmp")));
  ASSERT_EQ(Run("DotNetFrameworkSetup.exe", {"/VERYSILENT", "/NOPAGE"}), 0);
  EXPECT_TRUE(CheckDotNetFramework("4.8", sandbox_.Path("tmp")));
  EXPECT_FALSE(CheckDotNetFramework("4.9", sandbox_.Path("tmp")));
}

// The demo product, started as the installer starts a product: as the
// desktop user, detached, with its arguments.
TEST_F(DemoSetup, ProductRecordsHowItWasStarted) {
  // Starting a process as another user needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "starting as another user needs root";
  ASSERT_EQ(Run("QuorvaneStudioSetup_x64.exe", {"/VERYSILENT"}), 0);
  std::string exe = Programs("Quorvane/Quorvane Studio/QuorvaneStudio.exe");
  DetachedStartOptions options;
  // These uid, gid, name and home values reappear verbatim in the expected record line.
  options.as_user = DesktopUser{65534, 65534, "nobody", "/nonexistent"};
  options.working_dir = Programs("Quorvane/Quorvane Studio");
  // A positive result is taken as a started process; the product then appends its line on its own,
  // hence the wait.
  ASSERT_GT(StartDetached(exe, {"--from-installer", "a b"}, options), 0);
  ASSERT_TRUE(WaitUntil([&] { return !sandbox_.ProductRecord().empty(); }));
  EXPECT_EQ(sandbox_.ProductRecord(), "exe=" + exe + " cwd=" + Programs("Quorvane/Quorvane Studio") +
                                          " uid=65534 gid=65534 user=nobody home=/nonexistent "
                                          "args=[--from-installer][a b]\n");
}

}  // namespace
}  // namespace oru::demo
