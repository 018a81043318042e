// Whole runs of the installer reporting analytics events to the reference
// product server's collector, and keeping them when the collector is away.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <httplib.h>

#include <filesystem>

#include "e2e/e2e_sandbox.h"
#include "platform/file_util.h"
#include "support/child_process.h"
#include "support/scoped_temp_dir.h"

namespace oru {
namespace {

using testing::ChildOptions;
using testing::ChildProcess;
using testing::ReadFileForTesting;
using testing::ScopedTempDir;
using testing::WaitUntil;

// A stored record of the start event, as the admin read shows it.
constexpr char kStartupRecord[] = "\"event\":\"downloader_startup\",\"lib\"";

// Counts overlapping matches too, because each search resumes one character past the previous hit:
// "aa" in "aaa" is found at 0 and at 1, giving 2.
size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Runs the installer as a child inside the sandbox of SandboxE2eTest, against the product server
// built from ORU_PRODUCT_SERVER_BIN.
class AnalyticsE2eTest : public testing::SandboxE2eTest {
 protected:
  int StartProductServer() { return SandboxE2eTest::StartProductServer(ORU_PRODUCT_SERVER_BIN); }

  // One run up to its message loop, ended as a user's logout would end it.
  void RunOnce() {
    // The log is deleted before each run, so the wait below can only match this run's
    // "MessageLoop" line and last_log_ holds this run alone.
    std::string log_path = dir_.Child("Quorvane/ORU/qvORU.log");
    std::filesystem::remove(log_path);
    ChildProcess oru(InstallerOptions());
    auto log = [&] { return PathExists(log_path) ? ReadFileForTesting(log_path) : std::string(); };
    // Start-up must have reached the message loop before the run is stopped; the log text is
    // printed when the wait gives up.
    ASSERT_TRUE(WaitUntil([&] { return log().find("[INFO] MessageLoop\n") != std::string::npos; })) << log();
    // SIGTERM is how a logout ends the run, and the installer is expected to leave with status 0
    // after it.
    oru.Signal(SIGTERM);
    EXPECT_EQ(oru.Wait(), 0) << log();
    last_log_ = log();
  }

  // Reads the server's admin listing of stored events of one name; when the admin cannot be
  // reached a marker text is returned, so a count of 0 still shows why.
  std::string Events(int port, const std::string& name) {
    httplib::Client admin("127.0.0.1", port);
    auto answer = admin.Get("/__admin/events?event=" + name);
    return answer ? answer->body : std::string("(admin unreachable)");
  }

  std::string StagingPath() { return dir_.Child("oru_analytics"); }

  std::string last_log_;
};

TEST_F(AnalyticsE2eTest, EveryRunReportsItsStartWithTheSuperProperties) {
  if (geteuid() != 0) GTEST_SKIP() << "a full run needs administrator rights (root)";
  int port = StartProductServer();
  ASSERT_NE(port, 0);
  // Points the installer's product description at this server's port before the run.
  ASSERT_TRUE(WriteFileAtomically(resources_ + "/XML_106", testing::DemoProductXmlForPort(port)));
  RunOnce();

  std::string events = Events(port, "downloader_startup");
  EXPECT_EQ(CountOf(events, kStartupRecord), 1u) << events;
  // Each super property only has to appear somewhere in the listing: the text is searched, not
  // parsed.
  for (const char* part : {"\"lib\":{\"$lib\":\"cpp\"", "\"pid\":1001", "\"pname\":\"Quorvane Studio\"",
                           "\"tid\":\"UA-Oru-Web\"", "\"ostype\":\"windows\""}) {
    EXPECT_NE(events.find(part), std::string::npos) << part << " in " << events;
  }
  EXPECT_NE(last_log_.find("[INFO] report EVENT_STARTUP after all super properties set."), std::string::npos)
      << last_log_;
  EXPECT_NE(last_log_.find("[INFO] analytics, event=[downloader_startup]."), std::string::npos) << last_log_;
}

TEST_F(AnalyticsE2eTest, EventsWaitInTheStagingFileWhileTheCollectorIsAwayAndLeaveFirstNextRun) {
  if (geteuid() != 0) GTEST_SKIP() << "a full run needs administrator rights (root)";
  int port = StartProductServer();
  ASSERT_NE(port, 0);
  std::string xml = testing::DemoProductXmlForPort(port);
  // The two collector addresses the demo description lists for this port; the test stops if the
  // description does not contain them in this exact form.
  const std::string collectors = "http://127.0.0.1:" + std::to_string(port) + "/sa,http://127.0.0.2:" +
                                 std::to_string(port) + "/sa";
  size_t at = xml.find(collectors);
  ASSERT_NE(at, std::string::npos) << xml;
  std::string away = xml;
  // Swapped for a single collector on port 9 of the loopback address, and the run's flush is then
  // expected to fail.
  away.replace(at, collectors.size(), "http://127.0.0.1:9/sa");
  ASSERT_TRUE(WriteFileAtomically(resources_ + "/XML_106", away));
  RunOnce();
  EXPECT_NE(last_log_.find("[ERROR] analytics flush failed! event=[downloader_startup]"), std::string::npos)
      << last_log_;
  ASSERT_TRUE(PathExists(StagingPath())) << "unsent records are kept for the next run";
  EXPECT_NE(ReadFileForTesting(StagingPath()).find("downloader_startup"), std::string::npos);
  // The failed run must have stored nothing on the server; its record lives only in the staging
  // file.
  EXPECT_EQ(CountOf(Events(port, "downloader_startup"), kStartupRecord), 0u);

  // The second run gets the reachable collectors back and must send the kept record before or with
  // its own.
  ASSERT_TRUE(WriteFileAtomically(resources_ + "/XML_106", xml));
  RunOnce();
  std::string events = Events(port, "downloader_startup");
  EXPECT_EQ(CountOf(events, kStartupRecord), 2u) << "the kept one and this run's: " << events;
  // A missing staging file counts as empty, so either removing the file or emptying it of sent
  // records passes.
  std::string staged = PathExists(StagingPath()) ? ReadFileForTesting(StagingPath()) : std::string();
  EXPECT_EQ(staged.find("downloader_startup"), std::string::npos) << "sent records leave the staging file";
}

}  // namespace
}  // namespace oru
