/*
 * Gives orchestrator tests a sandbox: every process location points into a temporary folder, the
 * process-wide singletons start from reset, and a local product server runs on a free port. The
 * demo product XML is rewritten to that port and written into the resource folder. RecordingClock
 * and RecordingNotify are fakes that keep what the orchestrator asked of them. A test that edits
 * xml_, for example with SetElement, must call WriteProductXml again, because SetUp writes the
 * file only once.
 */
#pragma once
// A sandboxed machine and a running product server for orchestrator tests:
// every location points into a temporary folder, the demo product XML is
// given through the resource override folder with the server's port, and
// the process-wide records start fresh.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "orchestrator/oru_mgr.h"
#include "platform/file_util.h"
#include "platform/locations.h"
#include "platform/system_info.h"
#include "product_server/product_server.h"
#include "product_server/server_config.h"
#include "server_api/service_endpoints.h"
#include "server_api/strategy_services.h"
#include "support/log_capture.h"
#include "support/scoped_temp_dir.h"
#include "telemetry/installer_analytics.h"
#include "telemetry/report_store.h"

namespace oru::testing {

// A clock whose waits return at once and are remembered.
class RecordingClock final : public Clock {
 public:
  // Returns one fixed instant, so values built from the current time are the same on every run.
  WallTime Now() const override { return WallTime(std::chrono::seconds(1767225600)); }
  Ticks NowTicks() const override { return Ticks(0); }
  // Records the requested duration and returns at once without waiting, so retry waits cost no
  // test time and tests can check the wait schedule through sleeps.
  bool SleepFor(std::chrono::milliseconds duration, std::stop_token) override {
    sleeps.push_back(duration);
    return true;
  }
  std::vector<std::chrono::milliseconds> sleeps;
};

// What the orchestrator told the window, from any thread.
class RecordingNotify : public OruNotifyHandler {
 public:
  struct Progress {
    int64_t total, downloaded;
    int32_t tasks, started;
  };
  // Each call stores the task's product_id paired with its result, in arrival order.
  void OnFinished(DownTask& task, int32_t result) override {
    std::lock_guard<std::mutex> lock(mu);
    finished.emplace_back(task.product_id, result);
  }
  void OnProgress(int64_t total, int64_t downloaded, int32_t tasks, int32_t started) override {
    std::lock_guard<std::mutex> lock(mu);
    progress.push_back({total, downloaded, tasks, started});
  }
  void OnInstall(DownTask& task, int32_t code) override {
    std::lock_guard<std::mutex> lock(mu);
    installed.emplace_back(task.product_id, code);
  }
  // Guards all three vectors; a test that reads them while worker threads may still report must
  // lock it too.
  std::mutex mu;
  std::vector<std::pair<int32_t, int32_t>> finished;
  std::vector<Progress> progress;
  std::vector<std::pair<int32_t, int32_t>> installed;
};

inline void ReplaceAllIn(std::string& text, const std::string& from, const std::string& to) {
  // The next search starts after the inserted text, so text that contains `from` inside `to` is
  // not matched again: replacing "a" with "aa" in "a" gives "aa" and stops.
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// Sets one element's text of the product XML ("<Name>...</Name>", first one).
inline void SetElement(std::string& xml, const std::string& name, const std::string& value) {
  // Both searches find the first occurrence on their own; the value goes between the first opening
  // tag and the first closing tag.
  size_t open = xml.find("<" + name + ">");
  size_t close = xml.find("</" + name + ">");
  // ASSERT_ in a void helper returns only from SetElement, not from the calling test; the name is
  // streamed into the failure message.
  ASSERT_NE(open, std::string::npos) << name;
  ASSERT_NE(close, std::string::npos) << name;
  // Skips the opening tag, which is the name plus its two angle brackets: "<Port>" found at 10
  // puts the value's start at 16.
  open += name.size() + 2;
  xml.replace(open, close - open, value);
}

class OrchestratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Locations loc;
    loc.temp_dir = Folder("tmp");
    loc.registry_dir = Folder("registry");
    loc.lock_dir = Folder("locks");
    loc.program_files = Folder("programs");
    loc.program_files_x86 = Folder("programs_x86");
    loc.common_documents = Folder("documents");
    loc.local_app_data = Folder("local_app_data");
    loc.desktop = Folder("desktop");
    // These system locations point at real machine paths, not into the sandbox.
    loc.system_root = "/";
    loc.windows_dir = "/";
    loc.system_dir = "/usr/bin";
    loc.disk_roots = {Folder("disk_d")};
    loc.resource_dir = Folder("resources");
    SetProcessLocationsForTesting(loc);
    locations_ = loc;
    MachineFacts facts;  // a 64-bit x64 machine
    SetMachineFactsForTesting(facts);
    SetServiceEndpoints(DefaultServiceEndpoints());
    ResetStrategyCachesForTesting();
    ReportStore::Instance().ResetForTesting();
    // Events of earlier tests wait in the analytics layer until it is set up.
    ResetAnalyticsForTesting();
    // ResetForTesting clears the clock pointer, so SetClock has to come after it; otherwise waits
    // fall back to the system clock.
    OruMgr::Instance().ResetForTesting();
    OruMgr::Instance().SetClock(&clock_);

    // Small stand-ins for the demo packages, so the server has digests.
    std::string packages = Folder("packages");
    for (const char* name : {"QuorvaneStudioSetup_x86.exe", "QuorvaneStudioSetup_x64.exe",
                             "QuorvaneStudioSetup_arm64.exe", "QuorvaneLaunchDeckSetup.exe", "QuorvaneHelperSetup.exe"}) {
      // Each file holds "package " plus its own name, so every package has different content and
      // its own digest.
      ASSERT_TRUE(WriteFileAtomically(packages + name, std::string("package ") + name));
    }
    product_server::ServerConfig config = product_server::DemoConfig(packages);
    // Port 0 lets the server pick a free port; port() then reads back the one actually bound.
    config.port = 0;
    std::string error;
    ASSERT_TRUE(server_.Start(config, &error)) << error;
    port_ = server_.port();
    xml_ = ReadFileForTesting(std::string(ORU_SOURCE_DIR) + "/resources/product.xml");
    // Both loopback hosts are rewritten, so the primary and the secondary address reach the same
    // test server.
    ReplaceAllIn(xml_, "127.0.0.1:18080", "127.0.0.1:" + std::to_string(port_));
    ReplaceAllIn(xml_, "127.0.0.2:18080", "127.0.0.2:" + std::to_string(port_));
    WriteProductXml();
  }

  // Undoes the process-wide state SetUp changed, so the next test starts clean even when this one
  // stopped early.
  void TearDown() override {
    ResetAnalyticsForTesting();
    server_.Stop();
    OruMgr::Instance().ResetForTesting();
    ReportStore::Instance().ResetForTesting();
    SetServiceEndpoints(DefaultServiceEndpoints());
    ResetStrategyCachesForTesting();
  }

  // Creates the folder on every call and returns it with a trailing slash, so callers append file
  // names directly: Folder("tmp") gives the temporary path plus "/tmp/".
  std::string Folder(const std::string& name) {
    std::string path = dir_.path() + "/" + name + "/";
    CreateDirectoryLevels(path);
    return path;
  }

  void WriteProductXml() { ASSERT_TRUE(WriteFileAtomically(locations_.resource_dir + "XML_106", xml_)); }

  std::string Primary() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Declared first, so it is destroyed last, after the server that serves files from it.
  ScopedTempDir dir_;
  Locations locations_;
  // OruMgr keeps a pointer to this clock; TearDown's ResetForTesting clears that pointer before
  // the fixture is destroyed.
  RecordingClock clock_;
  LogCapture log_;
  product_server::ProductServer server_;
  int port_ = 0;
  std::string xml_;
};

}  // namespace oru::testing
