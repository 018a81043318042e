/*
 * Checks the console main window's port across threads. A second thread acts as the package,
 * posting progress and copy-data to the window's id. The main thread runs the message loop until
 * that thread quits it. Once the front end is gone, the test checks the log lines, the printed
 * output and the report store's remarks. Process locations point into a temporary directory for
 * the run and are restored afterwards.
 */
#include "ui/console_front_end.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "platform/locations.h"
#include "platform/window_port.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/scoped_temp_dir.h"
#include "support/test_clock.h"
#include "telemetry/report_store.h"

namespace oru::ui {
namespace {

using oru::testing::LogCapture;
using oru::testing::ScopedTempDir;

// Flushes and rewinds first, so everything written through the stream so far is read back from its
// start.
std::string ReadAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buffer[256];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  return text;
}

// What a package sends through the main window's port reaches the UI
// thread: progress is logged and shown, copy-data goes to the tracking
// report's installer messages.
TEST(ConsoleMainWindow, TakesProgressAndCopyDataFromItsPort) {
  ScopedTempDir dir;
  Locations saved = ProcessLocations();
  Locations locations = saved;
  // The window's id and port live under lock_dir, so the test redirects it into the temporary
  // directory.
  locations.lock_dir = dir.path() + "/";
  SetProcessLocationsForTesting(locations);
  ReportStore::Instance().ResetForTesting();
  LogCapture log;
  oru::testing::TestClock clock;
  // One temporary file takes both the output and the message boxes, so ReadAll sees everything
  // printed.
  std::FILE* out = std::tmpfile();
  {
    ConsoleFrontEnd front_end(clock, out, out);
    LanguageTable texts;
    auto window = front_end.ConstructMainWindow(texts);
    WindowId id = window->Create(WindowSpec{});
    ASSERT_NE(id, 0);
    std::thread package([&] {
      EXPECT_TRUE(PostWindowMessage(id, kWmInstallProgress, 40, 0));
      // 250 and -1 (all bits set, read back as a 32-bit -1) are logged but fall outside 0..100, so
      // they are not printed.
      EXPECT_TRUE(PostWindowMessage(id, kWmInstallProgress, 250, 0));
      EXPECT_TRUE(PostWindowMessage(id, kWmInstallProgress, static_cast<std::uint64_t>(-1), 0));
      EXPECT_TRUE(SendCopyData(id, u"{\"pid\":7,\"event\":\"install_start\",\"time\":\"123\",\"data\":\"abc\"}"));
      EXPECT_TRUE(PostWindowMessage(id, kWmInstallProgress, 100, 0));
      // Posting does not wait: quit once the last one went through.
      EXPECT_TRUE(oru::testing::WaitUntil([&] { return log.Count("progress = 100.") == 1; }));
      front_end.loop().Quit(0);
    });
    EXPECT_EQ(front_end.loop().RunUntilQuit(), 0);
    package.join();
  }
  SetProcessLocationsForTesting(saved);
  for (const char* line : {"[INFO] receive install progress = 40.", "[INFO] receive install progress = 250.",
                           "[INFO] receive install progress = -1.", "[INFO] receive install progress = 100."}) {
    EXPECT_EQ(log.Count(line), 1) << line << "\n" << log.All();
  }
  // Only the in-range values 40 and 100 reach the output.
  EXPECT_EQ(ReadAll(out), "installing: 40%\ninstalling: 100%\n");
  std::fclose(out);
  // The copy-data JSON turns into one remark keyed by its pid, holding event, time and data.
  EXPECT_EQ(ReportStore::Instance().Remarks2(), std::vector<std::string>{"{7:\"install_start,123,abc\"}"});
}

}  // namespace
}  // namespace oru::ui
