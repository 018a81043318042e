// The deferred-consent download page in the real GTK window: the built
// `oru` (not in console mode) under its own Xvfb, against the product
// server with the demo product switched to that mode. The package answers
// slowly, so the page stays on the download; its screenshot goes to
// build/screenshots/privacy_download.png.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/e2e_sandbox.h"
#include "platform/file_util.h"
#include "support/child_process.h"
#include "support/demo_package_fixture.h"
#include "support/scoped_temp_dir.h"
#include "ui/toolkit/skin.h"
#include "xvfb_session.h"

namespace oru::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

std::string ScreenshotDir() {
  const char* dir = std::getenv("ORU_SCREENSHOT_DIR");
  return dir != nullptr && *dir != '\0' ? dir : ORU_SCREENSHOT_DIR;
}

TEST(PrivacyWindowTest, DownloadPageWithItsInstallArea) {
  if (geteuid() != 0) GTEST_SKIP() << "the installer needs administrator rights (root)";
  ScopedTempDir session_dir;
  XvfbSession session;
  if (const std::string why = session.Start(session_dir); !why.empty()) {
    GTEST_SKIP() << "the window needs a virtual X server here: " << why;
  }
  DemoSandbox sandbox;
  sandbox.Packages();
  int port = 0;
  std::unique_ptr<ChildProcess> server = StartDemoProductServer(ORU_PRODUCT_SERVER_BIN, sandbox.dir(), &port);
  ASSERT_NE(port, 0);
  httplib::Client admin("127.0.0.1", port);
  ASSERT_TRUE(admin.Post("/__admin/faults", R"({"endpoint":"package","delay_ms":5000,"times":-1})",
                         "application/json"));
  std::string xml = DemoProductXmlForPort(port);
  xml = std::regex_replace(xml, std::regex("<PrivacyPost>0<"), "<PrivacyPost>1<");
  fs::create_directories(sandbox.Path("resources"));
  ASSERT_TRUE(WriteFileAtomically(sandbox.Path("resources") + "/XML_106", xml));

  ChildOptions o;
  o.argv = {std::string(ORU_BIN_DIR) + "/oru"};
  o.env = {{"ORU_RESOURCE_DIR", sandbox.Path("resources")}};
  o.output_dir = sandbox.dir();
  ChildProcess oru(o);
  std::string log_path;
  auto log_has = [&](const std::string& text) {
    if (log_path.empty()) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(sandbox.Path("tmp"), ec); it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        if (ec) break;
        if (it->path().filename() == "qvORU.log") log_path = it->path().string();
      }
    }
    return !log_path.empty() && ReadFileForTesting(log_path).find(text) != std::string::npos;
  };
  ASSERT_TRUE(WaitUntil([&] { return log_has("[INFO] showInstallArea_PrivacyMode, completed"); }, seconds(60)))
      << (log_path.empty() ? "" : ReadFileForTesting(log_path)) << oru.Stderr();

  ChildProcess search({{FindProgram("xdotool"), "search", "--sync", "--onlyvisible", "--name", "Quorvane Studio"},
                       {},
                       {},
                       session_dir.path()});
  ASSERT_EQ(search.Wait(seconds(30)), 0) << search.Stderr();
  const std::string window = search.Stdout().substr(0, search.Stdout().find('\n'));
  // The window settles (the banner, the first progress tick) before the picture.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  fs::create_directories(ScreenshotDir());
  const std::string path = ScreenshotDir() + "/privacy_download.png";
  // What the screen shows over the window, the mask's caption buttons
  // included: a picture of the window alone leaves the places other windows
  // cover undefined (black without a compositor).
  ChildProcess geometry(
      {{FindProgram("xdotool"), "getwindowgeometry", "--shell", window}, {}, {}, session_dir.path()});
  ASSERT_EQ(geometry.Wait(seconds(30)), 0) << geometry.Stderr();
  std::map<std::string, std::string> at;
  std::istringstream lines(geometry.Stdout());
  for (std::string line; std::getline(lines, line);) {
    if (const size_t eq = line.find('='); eq != std::string::npos) at[line.substr(0, eq)] = line.substr(eq + 1);
  }
  const std::string crop = at["WIDTH"] + "x" + at["HEIGHT"] + "+" + at["X"] + "+" + at["Y"];
  ChildProcess import(
      {{FindProgram("import"), "-window", "root", "-crop", crop, "+repage", path}, {}, {}, session_dir.path()});
  ASSERT_EQ(import.Wait(seconds(30)), 0) << import.Stderr();
  std::string png;
  ASSERT_TRUE(ReadWholeFile(path, png));
  const std::optional<ui::ImageData> image = ui::DecodePng(png);
  ASSERT_TRUE(image.has_value());
  // The page with its install area open: 600 by 456.
  EXPECT_EQ(image->width, 600);
  EXPECT_EQ(image->height, 456);
  // The caption buttons' corners, outside their round shapes, show the page
  // beneath (blue), never black: the buttons blend with the page also where
  // no compositor blends windows.
  for (const int x : {538, 570}) {
    const uint32_t pixel = image->pixels[static_cast<size_t>(6) * image->width + x];
    const int sum = static_cast<int>(((pixel >> 16) & 0xff) + ((pixel >> 8) & 0xff) + (pixel & 0xff));
    EXPECT_GT(sum, 120) << "the caption button at x=" << x << " is drawn on black: " << std::hex << pixel;
  }

  oru.Signal(SIGTERM);
  EXPECT_EQ(oru.Wait(seconds(60)), 0) << ReadFileForTesting(log_path);
}

}  // namespace
}  // namespace oru::testing
