/*
 * Checks the analytics events OruMgr sends to the fixture's collector: one downloader_config after
 * each LoadServerXml, with a track-id request only when the load succeeds; downloader_download and
 * downloader_install begin and finish events and their attempt counts across a window retry; and
 * the fields of the analytics context. SetUp points the collector at the fixture server's "/sa"
 * path, stages events under the test folder and loads the local XML. Each test calls Deliver to
 * flush queued events before it reads the server.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "download_engine/file_store.h"
#include "orchestrator/orchestrator_test_fixture.h"
#include "orchestrator/oru_mgr.h"
#include "platform/file_util.h"
#include "telemetry/installer_analytics.h"

namespace oru::testing {
namespace {

class RunAnalyticsTest : public OrchestratorTest {
 protected:
  void SetUp() override {
    OrchestratorTest::SetUp();
    AnalyticsSetup setup;
    // Primary() is the fixture server's address, so events land where server_.Events reads them.
    setup.collectors = {Primary() + "/sa"};
    setup.staging_path = dir_.path() + "/oru_analytics";
    ConfigureAnalytics(setup);
    ASSERT_TRUE(OruMgr::Instance().LoadLocalXml());
  }
  // Points the runtime document at a port where nothing listens.
  void mgr_xml_host_down() { OruMgr::Instance().product_config().ServerHost = "http://127.0.0.1:9/"; }
  // Delivers what is queued before the server is read.
  void Deliver() { StopAnalytics(); }
};

TEST_F(RunAnalyticsTest, EachServerConfigurationLoadReportsWhatItBroughtAndAsksForTheTrackId) {
  OruMgr& mgr = OruMgr::Instance();
  InitAnalytics(kAnalyticsProject, kAnalyticsTrackingName, mgr.AnalyticsContextFor("en"));
  ASSERT_TRUE(mgr.LoadServerXml());
  Deliver();

  auto config = server_.Events("downloader_config");
  ASSERT_EQ(config.size(), 1u);
  const ServerRuntime& rt = mgr.server_runtime();
  const std::string& record = config[0].record;
  // Each value in the record must equal the one parsed into server_runtime_; pkg_size is an
  // unquoted number.
  EXPECT_NE(record.find("\"pkg_url\":\"" + rt.download_url + "\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"x64_pkg_md5\":\"" + rt.md5_64 + "\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"pkg_size\":" + rt.filesize + ","), std::string::npos) << record;
  // A successful load reports error code 0 with an empty message.
  EXPECT_NE(record.find("\"error_code\":0,\"error_msg\":\"\""), std::string::npos) << record;
  EXPECT_EQ(server_.Requests("trackid").size(), 1u);
}

TEST_F(RunAnalyticsTest, AFailedLoadReportsItsTransferErrorAndAsksNoTrackId) {
  // The transfer itself fails: nothing listens on the runtime document's host.
  mgr_xml_host_down();
  OruMgr& mgr = OruMgr::Instance();
  InitAnalytics(kAnalyticsProject, kAnalyticsTrackingName, mgr.AnalyticsContextFor("en"));
  EXPECT_FALSE(mgr.LoadServerXml());
  Deliver();

  auto config = server_.Events("downloader_config");
  ASSERT_EQ(config.size(), 1u);
  // Any non-zero code passes; the test only requires that the failure is not reported as 0.
  EXPECT_EQ(config[0].record.find("\"error_code\":0,"), std::string::npos) << config[0].record;
  EXPECT_TRUE(server_.Requests("trackid").empty());
}

// An engine that only counts the tasks handed to it; the test plays its
// callbacks.
class CountingEngine : public ns_PEM::IDownloaderManager {
 public:
  bool PauseTask(int32_t) override { return true; }
  bool ResumeTask(int32_t) override { return true; }
  int32_t AddTask(const std::string&, const std::string&, const std::string&, int32_t product_id, const std::string&,
                  const std::string&, int32_t, int32_t, int32_t, int32_t) override {
    ++added;
    return product_id;
  }
  bool RemoveTask(int32_t) override { return true; }
  int32_t GetTaskInfo(int32_t, ns_PEM::TaskInfo*) override { return 0; }
  bool RemoveTaskIfExists(int32_t) override { return true; }
  bool Shutdown() override { return true; }
  void SetNotifyWindow(int64_t, uint32_t) override {}
  void SetCallback(ns_PEM::IDownloaderManagerCallBack*) override {}
  std::string GetLastErrorText() const override { return {}; }
  int32_t GetTaskCount() const override { return 0; }
  bool RemoveAllTasks() override { return true; }
  int added = 0;
};

// A download the window restarted once: "begin" leaves once for the task,
// and "finish" counts every attempt of both downloads in "times".
TEST_F(RunAnalyticsTest, BeginOncePerTaskAndFinishCountsEveryAttempt) {
  OruMgr& mgr = OruMgr::Instance();
  InitAnalytics(kAnalyticsProject, kAnalyticsTrackingName, mgr.AnalyticsContextFor("en"));
  // The manager owns the engine after SetEngineForTesting; the reference is kept only to read the
  // count.
  auto owned = std::make_unique<CountingEngine>();
  CountingEngine& engine = *owned;
  mgr.SetEngineForTesting(std::move(owned));
  auto product = std::make_unique<DownTask>();
  product->product_id = 1001;
  product->type = PT_PRODUCT;
  product->url = "https://cdn.example.test/packages/Setup.exe";
  product->save_folder = Folder("save");
  DownTask& task = *product;
  mgr.tasks().push_back(std::move(product));

  // StartDownTask hands the first task to the engine, and RetryDownTask below hands the second.
  mgr.StartDownTask(PT_PRODUCT);
  mgr.OnPrepareDownload(1001);
  mgr.OnDownloadBegin(1001);
  mgr.OnAttemptBegin(1001, 0);
  // The window's retry, as its retry queue does it.
  ++task.down_retries;
  mgr.RetryDownTask(1001);
  EXPECT_EQ(engine.added, 2);
  mgr.OnPrepareDownload(1001);
  mgr.OnDownloadBegin(1001);
  // Attempts 0 for the first download and 0 and 1 for the second make three in all, the "times"
  // value expected on finish.
  mgr.OnAttemptBegin(1001, 0);
  mgr.OnAttemptBegin(1001, 1);
  // The second download brought the package: a program that installs fine.
  std::string bytes;
  // A copy of /bin/true serves as the package, so the install run exits with 0.
  ASSERT_TRUE(ReadWholeFile("/bin/true", bytes));
  task.package_path = task.save_folder + "Setup.exe";
  ASSERT_TRUE(WriteFileAtomically(task.package_path, bytes));
  ASSERT_EQ(chmod(task.package_path.c_str(), 0755), 0);
  std::string digest = ns_PEM::ComputeFileMd5(task.package_path);
  // The expected digest is the lowercase MD5 followed by a comma.
  for (char& ch : digest) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  task.expected_md5 = digest + ",";
  task.total_bytes = static_cast<int64_t>(bytes.size());
  // total_bytes is atomic, so its value is read with load().
  task.downloaded_bytes = task.total_bytes.load();
  // Marked downloaded so InstallTask accepts it without a real download.
  task.down_state = kDownDownloaded;
  mgr.BuildInstallPara("en");
  EXPECT_TRUE(mgr.InstallTask(PT_PRODUCT, nullptr));
  Deliver();

  auto downloads = server_.Events("downloader_download");
  std::vector<std::string> states;
  for (const auto& event : downloads) {
    const std::string& record = event.record;
    const size_t at = record.find("\"state\":\"");
    ASSERT_NE(at, std::string::npos) << record;
    // 9 is the length of "state":" so the substring is the value up to the next quote.
    states.push_back(record.substr(at + 9, record.find('"', at + 9) - at - 9));
    EXPECT_NE(record.find("\"type\":\"product\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"domain\":\"cdn.example.test\""), std::string::npos) << record;
    if (states.back() == "finish") {
      EXPECT_NE(record.find("\"times\":3,"), std::string::npos) << record;
    }
  }
  // Two downloads still give one begin, and only one finish, for the task.
  EXPECT_EQ(states, (std::vector<std::string>{"begin", "finish"}));
  auto installs = server_.Events("downloader_install");
  ASSERT_EQ(installs.size(), 2u);
  EXPECT_NE(installs[0].record.find("\"state\":\"begin\""), std::string::npos) << installs[0].record;
  EXPECT_NE(installs[1].record.find("\"state\":\"finish\""), std::string::npos) << installs[1].record;
  // One install run, so each install event carries times 1.
  for (const auto& install : installs) EXPECT_NE(install.record.find("\"times\":1,"), std::string::npos) << install.record;
  EXPECT_NE(installs[1].record.find("\"error_code\":0,"), std::string::npos) << installs[1].record;
  bool installing = false;
  // At least one pop event must name the installing screen.
  for (const auto& pop : server_.Events("downloader_pop")) {
    installing = installing || pop.record.find("\"pop_name\":\"installing\"") != std::string::npos;
  }
  EXPECT_TRUE(installing);
}

TEST_F(RunAnalyticsTest, ContextTakesTheServerNameOverTheLocalOneAndTheDeferredConsentFlag) {
  OruMgr& mgr = OruMgr::Instance();
  AnalyticsContext local = mgr.AnalyticsContextFor("de");
  EXPECT_EQ(local.product_name, mgr.product_config().ProductName);
  EXPECT_EQ(local.lang_code, "de");
  EXPECT_EQ(local.product_id, 1001);
  EXPECT_EQ(local.deferred_consent, mgr.product_config().PrivacyPost == "1");
  // A server name replaces the local one as it is, non-ASCII letters included.
  mgr.server_runtime().name = "Quorvane Studio Сервер";
  EXPECT_EQ(mgr.AnalyticsContextFor("de").product_name, "Quorvane Studio Сервер");
}

}  // namespace
}  // namespace oru::testing
