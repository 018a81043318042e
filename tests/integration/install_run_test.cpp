// A whole run below the window, in-process against the product server: the
// orchestrator prepares, builds its tasks, downloads with the real engine,
// verifies, runs real package processes and finishes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <thread>

#include "orchestrator/orchestrator_test_fixture.h"
#include "orchestrator/oru_mgr.h"
#include "platform/file_util.h"
#include "probes/installed_products.h"

namespace oru::testing {
namespace {

// Waits (real time: the engine's downloads are real) until every task of
// the run reported its end.
class WaitingNotify : public RecordingNotify {
 public:
  void OnFinished(DownTask& task, int32_t result) override {
    RecordingNotify::OnFinished(task, result);
    changed_.notify_all();
  }
  bool WaitForFinished(size_t count) {
    std::unique_lock<std::mutex> lock(mu);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return finished.size() >= count; });
  }

 private:
  std::condition_variable changed_;
};

class InstallRunTest : public OrchestratorTest {
 protected:
  void SetUp() override {
    OrchestratorTest::SetUp();
    // The packages are real programs; the server digests what it serves.
    for (const char* name : {"QuorvaneStudioSetup_x86.exe", "QuorvaneStudioSetup_x64.exe",
                             "QuorvaneStudioSetup_arm64.exe", "QuorvaneLaunchDeckSetup.exe", "QuorvaneHelperSetup.exe"}) {
      Package(name, "/bin/true");
    }
    OruMgr& mgr = OruMgr::Instance();
    ASSERT_TRUE(mgr.LoadLocalXml());
    ASSERT_TRUE(WriteFileAtomically(Folder("tmp/Quorvane/ORU") + "qvORU.log", "[INFO] start, fork=[0].\n"));
    mgr.product_config().PrivacyPost = "0";
    mgr.SetNotifyHandler(&notify_);
    mgr.SetMainWindow(0x2A);
    mgr.run_state().InstallPath = Folder("programs");
    fork_out_ = Folder("out") + "fork";
    std::string fork = Folder("bin") + "oru";
    ASSERT_TRUE(WriteFileAtomically(fork, "#!/bin/sh\necho \"$*\" > \"" + fork_out_ + "\"\n"));
    ASSERT_EQ(chmod(fork.c_str(), 0755), 0);
    mgr.SetSelfPathForTesting(fork);
    SetRelationIdsProviderForTesting([](int32_t id) { return std::vector<int32_t>{id}; });
  }
  void TearDown() override {
    SetRelationIdsProviderForTesting(nullptr);
    OrchestratorTest::TearDown();
  }

  void Package(const std::string& name, const std::string& program) {
    std::string bytes;
    ASSERT_TRUE(ReadWholeFile(program, bytes));
    std::string path = dir_.path() + "/packages/" + name;
    ASSERT_TRUE(WriteFileAtomically(path, bytes));
  }

  // Prepare, download every task, and install them in the window's order.
  void DownloadAll() {
    OruMgr& mgr = OruMgr::Instance();
    mgr.PrepareDown();
    for (int32_t type : {PT_DOTNET, PT_DEPENDENT, PT_PRODUCT}) mgr.StartDownTask(type);
    ASSERT_TRUE(notify_.WaitForFinished(mgr.tasks().size())) << log_.All();
  }

  std::string fork_out_;
  WaitingNotify notify_;
};

TEST_F(InstallRunTest, PreparesDownloadsVerifiesAndInstalls) {
  DownloadAll();
  OruMgr& mgr = OruMgr::Instance();
  ASSERT_EQ(mgr.tasks().size(), 2u);  // the product and the helper; the launch deck is a fork item
  for (const auto& [id, result] : notify_.finished) EXPECT_TRUE(result == 0 || result == 1) << id << ": " << result;
  DownTask* product = mgr.FindTask(1001);
  ASSERT_NE(product, nullptr);
  EXPECT_EQ(product->down_state.load(), kDownDownloaded);
  EXPECT_TRUE(PathExists(product->package_path));
  EXPECT_EQ(product->url, Primary() + "/packages/QuorvaneStudioSetup_x64.exe");
  EXPECT_EQ(mgr.run_state().Status, "1");
  // Every download finished: the fork-install copy was started once, hidden.
  std::string fork_line;
  for (int i = 0; i < 500 && !ReadWholeFile(fork_out_, fork_line); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(fork_line, "OnlyForkInstallDependent=1 HostLang= HostVersion= HostHwnd=42\n");
  EXPECT_EQ(log_.Count("[INFO] Fork install dependent: \n "), 1);

  mgr.BuildInstallPara("en");
  int done = 0;
  EXPECT_TRUE(mgr.InstallTask(PT_DOTNET, &done));
  EXPECT_TRUE(mgr.InstallTask(PT_DEPENDENT, &done));
  EXPECT_EQ(done, 1);
  EXPECT_TRUE(mgr.InstallTask(PT_PRODUCT, &done));
  EXPECT_EQ(product->install_state.load(), kInstalled);
  EXPECT_FALSE(PathExists(product->package_path));
  EXPECT_EQ(notify_.installed.size(), 2u);
  EXPECT_EQ(log_.Count("[INFO] RunExe ret=[0]."), 2) << log_.All();
}

// What the hidden copy does with the command line the host gave it: only
// the fork-install dependent is downloaded and installed.
TEST_F(InstallRunTest, ForkModeCopyInstallsOnlyTheForkDependent) {
  OruMgr& mgr = OruMgr::Instance();
  mgr.SetForkMode(true);
  mgr.SetHostVersion("5.2.0.0");
  DownloadAll();
  ASSERT_EQ(mgr.tasks().size(), 1u);
  DownTask& deck = *mgr.tasks()[0];
  EXPECT_EQ(deck.product_id, 1002);
  EXPECT_EQ(deck.type, PT_DEPENDENT);
  EXPECT_EQ(deck.down_state.load(), kDownDownloaded);
  // A fork copy never starts another one.
  EXPECT_EQ(log_.Count("Fork install dependent"), 0);
  mgr.BuildInstallPara("en");
  int done = 0;
  EXPECT_TRUE(mgr.InstallTask(PT_DEPENDENT, &done));
  EXPECT_EQ(done, 1);
  EXPECT_EQ(deck.install_state.load(), kInstalled);
}

TEST_F(InstallRunTest, RetrySkipsAPackageThatIsAlreadyThere) {
  DownloadAll();
  OruMgr& mgr = OruMgr::Instance();
  DownTask* product = mgr.FindTask(1001);
  ASSERT_NE(product, nullptr);
  product->down_state = kDownFailed;
  mgr.RetryDownTask(1001);
  EXPECT_EQ(log_.Count("[INFO] RetryDownTask, local package md5 matched server md5, skip redownload, task_id=[1001]"), 1)
      << log_.All();
  size_t requests = server_.Requests("package").size();
  EXPECT_EQ(product->install_state.load(), kInstallNone);
  EXPECT_EQ(server_.Requests("package").size(), requests);
}

TEST_F(InstallRunTest, DownloadFailureIsReportedAndTraced) {
  OruMgr& mgr = OruMgr::Instance();
  mgr.PrepareDown();
  ASSERT_FALSE(mgr.tasks().empty());
  // Neither the server nor its alias host has it: the size cannot be learned (code 5).
  mgr.tasks()[0]->url = Primary() + "/packages/Missing.exe";
  mgr.StartDownTask(PT_PRODUCT);
  ASSERT_TRUE(notify_.WaitForFinished(1)) << log_.All();
  EXPECT_EQ(notify_.finished[0].second, 5);
  mgr.tracer().Join();
  EXPECT_EQ(log_.Count("[INFO] [tracert] start, task_id=[1001], target=[127.0.0.1], reason=[5]."), 1) << log_.All();
  EXPECT_EQ(log_.Count("[INFO] [tracert] done, task_id=[1001], ok=[1]"), 1) << log_.All();
  auto reports = server_.LogReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].body.find("pid=1001, download err=5"), std::string::npos);
}

}  // namespace
}  // namespace oru::testing
