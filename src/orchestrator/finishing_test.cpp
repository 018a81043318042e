/*
 * Drives the OruMgr singleton through starting the product and opening pages, after the fixture
 * has loaded the local XML. Small shell scripts are started as the product and as the browser.
 * Each writes its working folder and arguments to a file, which the test polls because the child
 * is detached. The fixture's log, report store and local server (server_) are then checked for the
 * start code, the page requests and their queries, and the logged lines.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "common/version_text.h"
#include "orchestrator/orchestrator_test_fixture.h"
#include "orchestrator/oru_mgr.h"
#include "platform/file_util.h"
#include "probes/platform_facts.h"
#include "probes/system_registry.h"

namespace oru::testing {
namespace {

// Adds 6 bits for each character and emits a byte whenever 8 bits are ready. It stops at the first
// '='. Only the low bits are read, so older bits that shift out of the 32-bit value do no harm.
std::string Base64Decode(const std::string& text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    bits = (bits << 6) | static_cast<uint32_t>(kAlphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

class FinishingTest : public OrchestratorTest {
 protected:
  void SetUp() override {
    OrchestratorTest::SetUp();
    // Every test starts from the loaded local configuration. A failed load aborts the test.
    ASSERT_TRUE(OruMgr::Instance().LoadLocalXml());
  }

  // A program that writes its folder and arguments to `out` (a real child).
  std::string Recorder(const std::string& folder, const std::string& name, const std::string& out) {
    std::string path = folder + name;
    // Writes to a .tmp file and then renames it, so WaitForFile never reads a half-written line.
    // The line is "$PWD|arguments".
    std::string script = "#!/bin/sh\necho \"$PWD|$*\" > \"" + out + ".tmp\"\nmv \"" + out + ".tmp\" \"" + out + "\"\n";
    EXPECT_TRUE(WriteFileAtomically(path, script));
    EXPECT_EQ(chmod(path.c_str(), 0755), 0);
    return path;
  }

  // The recorder's line once the detached child wrote it (a real process:
  // no clock of ours decides when it runs).
  std::string WaitForFile(const std::string& path) {
    std::string text;
    // Polls up to 500 times at 10 ms, roughly five seconds, and returns empty text if the file
    // never appears.
    for (int i = 0; i < 500 && !ReadWholeFile(path, text); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return text;
  }

  // Registers task 1001 and makes it the startup product. Its URL contains "cbs_down" for
  // OpenPackagePage. The returned reference stays valid because the task lives on the heap behind
  // the moved unique_ptr.
  DownTask& AddProduct() {
    auto task = std::make_unique<DownTask>();
    task->product_id = 1001;
    task->type = PT_PRODUCT;
    task->install_dir = Folder("programs/Quorvane/Quorvane Studio");
    task->exe = "QuorvaneStudio.exe";
    task->url = "http://127.0.0.1:1/cbs_down/QuorvaneStudioSetup_x64.exe";
    DownTask& ref = *task;
    OruMgr::Instance().tasks().push_back(std::move(task));
    OruMgr::Instance().product_config().StartupProduct = "1001";
    return ref;
  }
};

TEST_F(FinishingTest, ProductStartsWithItsArgumentsOrInItsFolder) {
  OruMgr& mgr = OruMgr::Instance();
  DownTask& task = AddProduct();
  std::string out = Folder("out") + "started";
  Recorder(task.install_dir, task.exe, out);
  task.start_args = "--from-installer --quiet";
  mgr.product_config().PrivacyPost = "0";
  mgr.run_state().Status = "1";
  EXPECT_TRUE(mgr.StartupProduct());
  // Only the part from '|' on is compared, because the folder is not set when there are arguments.
  EXPECT_EQ(WaitForFile(out).substr(WaitForFile(out).find('|')), "|--from-installer --quiet\n");
  EXPECT_EQ(mgr.run_state().Status, "0");
  EXPECT_EQ(ReportStore::Instance().Get("prodstartcode"), "42");
  EXPECT_EQ(ReportStore::Instance().Get("prodstarttime"), "1767225600");
  EXPECT_EQ(log_.Count("[INFO] startup ret=[42]:\n product=[" + task.install_dir + task.exe +
                       "] \n arg=[--from-installer --quiet] \n dir=[" + task.install_dir + "]"),
            1)
      << log_.All();

  // No arguments: started in its own folder.
  RemoveFile(out);
  task.start_args.clear();
  EXPECT_TRUE(mgr.StartupProduct());
  // install_dir ends with a separator and $PWD does not, so the last character is dropped.
  std::string folder = task.install_dir.substr(0, task.install_dir.size() - 1);
  EXPECT_EQ(WaitForFile(out), folder + "|\n");

  // Deferred consent: only the launch parameter.
  RemoveFile(out);
  mgr.product_config().PrivacyPost = "1";
  EXPECT_TRUE(mgr.StartupProduct());
  std::string line = WaitForFile(out);
  std::string param = line.substr(line.find('|') + 1);
  // Removes the newline that echo adds.
  param.pop_back();
  ASSERT_EQ(param.rfind("qvapplaunch://", 0), 0u) << param;
  std::string sign = GetClientSign("Quorvane");
  EXPECT_EQ(Base64Decode(param.substr(14)),
            "{\"client_actions\":[{\"action\":\"goto\",\"data\":{\"trackId\":\"" + sign +
                "\",\"pid\":\"1001\"},\"id\":\"\",\"module\":\"global\",\"StartUpArgs\":\"pop_privacy\"}]}");
  EXPECT_EQ(log_.Count("[INFO] StartupProduct, privacymode, params=[qvapplaunch://"), 1);

  // A product that is not there.
  RemoveFile(task.install_dir + task.exe);
  EXPECT_FALSE(mgr.StartupProduct());
  // A missing file yields code 2, the "file not found" case in ShellErrorText.
  EXPECT_EQ(ReportStore::Instance().Get("prodstartcode"), "2");
  // Without its install folder the product is never looked up on PATH.
  task.install_dir.clear();
  task.exe = "true";
  // With an empty install folder the program is the bare name "true". The start must still fail,
  // which shows the name is not resolved through PATH.
  EXPECT_FALSE(mgr.StartupProduct());
  EXPECT_EQ(ReportStore::Instance().Get("prodstartcode"), "2");
  mgr.product_config().StartupProduct = "4242";
  // An id with no matching task returns false without starting anything.
  EXPECT_FALSE(mgr.StartupProduct());
}

TEST_F(FinishingTest, FollowUpPagesAreVisitedSilentlyWithTheRunsIdentifiers) {
  OruMgr& mgr = OruMgr::Instance();
  DownTask& task = AddProduct();
  task.fallback_version = "13.2.0.7";
  mgr.product_config().isSilentJumpSuccess = "1";
  // The trailing ';' and the invalid entry leave exactly two requests: the welcome page and the
  // thank-you page.
  mgr.product_config().Url_Jump = Primary() + "/pages/welcome;not-a-page;";
  mgr.EffectiveForTesting().thank_you_page = Primary() + "/pages/thankyou?from=oru";
  mgr.OpenFollowUpPages();
  auto pages = server_.Requests("page");
  ASSERT_EQ(pages.size(), 2u);
  std::string query = "client_sign=" + GetClientSign("Quorvane") +
                      "&m_nProductID=1001&installtime=1767225600&product_version=13.2.0.7&oru_version=" +
                      InstallerVersionText(GetSelfVersion()) + "&scene_code=demo";
  EXPECT_EQ(pages[0].path, "/pages/welcome");
  EXPECT_EQ(pages[0].query, query);
  EXPECT_EQ(pages[1].path, "/pages/thankyou");
  EXPECT_EQ(pages[1].query, "from=oru&" + query);
  EXPECT_EQ(log_.Count("[WARN] jump url=[not-a-page] is invalid."), 1);
  EXPECT_EQ(log_.Count("[INFO] silent visit url=["), 2);
  EXPECT_EQ(log_.Count("curlcode=[0]."), 2) << log_.All();
  EXPECT_EQ(log_.Count("[INFO] isSilentJumpSuccess=1, silent open, skip browser."), 2);
  // The silent path records open code 0.
  EXPECT_EQ(ReportStore::Instance().Get("installpageopencode"), "0");
}

TEST_F(FinishingTest, BrowserFromTheRegistryOpensPages) {
  OruMgr& mgr = OruMgr::Instance();
  std::string out = Folder("out") + "browser";
  std::string browser = Recorder(Folder("programs/firefox"), "firefox", out);
  RegKey key;
  // Registered only in the 32-bit view, so AppPathOf reaches it after the native view misses.
  // chrome.exe is not registered, so firefox.exe is the one found.
  ASSERT_EQ(ProcessRegistry().CreateKey(RegHive::kLocalMachine,
                                        "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\firefox.exe",
                                        kKeyAllAccess, RegView::k32Key, &key),
            kErrorSuccess);
  ASSERT_EQ(key.SetString("", browser), kErrorSuccess);

  DownTask& task = AddProduct();
  (void)task;
  EXPECT_TRUE(mgr.OpenPackagePage());
  std::string line = WaitForFile(out);
  EXPECT_EQ(line.substr(line.find('|')), "|http://127.0.0.1:1/retry/QuorvaneStudioSetup_x64.exe\n");
  EXPECT_EQ(ReportStore::Instance().Get("browserdown"), "1");
  EXPECT_EQ(log_.Count("[INFO] priority browser open url=[http://127.0.0.1:1/retry/QuorvaneStudioSetup_x64.exe], ret=[42]."), 1);

  RemoveFile(out);
  mgr.server_runtime().install_error_url = Primary() + "/pages/install_error";
  EXPECT_TRUE(mgr.OpenInstallErrorPage());
  line = WaitForFile(out);
  EXPECT_EQ(line.substr(line.find('|')), "|" + Primary() + "/pages/install_error\n");

  RemoveFile(out);
  mgr.product_config().isSilentJumpSuccess = "0";
  // With silent mode off and report set, the browser's start result is recorded as the open code.
  EXPECT_TRUE(mgr.OpenPage(Primary() + "/pages/thankyou", true));
  WaitForFile(out);
  EXPECT_EQ(ReportStore::Instance().Get("installpageopencode"), "42");
}

}  // namespace
}  // namespace oru::testing
