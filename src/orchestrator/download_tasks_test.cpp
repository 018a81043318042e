/*
 * Tests OruMgr's download callbacks on the process-wide instance. Each case puts DownTask entries
 * straight into its task list, drives the callbacks the engine would call, and checks the task
 * fields, ReportStore values, the RecordingNotify handler, the log and the fixture's report
 * server. Failure reports run on failure_reports() and traces on tracer(), each off the calling
 * thread, so tests join them before reading the server or the traced hosts. The cases that use the
 * real engine against a local HTTP server stop the tasks or shut the engine down at the end, so no
 * job outlives its test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "download_engine/file_store.h"
#include "orchestrator/orchestrator_test_fixture.h"
#include "orchestrator/oru_mgr.h"
#include "platform/file_util.h"
#include "support/child_process.h"
#include "support/http_test_server.h"

namespace oru::testing {
namespace {

// Loads the local XML config, seeds the log folder with a start line, and routes the manager's
// notifications to notify_, which every test reads.
class DownloadTasksTest : public OrchestratorTest {
 protected:
  void SetUp() override {
    OrchestratorTest::SetUp();
    ASSERT_TRUE(OruMgr::Instance().LoadLocalXml());
    std::string logs = Folder("tmp/Quorvane/ORU");
    ASSERT_TRUE(WriteFileAtomically(logs + "qvORU.log", "[INFO] start, fork=[0].\n"));
    OruMgr::Instance().SetNotifyHandler(&notify_);
  }

  DownTask& AddTask(int32_t id, int32_t type, bool forced = true) {
    auto task = std::make_unique<DownTask>();
    task->product_id = id;
    task->type = type;
    task->forced = forced;
    task->save_folder = Folder("save");
    task->url = "http://127.0.0.1:1/packages/p" + std::to_string(id) + ".exe";
    DownTask& ref = *task;
    OruMgr::Instance().tasks().push_back(std::move(task));
    return ref;
  }

  RecordingNotify notify_;
};

TEST_F(DownloadTasksTest, DigestsMatchWholeEntriesOnly) {
  const std::string d1 = "0123456789abcdef0123456789abcdef";
  const std::string d2 = "fedcba9876543210fedcba9876543210";
  struct Case {
    std::string digest, expected;
    bool match;
  };
  // Entries are compared whole, after trimming spaces and lower-casing. A trailing comma leaves an
  // empty last entry that matches nothing, upper-case digests match, and a digest embedded in a
  // longer entry or joined to another does not. A digest of any length other than 32 is refused
  // before the list is read, which covers the 31-character and empty cases.
  const Case cases[] = {
      {d1, d1, true},
      {d1, d2 + "," + d1, true},
      {d1, d1 + ",", true},
      {"0123456789ABCDEF0123456789ABCDEF", d1, true},
      {d1, " " + d1 + " ", true},
      {d1, "xx" + d1 + "yy", false},  // occurs, but is no entry of its own
      {d1, d1 + d2, false},
      {d1.substr(0, 31), d1, false},
      {"", ",", false},
      {d1, "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(DigestInList(c.digest, c.expected), c.match) << c.digest << " in " << c.expected;
}

TEST_F(DownloadTasksTest, CallbacksFillTheTaskAndTheReport) {
  OruMgr& mgr = OruMgr::Instance();
  DownTask& task = AddTask(1001, PT_PRODUCT);
  // OnFileName joins save_folder and the name into package_path; for a product task it also writes
  // that path plus ".~P2S" into run_state.
  mgr.OnFileName(1001, "Setup.exe");
  EXPECT_EQ(task.package_path, Folder("save") + "Setup.exe");
  EXPECT_EQ(mgr.run_state().TmpPackagePath, Folder("save") + "Setup.exe.~P2S");
  mgr.OnDownloadBegin(1001);
  EXPECT_EQ(task.down_state.load(), kDownDownloading);
  // NowSeconds reads the fixture's clock. The same second becomes first_retry_time because
  // OnAttemptBegin sets it only while it is still 0.
  EXPECT_EQ(task.down_start_time, 1767225600);
  mgr.OnAttemptBegin(1001, 2);
  EXPECT_EQ(task.attempts, 2);
  EXPECT_EQ(mgr.first_retry_time(), 1767225600);
  EXPECT_EQ(ReportStore::Instance().Get("retrytips"), "2");
  mgr.OnSegmentHost(1001, "127.0.0.1");
  mgr.OnSegmentHost(1001, "127.0.0.2");
  // host_messages_ keeps only the latest address per task, while ReportStore keeps each of the two
  // addresses.
  EXPECT_EQ(mgr.HostMessage(1001), "127.0.0.2");
  EXPECT_EQ(ReportStore::Instance().CdnAddresses().size(), 2u);
  mgr.OnFileDigest(1001, "abc");
  mgr.OnDigestMatched(1001);
  mgr.OnFileError(1001, 3, 28);
  mgr.OnPackageInfoFailed(1001, 7);
  mgr.OnDnsCacheCleared(1001, 22);
  mgr.OnThreadBuffer(1001, 8, 65536);
  EXPECT_EQ(task.threads, 8);
  EXPECT_EQ(task.buffer, 65536);
  EXPECT_EQ(ReportStore::Instance().Get("downpackagemd5"), "abc");
  std::vector<std::string> remarks = ReportStore::Instance().Remarks1();
  // Remarks are one-key JSON objects in call order. The values passed with true to AddRemark are
  // quoted, those passed with false are not; "3-28" is kind and system error joined by '-'.
  std::vector<std::string> expected = {"{\"filemd5_1001\":\"abc\"}", "{\"matchmd5_1001\":1}",
                                       "{\"pkg_opt_failed_1001\":\"3-28\"}", "{\"get_pkg_info_failed_1001\":7}",
                                       "{\"clear_dns_cache_1001\":22}"};
  EXPECT_EQ(remarks, expected);
  EXPECT_EQ(log_.Count("[INFO] get pkg info failed! task_id=[1001], err=[7]."), 1);
  EXPECT_EQ(log_.Count("[INFO] clear dns cache, task_id=[1001], err=[22]."), 1);
  EXPECT_EQ(log_.Count("[INFO] download, task_id=[1001], thread=[8], buffer=[65536]."), 1);
  // Events of unknown tasks change nothing.
  mgr.OnFileDigest(4242, "zzz");
  EXPECT_EQ(ReportStore::Instance().Get("downpackagemd5"), "abc");
}

TEST_F(DownloadTasksTest, ProgressCountsOnlyTasksThatStarted) {
  OruMgr& mgr = OruMgr::Instance();
  AddTask(1001, PT_PRODUCT);
  AddTask(1003, PT_DEPENDENT);
  // A task counts as started only when both its total and its downloaded bytes are above 0. After
  // the zero call, started is 1 while tasks is 2; after 10 of 500, the total is 1000 + 500 and
  // both tasks count.
  mgr.OnProgress(1001, 100, 1000, 50);
  mgr.OnProgress(1003, 0, 0, 0);  // size still unknown
  ASSERT_EQ(notify_.progress.size(), 2u);
  EXPECT_EQ(notify_.progress[1].total, 1000);
  EXPECT_EQ(notify_.progress[1].downloaded, 100);
  EXPECT_EQ(notify_.progress[1].tasks, 2);
  EXPECT_EQ(notify_.progress[1].started, 1);
  mgr.OnProgress(1003, 10, 500, 5);
  EXPECT_EQ(notify_.progress.back().total, 1500);
  EXPECT_EQ(notify_.progress.back().started, 2);
}

TEST_F(DownloadTasksTest, OptionalDependentFailureDoesNotStopTheRun) {
  OruMgr& mgr = OruMgr::Instance();
  AddTask(1003, PT_DEPENDENT, /*forced=*/false);
  // A non-forced dependent's failure records the code and the bind failure, and reports OnFinished
  // with 0 instead of 12. It returns before any trace or failure report, so the server gets
  // nothing.
  mgr.OnFailed(1003, 12);
  ASSERT_EQ(notify_.finished.size(), 1u);
  EXPECT_EQ(notify_.finished[0], std::make_pair(1003, 0));
  EXPECT_EQ(mgr.FindTask(1003)->down_state.load(), kDownFailed);
  EXPECT_EQ(mgr.FindTask(1003)->down_code, 12);
  EXPECT_EQ(ReportStore::Instance().BindRecords()[1003].down_fail, 12);
  mgr.failure_reports().Join();
  EXPECT_TRUE(server_.LogReports().empty());
}

// The fork copy starts once every download has ended: a non-forced
// dependent's failure (at whatever byte count, before or after the others
// completed) ends its download as well; one still under way holds it back.
TEST_F(DownloadTasksTest, ForkCopyStartsWhenEveryDownloadHasEnded) {
  struct Case {
    const char* name;
    bool dependent_forced;
    bool dependent_fails_first;
    int64_t dependent_bytes;  // what arrived of its 1000 before it failed
    bool fork_started;
  };
  const Case cases[] = {
      {"optional failed at 0/0, then the product completes", false, true, 0, true},
      {"optional failed half-way, then the product completes", false, true, 500, true},
      {"the product completes, then the optional fails", false, false, 0, true},
      {"a forced dependent that failed", true, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OruMgr& mgr = OruMgr::Instance();
    // ResetForTesting clears the shared instance, so the clock, config, handler and test hooks are
    // set again for each case.
    mgr.ResetForTesting();
    mgr.SetClock(&clock_);
    ASSERT_TRUE(mgr.LoadLocalXml());
    mgr.SetNotifyHandler(&notify_);
    mgr.SetSelfPathForTesting("/bin/true");
    mgr.SetForkInstallDependentForTesting(true);
    mgr.run_state().AgreeExtInstall = "1";
    log_.Clear();
    AddTask(1001, PT_PRODUCT);
    AddTask(1003, PT_DEPENDENT, c.dependent_forced);
    auto dependent_fails = [&] {
      // With 0 bytes the dependent fails before learning its size. AllDownloadsSettled skips a
      // failed non-forced dependent entirely, so partial bytes never break the equal-sums check.
      if (c.dependent_bytes > 0) mgr.OnProgress(1003, c.dependent_bytes, 1000, 10);
      mgr.OnFailed(1003, 12);
    };
    if (c.dependent_fails_first) dependent_fails();
    mgr.OnProgress(1001, 2000, 2000, 10);
    // 2000 of 2000 make the product's sums equal; OnComplete marks it downloaded and then checks
    // whether every download has ended.
    mgr.OnComplete(1001, 0);
    if (!c.dependent_fails_first) dependent_fails();
    // A failed forced dependent is not kDownDownloaded, so AllDownloadsSettled returns false and
    // no fork line appears. In the third case it is OnFailed that finds every download ended.
    EXPECT_EQ(log_.Count("[INFO] Fork install dependent: "), c.fork_started ? 1 : 0) << log_.All();
    mgr.failure_reports().Join();
  }
}

TEST_F(DownloadTasksTest, RepeatedFailureCodeIsReportedOnceAndTracedOncePerHost) {
  OruMgr& mgr = OruMgr::Instance();
  std::vector<std::string> traced;
  std::mutex traced_mu;
  mgr.tracer().SetRunnerForTesting([&](const std::vector<std::string>& argv, std::string* out, int* code) {
    std::lock_guard<std::mutex> lock(traced_mu);
    // The last argv element is the traced host.
    traced.push_back(argv.back());
    out->clear();
    *code = 0;
    return true;
  });
  AddTask(1001, PT_PRODUCT);
  AddTask(1002, PT_DEPENDENT);  // forced
  mgr.OnSegmentHost(1002, "127.0.0.9");
  // Code 22 is a network failure and is traced, but each host is traced only once, so the repeat
  // for 1001 adds no trace; code 12 is not traced at all.
  mgr.OnFailed(1001, 22);
  mgr.OnFailed(1002, 22);
  mgr.OnFailed(1001, 22);
  mgr.OnFailed(1001, 12);  // not a network failure: no trace
  mgr.tracer().Join();
  mgr.failure_reports().Join();
  // The key for code 22 is 1022. All three code-22 failures are counted, though only one report
  // goes out for that code.
  EXPECT_EQ(mgr.FailureCount(1022), 3);
  // The reports go out side by side: their order is not the failures' order.
  auto reports = server_.LogReports();
  // One report goes out per code, naming the first task that failed with it: 1001 for both 22 and
  // 12.
  ASSERT_EQ(reports.size(), 2u);
  std::vector<std::string> remarks;
  for (const auto& report : reports) {
    for (const char* remark : {"pid=1001, download err=22", "pid=1001, download err=12"}) {
      if (report.body.find(std::string("\"remark\":\"") + remark + "\"") != std::string::npos) remarks.push_back(remark);
    }
  }
  std::sort(remarks.begin(), remarks.end());
  EXPECT_EQ(remarks, (std::vector<std::string>{"pid=1001, download err=12", "pid=1001, download err=22"}));
  // The task's address host when no segment host was reported; the segment host otherwise.
  std::vector<std::string> expected = {"127.0.0.1", "127.0.0.9"};
  std::sort(traced.begin(), traced.end());
  EXPECT_EQ(traced, expected);
  ASSERT_EQ(notify_.finished.size(), 4u);
  // Every OnFailed ends with OnFinished carrying the code in call order, so index 1 is 1002's
  // failure.
  EXPECT_EQ(notify_.finished[1], std::make_pair(1002, 22));
}

TEST_F(DownloadTasksTest, UserCancelIsNeitherReportedNorCounted) {
  OruMgr& mgr = OruMgr::Instance();
  AddTask(1001, PT_PRODUCT);
  // 13 is the engine's cancel result here: OnFailed notifies and returns before claiming a
  // failure, so nothing is counted or sent.
  mgr.OnFailed(1001, 13);
  ASSERT_EQ(notify_.finished.size(), 1u);
  EXPECT_EQ(notify_.finished[0], std::make_pair(1001, 13));
  EXPECT_EQ(mgr.FailureCount(1013), 0);
  mgr.failure_reports().Join();
  EXPECT_TRUE(server_.LogReports().empty());
}

TEST_F(DownloadTasksTest, FailureReportIsSentOffTheEngineThread) {
  // The server holds the upload; the engine's worker must not wait for it.
  ASSERT_TRUE(server_.SetFault("logupload", product_server::Fault::Delay(1500)));
  ASSERT_TRUE(server_.SetFault("logreport", product_server::Fault::Delay(1500)));
  OruMgr& mgr = OruMgr::Instance();
  AddTask(1001, PT_PRODUCT);
  // With both upload endpoints delayed by 1500 ms, OnFailed still notifies at once; the report
  // appears only once failure_reports is joined.
  mgr.OnFailed(1001, 12);
  ASSERT_EQ(notify_.finished.size(), 1u);
  EXPECT_TRUE(server_.LogReports().empty());
  mgr.failure_reports().Join();
  auto reports = server_.LogReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].body.find("\"remark\":\"pid=1001, download err=12\""), std::string::npos) << reports[0].body;
}

TEST_F(DownloadTasksTest, FailureLineCarriesTheEnginesCause) {
  OruMgr& mgr = OruMgr::Instance();
  mgr.tracer().SetRunnerForTesting([](const std::vector<std::string>&, std::string* out, int* code) {
    out->clear();
    *code = 0;
    return true;
  });
  HttpTestServer packages;
  ASSERT_TRUE(packages.ok()) << packages.error();
  packages.AddFault("/packages/p1001.exe", Fault::Status(404));
  DownTask& task = AddTask(1001, PT_PRODUCT);
  task.url = packages.Url("/packages/p1001.exe");
  mgr.StartDownTask(PT_PRODUCT);
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(notify_.mu);
        return !notify_.finished.empty();
      },
      std::chrono::seconds(60)));
  // The engine turns the 404 into result 5, and its last error text goes into the failure line.
  // Code 5 is a network failure, so the stub runner takes the trace.
  EXPECT_EQ(log_.Count("[ERROR] download failed, task_id=[1001], err=[5], cause=[HTTP 404]."), 1) << log_.All();
  mgr.tracer().Join();
  mgr.ShutdownEngine();
}

TEST_F(DownloadTasksTest, RetryKeepsAPackageWithAnExpectedDigestOnly) {
  OruMgr& mgr = OruMgr::Instance();
  DownTask& task = AddTask(1001, PT_PRODUCT);
  task.package_path = Folder("save") + "Setup.exe";
  ASSERT_TRUE(WriteFileAtomically(task.package_path, "package bytes"));
  std::string digest = ns_PEM::ComputeFileMd5(task.package_path);
  // RetryDownTask lower-cases the computed digest before matching and logging, so the expected log
  // text needs the lower-case form.
  for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  task.down_state = kDownFailed;
  task.install_state = kInstallFailed;

  // A whole entry matches: the package is kept and only its install runs
  // again. (This case first: it starts no engine job whose callbacks would
  // change the task under the test.)
  task.expected_md5 = "ffffffffffffffffffffffffffffffff," + digest;
  // The second entry matches whole, so only install_state is reset; down_state stays failed
  // because the early return skips the other resets.
  mgr.RetryDownTask(1001);
  EXPECT_EQ(log_.Count("[INFO] RetryDownTask, local package md5 matched server md5, skip redownload, task_id=[1001], md5=[" +
                       digest + "]."),
            1)
      << log_.All();
  EXPECT_EQ(task.install_state.load(), kInstallNone);
  EXPECT_EQ(task.down_state.load(), kDownFailed);

  // The digest inside a longer entry is no match: the task goes back to the
  // engine. Only what RetryDownTask does itself is checked; the engine's job
  // runs on its own threads.
  task.expected_md5 = "00" + digest + ",";
  task.install_state = kInstallFailed;
  mgr.RetryDownTask(1001);
  EXPECT_EQ(log_.Count("skip redownload"), 1);
  // The task now runs in the engine on its own threads; wait up to 30 s for its handle line.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (log_.Count("[INFO] handle type=[0], pid=[1001], taskid=[1001]") == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(log_.Count("[INFO] handle type=[0], pid=[1001], taskid=[1001]"), 1) << log_.All();
  // StopAllTasks removes every task from the engine, so this job does not run into the next test.
  mgr.StopAllTasks();
}

TEST_F(DownloadTasksTest, PublicAddressProbeRunsOncePerRunAndIsJoinedAtShutdown) {
  OruMgr& mgr = OruMgr::Instance();
  mgr.product_config().PrivacyPost = "0";
  AddTask(1001, PT_PRODUCT);
  AddTask(1003, PT_DEPENDENT);
  // PrivacyPost is not "1", so the probe may start, but public_ip_started_ lets only the first
  // call start a thread. Every call still logs, so 1001's line appears twice.
  mgr.OnPrepareDownload(1001);
  mgr.OnPrepareDownload(1003);
  mgr.OnPrepareDownload(1001);
  mgr.ShutdownEngine();  // joins the probe: its line is in the log now
  EXPECT_EQ(log_.Count("[INFO] prepare download, task_id=[1001]."), 2);
  EXPECT_EQ(log_.Count("[INFO] client_ip=[203.0.113.10]."), 1) << log_.All();
  // Exactly one lookup reached either address service on the fixture server.
  EXPECT_EQ(server_.Requests("ip").size() + server_.Requests("myip").size(), 1u);
}

TEST_F(DownloadTasksTest, DeferredConsentRunsNoPublicAddressProbe) {
  OruMgr& mgr = OruMgr::Instance();
  mgr.product_config().PrivacyPost = "1";
  AddTask(1001, PT_PRODUCT);
  // PrivacyPost "1" skips StartPublicIpProbe, so no lookup thread or request happens.
  mgr.OnPrepareDownload(1001);
  mgr.ShutdownEngine();
  EXPECT_EQ(log_.Count("client_ip"), 0);
  EXPECT_TRUE(server_.Requests("ip").empty());
}

TEST_F(DownloadTasksTest, StartHandsEveryTaskOfTheTypeToTheEngine) {
  OruMgr& mgr = OruMgr::Instance();
  DownTask& product = AddTask(1001, PT_PRODUCT);
  product.version = "13.2.0";
  product.expected_md5 = "aa,bb";
  AddTask(1002, PT_DEPENDENT);
  // Only tasks of the given type go to the engine, each address is recorded in ReportStore, and
  // Status becomes "1" after the loop.
  mgr.StartDownTask(PT_PRODUCT);
  EXPECT_EQ(mgr.run_state().Status, "1");
  EXPECT_EQ(log_.Count("[INFO] OruMgr StartDownTask: 1001, " + Folder("save") + ", 13.2.0, aa,bb"), 1) << log_.All();
  EXPECT_EQ(log_.Count("StartDownTask: 1002"), 0);
  EXPECT_EQ(ReportStore::Instance().CdnUrls().count(product.url), 1u);
  mgr.StopAllTasks();
}

}  // namespace
}  // namespace oru::testing
