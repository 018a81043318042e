// The demo package on Windows as the installer runs it: a package written
// from the built oru-demo-setup.exe and quorvane-demo-product.exe, started
// through RunExe, installing into a fresh folder, registering in the real
// registry in its architecture's view, and reporting progress and events to
// a window port. Registrations go under a brand of this test's own, removed
// afterwards.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/utf.h"
#include "demo_setup/package_file.h"
#include "platform/file_util.h"
#include "platform/process_control.h"
#include "platform/process_util.h"
#include "platform/registry.h"
#include "platform/window_port.h"
#include "support/scoped_env.h"
#include "support/scoped_temp_dir.h"

namespace oru::demo {
namespace {

using oru::testing::ScopedEnv;
using oru::testing::ScopedTempDir;

// The programs are built beside this test.
std::string Built(const std::string& name) {
  // When the path holds no separator, find_last_of gives npos, the +1 wraps to 0, and the bare
  // name is returned.
  const std::string own = OwnExecutablePath();
  return own.substr(0, own.find_last_of("\\/") + 1) + name;
}

std::string Read(const std::string& path) {
  std::string data;
  // A failed read is reported, but the test goes on with an empty string.
  EXPECT_TRUE(ReadWholeFile(path, data)) << path;
  return data;
}

// What reached the window port.
struct Received {
  // The port's handlers fill these while the test polls them, so every access takes the mutex.
  std::mutex mutex;
  std::vector<std::uint64_t> progress;
  std::vector<std::string> events;
};

class DemoSetupWin32 : public ::testing::Test {
 protected:
  // The process id in the brand keeps the registrations of concurrent test processes apart. The
  // destructor deletes them.
  DemoSetupWin32() : brand_("OruDemoTest" + std::to_string(CurrentProcessId())) {}

  ~DemoSetupWin32() override { RemoveRegistrations(); }

  void RemoveRegistrations() const {
    // Both views are cleared because the x86 and x64 cases register in different ones. A view
    // whose Software key cannot be opened is skipped. Each view also loses the uninstall entry
    // named after the brand and product.
    for (RegView view : {RegView::k32Key, RegView::k64Key}) {
      RegKey software;
      if (registry_.OpenKey(RegHive::kLocalMachine, "Software", kKeyAllAccess, view, &software) == kErrorSuccess) {
        software.DeleteTree(brand_);
        software.DeleteTree("Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + brand_ + " Studio");
      }
    }
  }

  PackageNote Note(const std::string& arch) const {
    PackageNote note;
    note.product_id = 1001;
    note.brand = brand_;
    note.product_name = "Studio";
    note.exe_name = "Studio.exe";
    note.version = "5.2.0.0";
    note.arch = arch;
    return note;
  }

  std::string WritePackageFor(const std::string& arch) {
    const std::string path = JoinPath(dir_.path(), "Setup_" + arch + ".exe");
    std::string error;
    // A failed write is only an expectation failure; the path is returned anyway, and the later
    // run then fails.
    EXPECT_TRUE(WritePackage(Built("oru-demo-setup.exe"), Built("quorvane-demo-product.exe"), Note(arch), path, &error))
        << error;
    return path;
  }

  // The key's values as name=value lines; empty when the key is missing.
  std::string Registration(RegView view) const {
    RegKey key;
    if (registry_.OpenKey(RegHive::kLocalMachine, "Software\\" + brand_ + "\\Studio", kKeyRead, view, &key) !=
        kErrorSuccess) {
      return {};
    }
    std::string text;
    uint32_t pid = 0;
    // Values are added in a fixed order and absent ones are skipped, so one string comparison
    // catches a missing, wrong or extra value.
    if (key.QueryDword("PID", &pid) == kErrorSuccess) text += "PID=" + std::to_string(pid) + "\n";
    for (const char* name : {"Version", "InstallName", "InstallPath"}) {
      std::string value;
      if (key.QueryString(name, kRegUnlimited, &value) == kErrorSuccess) text += std::string(name) + "=" + value + "\n";
    }
    return text;
  }

  const std::string brand_;
  ScopedTempDir dir_;
  Registry registry_{"", 0};
};

TEST_F(DemoSetupWin32, InstallsRegistersInItsArchitecturesViewAndReportsToTheWindow) {
  struct Case {
    const char* arch;
    RegView own;
    RegView other;
  };
  // x86 must register in the 32-bit view and x64 in the 64-bit one, and each must be invisible
  // from the other view.
  for (const Case& c : {Case{"x86", RegView::k32Key, RegView::k64Key}, Case{"x64", RegView::k64Key, RegView::k32Key}}) {
    SCOPED_TRACE(c.arch);
    // Both cases use the same brand, so the previous case's registration is removed before this
    // one runs.
    RemoveRegistrations();
    const std::string package = WritePackageFor(c.arch);
    const std::string folder = JoinPath(dir_.path(), std::string("Program Files ") + c.arch + "\\Studio");
    const std::string log = JoinPath(dir_.path(), std::string("ORU-1001-") + c.arch + ".log");
    Received received;
    WindowPortHandlers handlers;
    handlers.on_message = [&](std::uint32_t message, std::uint64_t wparam, std::int64_t) {
      std::lock_guard<std::mutex> lock(received.mutex);
      // Only install-progress messages are kept, by their wparam.
      if (message == kWmInstallProgress) received.progress.push_back(wparam);
    };
    handlers.on_copy_data = [&](std::uint64_t, const std::u16string& text) {
      std::lock_guard<std::mutex> lock(received.mutex);
      received.events.push_back(Utf8FromWide(text));
    };
    std::string error;
    std::unique_ptr<WindowPort> port = OpenWindowPort(NewWindowId(), handlers, &error);
    ASSERT_NE(port, nullptr) << error;

    // A trailing separator and a value with blanks, as the installer passes them.
    const int code = RunExe(package, {"/VERYSILENT", "/NOPAGE", "/LANG=de", "/LOG=" + log, "/DIR=" + folder + "\\",
                                      "/ORUWIN=" + FormatWindowIdHex(port->window_id()), "/PID=1001", "clip token"});
    // Posted messages arrive on the port's own time.
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard<std::mutex> lock(received.mutex);
        // Polls up to 200 times at 10 ms, about two seconds, and stops once 100 has arrived.
        if (!received.progress.empty() && received.progress.back() == 100) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    port->Close();
    // The setup's own log is printed when the exit code is wrong.
    ASSERT_EQ(code, 0) << Read(log);

    // The installed program must be the payload byte for byte.
    EXPECT_EQ(Read(JoinPath(folder, "Studio.exe")), Read(Built("quorvane-demo-product.exe")));
    EXPECT_NE(Read(JoinPath(folder, "install-info.txt")).find("lang=de\n"), std::string::npos);
    // /DIR was passed with a trailing backslash, yet InstallPath must be the folder without it.
    // InstallName is that folder joined with exe_name.
    EXPECT_EQ(Registration(c.own), "PID=1001\nVersion=5.2.0.0\nInstallName=" + JoinPath(folder, "Studio.exe") +
                                       "\nInstallPath=" + folder + "\n");
    EXPECT_EQ(Registration(c.other), "") << "seen through the other view";
    // Exactly these four steps in this order; a missing or extra report fails.
    EXPECT_EQ(received.progress, (std::vector<std::uint64_t>{0, 10, 60, 100}));
    ASSERT_EQ(received.events.size(), 3u);
    // The first event carries the /PID value and has the package's architecture as its data; the
    // third is install_end.
    EXPECT_EQ(received.events[0].rfind("{\"pid\":1001,\"event\":\"install_start\",", 0), 0u) << received.events[0];
    EXPECT_NE(received.events[0].find("\"data\":\"" + std::string(c.arch) + "\"}"), std::string::npos);
    EXPECT_NE(received.events[2].find("\"event\":\"install_end\""), std::string::npos) << received.events[2];
    const std::string setup_log = Read(log);
    EXPECT_NE(setup_log.find("installing into [" + folder + "]"), std::string::npos) << setup_log;
    EXPECT_NE(setup_log.find("exit code 0"), std::string::npos) << setup_log;
  }
}

TEST_F(DemoSetupWin32, ExitsWithTheCodeAskedForAndInstallsOnlyWhenTold) {
  const std::string package = WritePackageFor("x64");
  struct Case {
    const char* behaviour;
    int code;
    bool installed;
  };
  // "7" exits with 7 and installs nothing; "3+installed" exits with 3 after installing.
  for (const Case& c : {Case{"7", 7, false}, Case{"3+installed", 3, true}}) {
    SCOPED_TRACE(c.behaviour);
    const std::string folder = JoinPath(dir_.path(), std::string("exit ") + c.behaviour);
    // No /PID= is passed, so the note's product_id 1001 selects the variable with the _1001
    // suffix.
    ScopedEnv exit_env("ORU_DEMO_SETUP_EXIT_1001", c.behaviour);
    EXPECT_EQ(RunExe(package, {"/VERYSILENT", "/DIR=" + folder}), c.code);
    EXPECT_EQ(PathExists(JoinPath(folder, "Studio.exe")), c.installed);
    // A registration must exist exactly when the product was installed. Nothing is cleared between
    // cases, which works because the first case installs nothing.
    EXPECT_EQ(Registration(RegView::k64Key).empty(), !c.installed);
  }
}

TEST_F(DemoSetupWin32, TheProductRecordsItsStart) {
  const std::string record = JoinPath(dir_.path(), "record.log");
  ScopedEnv env("ORU_DEMO_PRODUCT_RECORD", record);
  const std::string product = Built("quorvane-demo-product.exe");
  // The product runs once with two arguments, one holding a blank, and then with none; each run
  // must add one line.
  ASSERT_EQ(RunExe(product, {"--from-setup", "two words"}), 0);
  ASSERT_EQ(RunExe(product, {}), 0);
  const std::string lines = Read(record);
  // Each line starts with the product's own path, followed by its working directory.
  EXPECT_EQ(lines.rfind("exe=" + product + " cwd=", 0), 0u) << lines;
  EXPECT_NE(lines.find(" user="), std::string::npos) << lines;
  EXPECT_NE(lines.find(" args=[--from-setup][two words]\n"), std::string::npos) << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
  // The run without arguments ends the record with an empty args list.
  EXPECT_EQ(lines.substr(lines.size() - 6), "args=\n") << lines;
}

}  // namespace
}  // namespace oru::demo
