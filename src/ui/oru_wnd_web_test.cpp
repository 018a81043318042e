// The window's banner and licence pages and the script bridge on the
// headless backend: the test plays the pages (completing navigations,
// answering scripts, calling window.external) and the orchestrator side.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/test_clock.h"
#include "ui/oru_wnd.h"
#include "ui/oru_wnd_test_rig.h"
#include "ui/toolkit/headless/headless_backend.h"
#include "ui/web_bridge.h"

namespace oru::ui {
namespace {

using Kind = HeadlessWebCall::Kind;
using wnd_test::RecordingServices;
using wnd_test::WndLoop;
using wnd_test::WndTestDialogs;

// The orchestrator side: a banner address that may appear while the
// preparation runs, a preparation the test releases, and the requests to
// open pages and to change the TLS setting.
class WebServices : public RecordingServices {
 public:
  WebServices() {
    product["Url_License"] = "https://q.test/licence";
    licence_page = "https://q.test/oiap";
  }
  std::string BannerUrl() const override {
    std::lock_guard<std::mutex> lock(page_mu);
    return banner;
  }
  void PrepareDown() override {
    std::unique_lock<std::mutex> lock(page_mu);
    preparing = true;
    cv.notify_all();
    cv.wait(lock, [this] { return prepare_done; });
  }
  void StartDownTasks(int kind) override {
    std::lock_guard<std::mutex> lock(page_mu);
    if (kind == 2 && !banner_after_tasks.empty()) banner = banner_after_tasks;
  }
  bool OpenInBrowser(const std::string& url) override {
    std::lock_guard<std::mutex> lock(page_mu);
    opened.push_back("report:" + url);
    return true;
  }
  bool OpenPageFromWeb(const std::string& url) override {
    std::lock_guard<std::mutex> lock(page_mu);
    opened.push_back(url);
    return opens;
  }
  bool EnableSecureProtocols() override { return tls_needed; }

  // Lets PrepareDown return (with `banner_after_prepare` then known).
  void FinishPreparation() {
    std::lock_guard<std::mutex> lock(page_mu);
    prepare_done = true;
    cv.notify_all();
  }
  void SetBanner(const std::string& url) {
    std::lock_guard<std::mutex> lock(page_mu);
    banner = url;
  }
  std::vector<std::string> Opened() {
    std::lock_guard<std::mutex> lock(page_mu);
    return opened;
  }

  bool opens = true;
  std::atomic<bool> tls_needed{false};
  std::string banner_after_tasks;  // known once the tasks started; set before the window starts

 private:
  mutable std::mutex page_mu;
  std::condition_variable cv;
  bool preparing = false;
  bool prepare_done = false;
  std::string banner;
  std::vector<std::string> opened;
};

// A page as the test wants it: its size for the fit and whether its body
// takes a style zoom.
struct PageScripts {
  std::string content_size = "[1200,676,600,338]";
  bool body_zoom_works = true;
  bool has_roll_function = true;
  bool hold_scripts = false;  // the page answers no script until released
};

// One window on the headless backend with its pages played by the test.
class WebWindowHarness : public WndLoop<OruWnd> {
 public:
  WebWindowHarness() {
    backend_->SetScriptResponder([this](const HeadlessWebCall& call) { return Answer(call); });
    languages_.set_current_language("English");
    dialogs_.box_result = kBoxPrimary;
    dialogs_.confirm = false;
  }
  ~WebWindowHarness() override {
    services_.FinishPreparation();
    QuitAndShutdown();
  }

  HeadlessScriptAnswer Answer(const HeadlessWebCall& call) {
    if (page_.hold_scripts) return {false, "", true};
    if (call.kind == Kind::kCallScript) {
      if (page_.has_roll_function) return {true, ""};
      return {false, "ReferenceError: Can't find variable: " + call.text};
    }
    if (call.text.find("scrollWidth") != std::string::npos) return {true, page_.content_size};
    if (call.text.find("style.zoom") != std::string::npos) return {true, page_.body_zoom_works ? "true" : "false"};
    return {false, ""};
  }

  OruWnd& Start() {
    wnd_ = std::make_unique<OruWnd>(*toolkit_, languages_, services_, dialogs_, clock_);
    std::string error;
    EXPECT_TRUE(wnd_->Create(&error)) << error;
    Pump();
    return *wnd_;
  }
  void StartDownload() { Post(WM_DOWNLOAD_START); }
  // The web requests of one control, of one kind.
  std::vector<HeadlessWebCall> Calls(const std::string& control, Kind kind) const {
    std::vector<HeadlessWebCall> out;
    for (const HeadlessWebCall& c : backend_->web_calls()) {
      if (c.control == control && c.kind == kind) out.push_back(c);
    }
    return out;
  }
  bool Navigated(const std::string& control, const std::string& url) const {
    for (const HeadlessWebCall& c : Calls(control, Kind::kNavigate)) {
      if (c.text == url) return true;
    }
    return false;
  }
  // Runs the download up to the banner's page completing.
  void DownloadWithBanner(const std::string& url) {
    services_.SetBanner(url);
    Start();
    services_.FinishPreparation();
    StartDownload();
    ASSERT_TRUE(PumpUntil([&] { return Navigated("web_banner", url); })) << log_.All();
    HeadlessBackend::CompleteNavigation(Ctl("web_banner"));
  }

  WebServices services_;
  WndTestDialogs dialogs_;
  PageScripts page_;
};

class OruWndWebTest : public ::testing::Test, public WebWindowHarness {};

// While the preparation still runs, the download thread starts the banner
// as soon as its address is known; the page completes, is fitted, shown and
// told once to show its content although both the download thread and the
// document-complete handler ask for it.
TEST_F(OruWndWebTest, EarlyBannerIsFittedShownAndToldOnce) {
  services_.tls_needed = true;
  Start();
  EXPECT_EQ(log_.Count("[INFO] InitWindow, pre-init tls1.1 & tls1.2 support."), 1);
  StartDownload();
  Pump();
  EXPECT_FALSE(Navigated("web_banner", "https://q.test/banner"));
  services_.SetBanner("https://q.test/banner");
  ASSERT_TRUE(PumpUntil([&] { return Navigated("web_banner", "https://q.test/banner"); })) << log_.All();
  EXPECT_EQ(Calls("web_banner", Kind::kNavigate).back().user_data, "banner");
  EXPECT_EQ(log_.Count("[INFO] OruWnd Download, early banner url=[https://q.test/banner]."), 1);
  EXPECT_EQ(log_.Count("[INFO] early banner, add support tls1.1 & tls1.2."), 1);
  EXPECT_TRUE(wnd_->banner_started());

  services_.FinishPreparation();
  ASSERT_TRUE(PumpUntil([&] { return log_.Count("early_started=[1]") == 1; })) << log_.All();
  EXPECT_EQ(log_.Count("[INFO] OruWnd Download, banner url=[https://q.test/banner], early_started=[1]."), 1);
  EXPECT_FALSE(Ctl("web_banner").visible());  // not before its page completed

  HeadlessBackend::CompleteNavigation(Ctl("web_banner"));
  ASSERT_TRUE(PumpUntil([&] { return log_.Count("notify_html_roll, already notified, skip.") == 1; })) << log_.All();
  Pump();
  EXPECT_TRUE(Ctl("web_banner").visible());
  EXPECT_TRUE(wnd_->banner_completed());
  EXPECT_FALSE(wnd_->banner_failed());
  EXPECT_TRUE(wnd_->banner_fitted());
  EXPECT_EQ(log_.Count("[INFO] DocumentComplete userdata = banner"), 1);
  EXPECT_EQ(log_.Count("[INFO] DocumentComplete: https://q.test/banner"), 1);
  EXPECT_EQ(log_.Count("[INFO] DocumentComplete banner"), 1);
  EXPECT_EQ(log_.Count("[INFO] [banner] fit ok, page=[1200x676], view=[600x338], zoom=[0.5000]."), 1);
  EXPECT_EQ(log_.Count("[INFO] DocumentComplete, show banner immediately."), 1);
  EXPECT_EQ(log_.Count("[INFO] recover tls."), 1);
  EXPECT_EQ(log_.Count("[INFO] notify_html_roll, already notified, skip."), 1);
  const std::vector<HeadlessWebCall> rolls = Calls("web_banner", Kind::kCallScript);
  ASSERT_EQ(rolls.size(), 1u);
  EXPECT_EQ(rolls[0].text, "QVAppInvoke");
  EXPECT_EQ(rolls[0].args, std::vector<std::string>{ShowContentMessage()});
  EXPECT_TRUE(Calls("web_banner", Kind::kSetZoom).empty());
  // The banner is loaded once per run.
  EXPECT_EQ(Calls("web_banner", Kind::kNavigate).size(), 2u);  // about:blank, the banner
}

// An address the download thread did not see while it waited for the
// preparation is loaded after the tasks started, with that moment's TLS
// line.
// The page completes at its own size and is measured and zoomed by
// scripts that answer later; however soon the download thread asks to show
// it, the view stays hidden until the fit is done.
TEST_F(OruWndWebTest, BannerIsNotVisibleBeforeItsFit) {
  page_.hold_scripts = true;
  DownloadWithBanner("https://q.test/banner");
  ASSERT_TRUE(PumpUntil([&] { return log_.Count("[INFO] [banner] shown once fitted.") == 1; })) << log_.All();
  EXPECT_FALSE(Ctl("web_banner").visible());
  EXPECT_FALSE(wnd_->banner_fitted());

  page_.hold_scripts = false;
  backend_->ReleaseHeldScripts();
  ASSERT_TRUE(PumpUntil([&] { return Ctl("web_banner").visible(); })) << log_.All();
  EXPECT_TRUE(wnd_->banner_fitted());
  EXPECT_EQ(log_.Count("[INFO] [banner] fit ok, page=[1200x676], view=[600x338], zoom=[0.5000]."), 1);
  EXPECT_EQ(log_.Count("[INFO] DocumentComplete, show banner immediately."), 1);
}

TEST_F(OruWndWebTest, BannerAfterTheDownloadStart) {
  services_.tls_needed = true;
  services_.banner_after_tasks = "https://q.test/late?x=1";
  Start();
  StartDownload();
  Pump();
  services_.FinishPreparation();
  ASSERT_TRUE(PumpUntil([&] { return Navigated("web_banner", "https://q.test/late?x=1"); })) << log_.All();
  EXPECT_EQ(log_.Count("[INFO] OruWnd Download, banner url=[https://q.test/late?x=1], early_started=[0]."), 1);
  EXPECT_EQ(log_.Count("[INFO] add support tls1.1 & tls1.2."), 1);
  EXPECT_EQ(log_.Count("early banner"), 0);
  HeadlessBackend::CompleteNavigation(Ctl("web_banner"));
  ASSERT_TRUE(PumpUntil([&] { return Ctl("web_banner").visible(); })) << log_.All();
}

// A navigation error keeps the banner hidden; its completion still ends
// the download thread's wait. Without any address nothing is loaded.
TEST_F(OruWndWebTest, FailedOrMissingBannerStaysHidden) {
  services_.SetBanner("https://q.test/gone");
  Start();
  services_.FinishPreparation();
  StartDownload();
  ASSERT_TRUE(PumpUntil([&] { return Navigated("web_banner", "https://q.test/gone"); })) << log_.All();
  HeadlessBackend::FailNavigation(Ctl("web_banner"), 404);
  HeadlessBackend::CompleteNavigation(Ctl("web_banner"));
  ASSERT_TRUE(PumpUntil([&] { return wnd_->banner_completed(); }));
  Pump();
  EXPECT_TRUE(wnd_->banner_failed());
  EXPECT_FALSE(Ctl("web_banner").visible());
  EXPECT_TRUE(Calls("web_banner", Kind::kCallScript).empty());
  EXPECT_EQ(log_.Count("show banner immediately"), 0);
  EXPECT_EQ(log_.Count("[INFO] add support tls1.1"), 0);  // the setting was already fine
}

// In console mode nothing plays pages: the banner's navigation ends as one
// to an unreachable address, so the download thread stops waiting for it
// instead of polling until the run ends.
TEST_F(OruWndWebTest, ConsoleModeBannerEndsAsUnreachable) {
  backend_->SetPagesUnreachable(true);
  services_.SetBanner("https://q.test/banner");
  Start();
  services_.FinishPreparation();
  StartDownload();
  ASSERT_TRUE(PumpUntil([&] { return wnd_->banner_completed(); })) << log_.All();
  Pump();
  EXPECT_TRUE(Navigated("web_banner", "https://q.test/banner"));
  EXPECT_TRUE(wnd_->banner_failed());
  EXPECT_FALSE(Ctl("web_banner").visible());
  EXPECT_EQ(log_.Count("[INFO] DocumentComplete userdata = banner"), 1);
  EXPECT_EQ(log_.Count("show banner immediately"), 0);
  EXPECT_EQ(log_.Count("[banner] fit"), 0) << "no page to fit";
}

TEST_F(OruWndWebTest, NoBannerAddressMarksItFailedAndCompleted) {
  Start();
  services_.FinishPreparation();
  StartDownload();
  ASSERT_TRUE(PumpUntil([&] { return wnd_->banner_completed(); })) << log_.All();
  EXPECT_TRUE(wnd_->banner_failed());
  EXPECT_FALSE(wnd_->banner_started());
  EXPECT_EQ(log_.Count("[INFO] OruWnd Download, banner url=[], early_started=[0]."), 1);
  EXPECT_EQ(Calls("web_banner", Kind::kNavigate).size(), 1u);  // about:blank only
}

// The fit on pages of several sizes, with and without a body that takes a
// style zoom.
TEST(OruWndWebFitTest, BannerFitAndItsFallback) {
  struct Case {
    const char* content_size;
    bool body_zoom_works;
    const char* log_line;
    std::vector<std::string> view_zoom;
    bool fitted;
  } cases[] = {
      {"[1200,676,600,338]", true, "[INFO] [banner] fit ok, page=[1200x676], view=[600x338], zoom=[0.5000].", {}, true},
      {"[600,300,600,300]", true, "[INFO] [banner] fit not needed, page=[600x300], view=[600x338].", {}, true},
      {"[1200,676,600,338]", false, "[INFO] [banner] fit fallback optical zoom=[50], hr=[0x00000000].", {"0.5"}, true},
      {"[12000,6760,600,338]", false, "[INFO] [banner] fit fallback optical zoom=[10], hr=[0x00000000].", {"0.1"},
       true},
      {"[0,0,0,0]", true, "[WARN] [banner] fit, get content size failed.", {}, false},
      {"not an answer", true, "[WARN] [banner] fit, get content size failed.", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log_line);
    // A window of its own per page.
    WebWindowHarness run;
    run.page_.content_size = c.content_size;
    run.page_.body_zoom_works = c.body_zoom_works;
    run.DownloadWithBanner("https://q.test/banner");
    ASSERT_TRUE(run.PumpUntil([&] { return run.log_.Count(c.log_line) == 1; })) << run.log_.All();
    std::vector<std::string> zooms;
    for (const HeadlessWebCall& z : run.Calls("web_banner", Kind::kSetZoom)) zooms.push_back(z.text);
    EXPECT_EQ(zooms, c.view_zoom);
    EXPECT_EQ(run.wnd_->banner_fitted(), c.fitted);
    // Shown either way: the fit does not decide that.
    EXPECT_TRUE(run.PumpUntil([&] { return run.Ctl("web_banner").visible(); }));
  }
}

TEST_F(OruWndWebTest, PageWithoutRollFunctionLogsTheError) {
  page_.has_roll_function = false;
  DownloadWithBanner("https://q.test/banner");
  ASSERT_TRUE(PumpUntil([&] { return log_.Count("bstrDescription") == 1; })) << log_.All();
  EXPECT_EQ(log_.Count("[INFO] bstrDescription = ReferenceError: Can't find variable: QVAppInvoke"), 1);
}

// The deferred-consent set-up asks for the product's own banner; it starts
// once, and not at all without an address.
TEST_F(OruWndWebTest, BannerLoadMessageLoadsTheProductBannerOnce) {
  Start();
  const WindowId id = wnd_->window()->id();
  loop_.PostMessage(id, WM_BANNER_LOAD, 0, 0);
  Pump();
  EXPECT_EQ(Calls("web_banner", Kind::kNavigate).size(), 1u);
  EXPECT_FALSE(wnd_->banner_started());

  services_.product["BannerImg"] = "https://q.test/own-banner";
  loop_.PostMessage(id, WM_BANNER_LOAD, 0, 0);
  loop_.PostMessage(id, WM_BANNER_LOAD, 0, 0);
  Pump();
  EXPECT_EQ(log_.Count("[INFO] WM_BANNER_LOAD, url=[https://q.test/own-banner]."), 1);
  ASSERT_EQ(Calls("web_banner", Kind::kNavigate).size(), 2u);
  EXPECT_EQ(Calls("web_banner", Kind::kNavigate).back().user_data, "banner");
  EXPECT_TRUE(wnd_->banner_started());
}

// Pages call window.external on either control; only QVClientFunction does
// anything, and only web addresses reach the browser.
TEST_F(OruWndWebTest, BridgeOpensWebAddressesFromEitherPage) {
  Start();
  const std::string request =
      R"({"action":"QV_APP_OPEN_BROWSER","mode":"h5_to_app","session_id":"1","url":"https://q.test/offer"})";
  EXPECT_EQ(HeadlessBackend::CallExternal(Ctl("web_banner"), "QVClientFunction", request),
            R"({"status":200,"msg":"","sesssion_id":"1234567","action":"QV_APP_OPEN_BROWSER","result":"ok"})");
  EXPECT_EQ(HeadlessBackend::CallExternal(Ctl("web_license"), "QVClientFunction", request).find("\"status\":200"), 1u);
  EXPECT_EQ(HeadlessBackend::CallExternal(Ctl("web_banner"), "QVClientLabel", request), "");
  const std::string file_request = R"({"action":"QV_APP_OPEN_BROWSER","mode":"h5_to_app","url":"file:///root"})";
  EXPECT_EQ(HeadlessBackend::CallExternal(Ctl("web_banner"), "QVClientFunction", file_request).find("\"status\":404"),
            1u);
  services_.opens = false;
  EXPECT_EQ(HeadlessBackend::CallExternal(Ctl("web_banner"), "QVClientFunction", request).find("\"status\":500"), 1u);
  // Opened as pages, never recorded as the follow-up page of the report.
  const std::vector<std::string> opened = services_.Opened();
  ASSERT_EQ(opened.size(), 3u);
  for (const std::string& url : opened) EXPECT_EQ(url.substr(0, url.find("_t=")), "https://q.test/offer?");
}

// Timer 1988 loads the product's licence page; preparation gives the
// effective page, which the consent links open at their sections.
TEST_F(OruWndWebTest, LicencePageOpensAtItsSections) {
  Start();
  ASSERT_TRUE(PumpUntil([&] { return Navigated("web_license", "https://q.test/licence"); })) << log_.All();
  EXPECT_FALSE(wnd_->window()->HasTimer(Ctl("web_license"), kTimerLicence));
  services_.FinishPreparation();
  ASSERT_TRUE(PumpUntil([&] { return wnd_->prepared(); }));
  Pump();
  EXPECT_EQ(wnd_->licence_page(), "https://q.test/oiap");

  wnd_->window()->Click("btn_privacy");
  EXPECT_EQ(wnd_->client_height(), kHeightLicence);
  HeadlessWebCall last = Calls("web_license", Kind::kNavigate).back();
  EXPECT_EQ(last.text, "https://q.test/oiap#privacy");
  EXPECT_EQ(last.user_data, "privacy");
  wnd_->window()->Click("btn_eula");
  last = Calls("web_license", Kind::kNavigate).back();
  EXPECT_EQ(last.text, "https://q.test/oiap#license");
  EXPECT_EQ(last.user_data, "protocol");
  EXPECT_TRUE(Ctl("lay_license").IsShown());
}

}  // namespace
}  // namespace oru::ui
