/*
 * Drives the GTK end-to-end runs. UserDriver runs an AT-SPI wait script, xdotool and the import
 * tool in its work folder; it keeps the first failure, and every later call returns at once.
 * GtkRunWindow takes the backend that StartBackend made and builds the toolkit, services, dialog
 * presenter and window from it. It binds them to the OruMgr singleton, then runs the loop while a
 * driver thread plays the user. DemoRunSetUp starts the product server and prepares the process
 * singletons, and its TearDown resets them.
 */
#include "gtk_run_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "orchestrator/oru_mgr.h"
#include "platform/file_util.h"
#include "platform/locations.h"
#include "platform/system_info.h"
#include "probes/installed_products.h"
#include "probes/platform_facts.h"
#include "product_server/server_config.h"
#include "server_api/service_endpoints.h"
#include "server_api/strategy_services.h"
#include "support/child_process.h"
#include "support/demo_product_xml.h"
#include "support/demo_run_process.h"
#include "telemetry/installer_analytics.h"
#include "telemetry/report_store.h"
#include "ui/toolkit/gtk/gtk_backend.h"
#include "ui/toolkit/skin.h"
#include "xvfb_session.h"

namespace oru::testing {
namespace {

using namespace std::chrono_literals;

// Reads one "name x y width height" record after another, stopping at the first one that does not
// parse; a repeated name keeps its last extents. For example, "frame 100 80 600 456" gives frame
// at (100, 80), 600 wide and 456 high.
std::map<std::string, Extents> ParseExtents(const std::string& text) {
  std::map<std::string, Extents> out;
  std::istringstream lines(text);
  std::string name;
  Extents e;
  while (lines >> name >> e.x >> e.y >> e.width >> e.height) out[name] = e;
  return out;
}

}  // namespace

// An unset or empty variable both fall back to the compiled-in folder.
std::string ScreenshotDir() {
  const char* dir = std::getenv("ORU_SCREENSHOT_DIR");
  return dir != nullptr && *dir != '\0' ? dir : ORU_SCREENSHOT_DIR;
}

std::map<std::string, Extents> UserDriver::WaitFor(const std::vector<std::string>& names, const std::string& what) {
  if (!ok()) return {};
  // The names after the script's own arguments may carry a leading "-", which the script reads as
  // a name that must be absent.
  std::vector<std::string> argv = {SystemPython(), ORU_ATSPI_WAIT_SCRIPT, "60"};
  argv.insert(argv.end(), names.begin(), names.end());
  ChildProcess finder({argv, {}, {}, work_dir_});
  // Anything but exit 0 within 90 seconds fails the driver, and an empty map is returned, so a
  // later Click reports "no extents".
  if (finder.Wait(90s) != 0) {
    Fail(what + " did not appear: " + finder.Stderr());
    return {};
  }
  return ParseExtents(finder.Stdout());
}

void UserDriver::Click(const std::map<std::string, Extents>& found, const std::string& name) {
  if (!ok()) return;
  const auto it = found.find(name);
  if (it == found.end()) return Fail("no extents for " + name);
  const Extents& e = it->second;
  // Aims at the control's centre with integer halving: x=10 and width=81 give 10+40=50.
  ChildProcess click({{FindProgram("xdotool"), "mousemove", "--sync", std::to_string(e.x + e.width / 2),
                       std::to_string(e.y + e.height / 2), "click", "1"},
                      {},
                      {},
                      work_dir_});
  if (click.Wait(30s) != 0) Fail("xdotool could not click " + name + ": " + click.Stderr());
}

void UserDriver::Type(const std::string& text) {
  if (!ok()) return;
  ChildProcess type({{FindProgram("xdotool"), "type", "--delay", "20", "--", text}, {}, {}, work_dir_});
  if (type.Wait(30s) != 0) Fail("xdotool could not type: " + type.Stderr());
}

void UserDriver::Screenshot(const std::map<std::string, Extents>& found, const std::string& page) {
  if (!ok()) return;
  // at() throws if the script reported no "frame", so this must be the map WaitFor returned.
  const Extents f = found.at("frame");
  const std::string path = ScreenshotDir() + "/" + language_ + "_" + page + ".png";
  ChildProcess import({{FindProgram("import"), "-window", "root", "-crop",
                        std::to_string(f.width) + "x" + std::to_string(f.height) + "+" + std::to_string(f.x) + "+" +
                            std::to_string(f.y),
                        "+repage", path},
                       {},
                       {},
                       work_dir_});
  if (import.Wait(30s) != 0) return Fail("no screenshot of " + page + ": " + import.Stderr());
  std::string png;
  std::optional<ui::ImageData> image;
  if (ReadWholeFile(path, png)) image = ui::DecodePng(png);
  // A missing file, an undecodable PNG or a size other than the crop's all count as one failure;
  // only a matching picture is recorded.
  if (!image || image->width != f.width || image->height != f.height) {
    return Fail("the screenshot of " + page + " is not a " + std::to_string(f.width) + "x" +
                std::to_string(f.height) + " picture");
  }
  screenshots_.push_back(path);
}

bool GtkRunWindow::StartBackend(std::string* error) {
  // The backend waits in backend_ until Open moves it into the toolkit, so StartBackend must run
  // first.
  backend_ = ui::CreateGtkBackend(error);
  return backend_ != nullptr;
}

void GtkRunWindow::Open(const std::string& lang_xml) {
  OruMgr& mgr = OruMgr::Instance();
  std::string error;
  std::unique_ptr<ui::Skin> skin = ui::Skin::FromFolder(ORU_SKIN_DIR, &error);
  ASSERT_TRUE(skin) << error;
  ASSERT_TRUE(texts_.loadLangXMLData(lang_xml, "Quorvane"));
  // After this move backend_ is null, so Open cannot be called twice on one backend.
  toolkit_ = std::make_unique<ui::Toolkit>(loop_, std::move(backend_), std::move(skin));
  toolkit_->SetTextProvider([this](std::string_view key) { return texts_.GetText(key); });

  services_ = std::make_unique<ui::OruMgrWndServices>(mgr, clock_);
  dialogs_ = std::make_unique<ui::ToolkitDialogPresenter>(*toolkit_, texts_, mgr);
  wnd_ = std::make_unique<ui::OruWnd>(*toolkit_, texts_, *services_, *dialogs_, clock_);
  // The window receives orchestrator notifications before the port opens, so nothing the port
  // delivers finds no handler.
  mgr.SetNotifyHandler(wnd_.get());
  const int64_t window_id = NewWindowId();
  port_ = OpenWindowPort(window_id, wnd_->PortHandlers(), &error);
  ASSERT_NE(port_, nullptr) << error;
  // The orchestrator's main window id is the same id the port was opened under.
  mgr.SetMainWindow(static_cast<uint32_t>(window_id));
  ASSERT_TRUE(wnd_->Create(&error)) << error;
  wnd_->window()->Move({100, 80});
  wnd_->window()->Show(true);
  wnd_->window()->Activate();
}

int GtkRunWindow::Run(UserDriver& user, const std::function<void()>& steps) {
  std::atomic<bool> run_returned{false};
  std::thread driver([&] {
    steps();
    // When the user has already failed, the wait is zero seconds, so a run that is still going is
    // quit with 1 at once.
    if (!WaitUntil([&] { return run_returned.load(); }, user.ok() ? std::chrono::seconds(60) : std::chrono::seconds(0))) {
      user.Fail("the window did not end the run");
      loop_.Quit(1);
    }
  });
  const int code = toolkit_->Run();
  // Set only after the loop returns; the driver thread is joined before anything the window uses
  // is shut down.
  run_returned = true;
  driver.join();
  wnd_->Shutdown();
  ClosePort();
  OruMgr::Instance().ShutdownEngine();
  return code;
}

void DemoRunSetUp::SetUp() {
  sandbox_ = std::make_unique<DemoSandbox>();
  // Points the process at the fresh sandbox before the orchestrator is touched.
  ResetProcessForDemoRun(*sandbox_);
  OruMgr& mgr = OruMgr::Instance();

  std::string error;
  ASSERT_TRUE(server_.Start(DemoServerConfig(*sandbox_), &error)) << error;
  // The product XML names the server's port, so the server must be listening first.
  ASSERT_NO_FATAL_FAILURE(LoadProductXml(DemoProductXmlForPort(server_.port())));
  CreateDirectoryLevels(ProcessLocations().temp_dir + "Quorvane/ORU/");
  ASSERT_TRUE(WriteFileAtomically(ProcessLocations().temp_dir + "Quorvane/ORU/qvORU.log", "[INFO] start.\n"));
  mgr.product_config().PrivacyPost = "0";
  // The fork-install copy of a run in this process would otherwise be this
  // test binary, which would run every test again (and fork again).
  ASSERT_NO_FATAL_FAILURE(UseForkScript(*sandbox_, "exit 0"));
  // Follow-up pages are visited silently (the server records them), not
  // opened in a browser on the test machine.
  mgr.product_config().isSilentJumpSuccess = "1";
}

// Stops the server and then clears the process singletons; the sandbox stays until RemoveSandbox.
void DemoRunSetUp::TearDown() {
  server_.Stop();
  ResetAnalyticsForTesting();
  OruMgr::Instance().ResetForTesting();
  ReportStore::Instance().ResetForTesting();
  SetRelationIdsProviderForTesting(nullptr);
}

}  // namespace oru::testing
