// The window's web pages in the real GTK window under Xvfb, served by the
// product server: the banner over the download page (fitted, shown, told to
// show its content) whose link, clicked with the real mouse, asks the
// installer through window.external to open a page; and the licence page
// scrolled to its privacy section. Pages are read back with scripts in the
// page; the browser start is caught at the window's services, so no
// browser opens on the test machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "config/language_table.h"
#include "orchestrator/oru_mgr.h"
#include "platform/file_util.h"
#include "platform/locations.h"
#include "platform/system_info.h"
#include "probes/installed_products.h"
#include "product_server/product_server.h"
#include "product_server/server_config.h"
#include "server_api/service_endpoints.h"
#include "server_api/strategy_services.h"
#include "support/child_process.h"
#include "support/demo_package_fixture.h"
#include "support/log_capture.h"
#include "support/scoped_temp_dir.h"
#include "telemetry/installer_analytics.h"
#include "telemetry/report_store.h"
#include "ui/oru_mgr_wnd_services.h"
#include "ui/oru_wnd.h"
#include "ui/toolkit/gtk/gtk_backend.h"
#include "ui/toolkit/skin.h"
#include "ui/toolkit/toolkit.h"
#include "ui/toolkit_dialog_presenter.h"
#include "gtk_run_support.h"
#include "xvfb_session.h"

namespace oru::testing {
namespace {

using namespace std::chrono_literals;

// The real services, except that no package download starts (the window
// stays on its download page), the agreement texts are shown in the
// window's licence area, and a page's request to open an address is
// recorded instead of starting a browser.
class PageServices final : public ui::OruMgrWndServices {
 public:
  using OruMgrWndServices::OruMgrWndServices;
  void StartDownTasks(int) override {}
  std::string ServerLicenceUrl() const override { return ""; }
  std::string ServerPrivacyUrl() const override { return ""; }
  bool OpenPageFromWeb(const std::string& url) override {
    std::lock_guard<std::mutex> lock(mu_);
    opened_.push_back(url);
    return true;
  }
  std::vector<std::string> opened() const {
    std::lock_guard<std::mutex> lock(mu_);
    return opened_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
};

class WebPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = SessionEnvironment::Start();
    if (!why.empty()) GTEST_SKIP() << "the web pages need a virtual X server here: " << why;
    run_.SetUp();
    if (HasFatalFailure()) return;
    OruMgr& mgr = OruMgr::Instance();
    base_ = "http://127.0.0.1:" + std::to_string(run_.server().port());
    std::string error;
    mgr.product_config().UserAgreementUrl.clear();
    mgr.product_config().PrivacyAgreementUrl.clear();

    std::unique_ptr<ui::Backend> backend = ui::CreateGtkBackend(&error);
    if (!backend) GTEST_SKIP() << "GTK cannot start under Xvfb: " << error;
    std::unique_ptr<ui::Skin> skin = ui::Skin::FromFolder(ORU_SKIN_DIR, &error);
    ASSERT_TRUE(skin) << error;
    ASSERT_TRUE(texts_.loadLangXMLData(ReadFileForTesting(ORU_LANG_XML), "Quorvane"));
    toolkit_ = std::make_unique<ui::Toolkit>(loop_, std::move(backend), std::move(skin));
    toolkit_->SetTextProvider([this](std::string_view key) { return texts_.GetText(key); });
    services_ = std::make_unique<PageServices>(mgr, clock_);
    dialogs_ = std::make_unique<ui::ToolkitDialogPresenter>(*toolkit_, texts_, mgr);
    wnd_ = std::make_unique<ui::OruWnd>(*toolkit_, texts_, *services_, *dialogs_, clock_);
    mgr.SetNotifyHandler(wnd_.get());
    ASSERT_TRUE(wnd_->Create(&error)) << error;
    wnd_->window()->Move({100, 80});
    wnd_->window()->Show(true);
    wnd_->window()->Activate();
    CreateDirectoryLevels(ScreenshotDir());
  }

  void TearDown() override {
    if (wnd_) wnd_->Shutdown();
    OruMgr::Instance().SetNotifyHandler(nullptr);
    wnd_.reset();
    dialogs_.reset();
    services_.reset();
    toolkit_.reset();
    OruMgr::Instance().ShutdownEngine();
    run_.TearDown();
    run_.RemoveSandbox();
  }

  // Runs the window's loop while `drive` plays the user on its own thread;
  // the loop ends when `drive` returns (or after two minutes).
  void Run(const std::function<void()>& drive) {
    std::atomic<bool> done{false};
    std::thread driver([&] {
      drive();
      done = true;
      loop_.Quit(0);
    });
    std::thread guard([&] {
      if (!WaitUntil([&] { return done.load(); }, 120s)) {
        Fail("the test did not finish in time");
        loop_.Quit(1);
      }
    });
    toolkit_->Run();
    driver.join();
    guard.join();
  }
  void Fail(const std::string& why) {
    std::lock_guard<std::mutex> lock(failure_mu_);
    if (failure_.empty()) failure_ = why;
  }
  bool ok() {
    std::lock_guard<std::mutex> lock(failure_mu_);
    return failure_.empty();
  }
  std::string failure() {
    std::lock_guard<std::mutex> lock(failure_mu_);
    return failure_;
  }
  void OnUi(const std::function<void()>& fn) { loop_.Invoke(fn); }

  // The page's answer to `script` in the web control `name` (driver thread);
  // nullopt when the script failed or did not answer.
  std::optional<std::string> PageValue(const std::string& name, const std::string& script) {
    struct Answer {
      std::mutex mu;
      bool done = false;
      std::optional<std::string> value;
    };
    auto answer = std::make_shared<Answer>();
    OnUi([&] {
      ui::Control* web = wnd_->window()->FindControl(name);
      if (web == nullptr) return;
      web->RunScript(script, [answer](bool ok, const std::string& result) {
        std::lock_guard<std::mutex> lock(answer->mu);
        answer->done = true;
        if (ok) answer->value = result;
      });
    });
    WaitUntil([&] {
      std::lock_guard<std::mutex> lock(answer->mu);
      return answer->done;
    }, 20s);
    std::lock_guard<std::mutex> lock(answer->mu);
    return answer->value;
  }
  // Waits until the page's answer satisfies `good`; the last answer.
  std::string WaitForPage(const std::string& name, const std::string& script,
                          const std::function<bool(const std::string&)>& good, const std::string& what) {
    std::string last;
    const bool reached = WaitUntil([&] {
      last = PageValue(name, script).value_or("<no answer>");
      if (good(last)) return true;
      std::this_thread::sleep_for(100ms);
      return false;
    }, 60s);
    if (!reached) Fail(what + "; the page last answered " + last);
    return last;
  }

  // Screen point of a control's centre (the window has no frame here).
  ui::Point CentreOf(const std::string& name) {
    ui::Point p;
    OnUi([&] {
      const ui::Rect r = wnd_->window()->FindControl(name)->rect();
      const ui::Point origin = wnd_->window()->position();
      p = {origin.x + (r.left + r.right) / 2, origin.y + (r.top + r.bottom) / 2};
    });
    return p;
  }
  void ClickAt(ui::Point p) {
    if (!ok()) return;
    ChildProcess click({{FindProgram("xdotool"), "mousemove", "--sync", std::to_string(p.x), std::to_string(p.y),
                         "click", "1"},
                        {},
                        {},
                        SessionEnvironment::dir().path()});
    if (click.Wait(30s) != 0) Fail("xdotool could not click: " + click.Stderr());
  }
  // The window as <name>.png in the screenshot folder; its pixels.
  std::optional<ui::ImageData> Screenshot(const std::string& name) {
    if (!ok()) return std::nullopt;
    ui::Rect frame;
    OnUi([&] {
      const ui::Point origin = wnd_->window()->position();
      const ui::Size size = wnd_->window()->client_size();
      frame = ui::Rect::FromXywh(origin.x, origin.y, size.width, size.height);
    });
    const std::string path = ScreenshotDir() + "/" + name + ".png";
    ChildProcess import({{FindProgram("import"), "-window", "root", "-crop",
                          std::to_string(frame.width()) + "x" + std::to_string(frame.height()) + "+" +
                              std::to_string(frame.left) + "+" + std::to_string(frame.top),
                          "+repage", path},
                         {},
                         {},
                         SessionEnvironment::dir().path()});
    if (import.Wait(30s) != 0) {
      Fail("no screenshot " + name + ": " + import.Stderr());
      return std::nullopt;
    }
    std::string png;
    if (!ReadWholeFile(path, png)) return std::nullopt;
    return ui::DecodePng(png);
  }

  DemoRunSetUp run_;
  LogCapture log_;
  std::string base_;
  BriefPauseClock clock_;
  ui::MessageLoop loop_{SystemClock()};
  LanguageTable texts_;
  std::unique_ptr<ui::Toolkit> toolkit_;
  std::unique_ptr<PageServices> services_;
  std::unique_ptr<ui::ToolkitDialogPresenter> dialogs_;
  std::unique_ptr<ui::OruWnd> wnd_;
  std::mutex failure_mu_;
  std::string failure_;
};

uint32_t Pixel(const ui::ImageData& image, int x, int y) {
  if (x >= image.width || y >= image.height) return 0;
  return image.pixels[static_cast<size_t>(y) * image.width + x] & 0xffffff;
}

// The banner from the demo server over the download page: loaded while the
// download runs, fitted into 600 x 338 (the page is twice that size), shown
// and told once to show its content. A real click on its link calls the
// bridge, which answers the page and asks for the welcome page to open.
TEST_F(WebPagesTest, BannerShowsAndItsLinkCallsTheBridge) {
  std::string reply;
  Run([&] {
    if (!WaitUntil([&] { return wnd_->prepared(); }, 60s)) return Fail("the preparation did not end");
    OnUi([&] { loop_.PostMessage(wnd_->window()->id(), ui::WM_DOWNLOAD_START, 0, 0); });
    bool shown = false;
    WaitUntil([&] {
      OnUi([&] { shown = wnd_->window()->FindControl("web_banner")->visible() && wnd_->banner_fitted(); });
      return shown;
    }, 60s);
    if (!shown) return Fail("the banner was not shown and fitted");
    WaitForPage("web_banner", "shownCount", [](const std::string& v) { return v == "1"; },
                "the page was not told to show its content");
    // The page's white link lies in the middle of the fitted page, where
    // the window's own background has its blue logo.
    uint32_t middle = 0;
    std::optional<ui::ImageData> image;
    WaitUntil([&] {
      image = Screenshot("web_banner");
      middle = image ? Pixel(*image, 200, 200) : 0;
      return middle == 0xffffff || !ok();
    }, 30s);
    if (middle != 0xffffff) return Fail("the screenshot does not show the banner page");
    // The caption's round minimise button over the page: the corner of its
    // box, outside the circle, shows the page, not black (an accelerated
    // web view leaves nothing beneath controls without a compositor).
    ui::Rect minimise;
    OnUi([&] { minimise = wnd_->window()->FindControl("btn_minimal")->rect(); });
    const uint32_t corner = Pixel(*image, minimise.left + 1, minimise.top + 1);
    if (((corner >> 16) & 0xff) + ((corner >> 8) & 0xff) + (corner & 0xff) < 120) {
      return Fail("the minimise button is drawn on black: " + std::to_string(corner));
    }

    ClickAt(CentreOf("web_banner"));
    reply = WaitForPage("web_banner", "lastBridgeReply", [](const std::string& v) { return !v.empty(); },
                "the link did not call the bridge");
  });
  ASSERT_TRUE(ok()) << failure() << "\n" << log_.All();

  EXPECT_EQ(reply,
            R"({"status":200,"msg":"","sesssion_id":"1234567","action":"QV_APP_OPEN_BROWSER","result":"ok"})");
  const std::vector<std::string> opened = services_->opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].rfind(base_ + "/pages/welcome?_t=", 0), 0u) << opened[0];
  EXPECT_EQ(log_.Count("[INFO] [banner] fit ok, page=[1200x676], view=[600x338], zoom=[0.5000]."), 1) << log_.All();
  EXPECT_EQ(log_.Count("[INFO] DocumentComplete banner"), 1);
  EXPECT_LE(log_.Count("[INFO] notify_html_roll, already notified, skip."), 1);
  EXPECT_EQ(log_.Count("bstrDescription"), 0);
}

// The privacy link opens the licence area with the demo server's licence
// page scrolled to its privacy section.
TEST_F(WebPagesTest, LicencePageScrollsToPrivacy) {
  std::string position;
  Run([&] {
    if (!WaitUntil([&] { return wnd_->prepared(); }, 60s)) return Fail("the preparation did not end");
    OnUi([] {});  // what the preparation queued for the window has run
    ClickAt(CentreOf("btn_privacy"));
    position = WaitForPage(
        "web_license",
        "JSON.stringify([location.hash, Math.round(window.scrollY),"
        " Math.round(document.getElementById('privacy').getBoundingClientRect().top)])",
        [](const std::string& v) {
          std::optional<JsonDocument> doc = JsonDocument::Parse(v);
          if (!doc) return false;
          const JsonView root = doc->root();
          return root.At(0).String() == std::optional<std::string>("#privacy") && root.At(1).Integer().value_or(0) > 0 &&
                 root.At(2).Integer().value_or(99) == 0;
        },
        "the licence page did not scroll to its privacy section");
    Screenshot("web_licence_privacy");
  });
  ASSERT_TRUE(ok()) << failure() << "\n" << log_.All();
  EXPECT_EQ(wnd_->area_state(), ui::kAreaPrivacy);
  EXPECT_EQ(wnd_->client_height(), ui::kHeightLicence);
  EXPECT_EQ(wnd_->licence_page(), base_ + "/pages/license");
}

}  // namespace
}  // namespace oru::testing
