// The window's two web pages: the banner over the download page (loaded
// once, fitted to its control, shown when its document has completed and
// told once to show its content) and the licence page of the settings area;
// and the bridge through which a page asks the installer to open an address.
//
// Threads: the download thread starts the banner and waits for it; page
// events, fitting, the roll call and the bridge run on the UI thread. The
// flags both sides read are atomics (oru_wnd.h).

#include <cstdint>
#include <memory>
#include <optional>

#include "common/log.h"
#include "ui/banner_fit.h"
#include "ui/oru_wnd.h"
#include "ui/web_bridge.h"

namespace oru::ui {

namespace {

constexpr char kBannerData[] = "banner";
constexpr std::uint32_t kZoomFailed = 0x80004005;  // the optical zoom's "failed" code (E_FAIL)

}  // namespace

// ---------------------------------------------------------------------------
// Set-up and the TLS setting

void OruWnd::InitWebPages() {
  if (Control* banner = Find("web_banner")) {
    banner->SetWebEvents(&banner_events_);
    banner->Navigate("about:blank");
  }
  ApplySecureProtocols("[INFO] InitWindow, pre-init tls1.1 & tls1.2 support.", false);
  if (Control* licence = Find("web_license")) {
    licence->SetWebEvents(&licence_events_);
    licence->Navigate("about:blank");
  }
}

bool OruWnd::ApplySecureProtocols(const char* log_line, bool settle) {
  if (!services_.EnableSecureProtocols()) return false;
  Log(kLogInfo, "%s", log_line);
  if (settle) clock_.SleepFor(std::chrono::milliseconds(300));
  return true;
}

// ---------------------------------------------------------------------------
// Loading the banner

void OruWnd::StartBannerNavigation(const std::string& url) {
  banner_failed_ = false;
  banner_completed_ = false;
  Control* web = Find("web_banner");
  if (web == nullptr) {
    // No page can complete: the download thread must not wait for one.
    banner_failed_ = true;
    banner_completed_ = true;
  } else {
    web->Navigate(url, kBannerData);
  }
  banner_started_ = true;
}

void OruWnd::OnBannerLoad() {
  const std::string url = services_.ProductValue("BannerImg");
  if (banner_started_ || Find("web_banner") == nullptr || url.empty()) return;
  Log(kLogInfo, "[INFO] WM_BANNER_LOAD, url=[%s].", url.c_str());
  StartBannerNavigation(url);
}

void OruWnd::StartEarlyBanner(const std::string& url) {
  if (banner_started_.exchange(true)) return;
  Log(kLogInfo, "[INFO] OruWnd Download, early banner url=[%s].", url.c_str());
  if (ApplySecureProtocols("[INFO] early banner, add support tls1.1 & tls1.2.", true)) download_changed_tls_ = true;
  RunOnUi([this, url] { StartBannerNavigation(url); });
}

void OruWnd::LoadBanner(const std::string& url, bool early_started, std::stop_token stop) {
  Log(kLogInfo, "[INFO] OruWnd Download, banner url=[%s], early_started=[%d].", url.c_str(), early_started ? 1 : 0);
  if (url.empty()) {
    if (!banner_started_) {
      banner_failed_ = true;
      banner_completed_ = true;
    }
  } else if (!banner_started_.exchange(true)) {
    if (ApplySecureProtocols("[INFO] add support tls1.1 & tls1.2.", true)) download_changed_tls_ = true;
    RunOnUi([this, url] { StartBannerNavigation(url); });
  }

  while (!banner_completed_) {
    if (exiting_ || stop.stop_requested()) return;
    clock_.SleepFor(std::chrono::milliseconds(10), stop);
  }
  // The setting is left as written: the page engine here never reads it.
  if (download_changed_tls_) Log(kLogInfo, "[INFO] recover tls.");
  RunOnUi([this] { ShowBannerIfDue(nullptr); });
}

bool OruWnd::ShowBannerIfDue(const char* log_line) {
  Control* web = Find("web_banner");
  Control* page = Find("lay_download");
  if (web == nullptr || page == nullptr || !page->IsShown() || banner_failed_) return false;
  // The page arrives at its own size; shown before the fit it would flash
  // cut off. The fit's end shows it.
  if (banner_fit_running_) {
    Log(kLogInfo, "[INFO] [banner] shown once fitted.");
    return false;
  }
  if (log_line != nullptr) Log(kLogInfo, "%s", log_line);
  Post(WM_NOTIFY_HTML_ROLL);
  web->SetVisible(true);
  return true;
}

// ---------------------------------------------------------------------------
// Page events

void OruWnd::BannerEvents::OnDocumentComplete(Control& web, const std::string& url, const std::string& user_data) {
  wnd_.OnBannerDocumentComplete(web, url, user_data);
}

void OruWnd::BannerEvents::OnNavigateError(Control& web, const std::string&, int, const std::string&) {
  wnd_.OnBannerNavigateError(web);
}

std::string OruWnd::BannerEvents::OnExternalCall(Control&, const std::string& method, const std::string& argument) {
  return wnd_.OnExternalCall(method, argument);
}

bool OruWnd::CWebBrowserEventHandlerEx::ShowsContextMenu(Control&) { return true; }

std::string OruWnd::CWebBrowserEventHandlerEx::OnExternalCall(Control&, const std::string& method,
                                                              const std::string& argument) {
  return wnd_.OnExternalCall(method, argument);
}

void OruWnd::OnBannerNavigateError(Control& web) {
  if (web.name() == "web_banner") banner_failed_ = true;
}

void OruWnd::OnBannerDocumentComplete(Control& web, const std::string& url, const std::string& user_data) {
  Log(kLogInfo, "[INFO] DocumentComplete userdata = %s", user_data.c_str());
  Log(kLogInfo, "[INFO] DocumentComplete: %s", url.c_str());
  if (user_data != kBannerData) return;
  Log(kLogInfo, "[INFO] DocumentComplete banner");
  banner_completed_ = true;
  if (banner_failed_) return;  // no page to fit or show
  FitBanner(web, [this] {
    if (banner_started_) ShowBannerIfDue("[INFO] DocumentComplete, show banner immediately.");
  });
}

// ---------------------------------------------------------------------------
// Fitting the banner

void OruWnd::FitBanner(Control& web, std::function<void()> then) {
  if (banner_fitted_ || banner_fit_running_) return then();
  const Size view = BannerViewSize(web.fixed_width(), web.fixed_height(), web.rect());
  if (view.width < 1 || view.height < 1) {
    Log(kLogWarn, "[WARN] [banner] fit, invalid viewport.");
    return then();
  }
  banner_fit_running_ = true;
  std::weak_ptr<int> alive = web_alive_;
  web.RunScript(ContentSizeScript(), [this, alive, &web, view, then](bool ok, const std::string& answer) {
    if (alive.expired()) return;
    banner_fit_running_ = false;
    const std::optional<Size> page = ok ? ParseContentSize(answer) : std::nullopt;
    ApplyBannerFit(web, view, page.value_or(Size{}), then);
  });
}

void OruWnd::ApplyBannerFit(Control& web, const Size& view, const Size& page, std::function<void()> then) {
  const BannerFitPlan plan = PlanBannerFit(view, page);
  const long pw = page.width, ph = page.height, vw = view.width, vh = view.height;
  if (plan.kind == BannerFitPlan::Kind::kInvalidView || plan.kind == BannerFitPlan::Kind::kNoContent) {
    Log(kLogWarn, "[WARN] [banner] fit, get content size failed.");
    return then();
  }
  if (plan.kind == BannerFitPlan::Kind::kNotNeeded) {
    banner_fitted_ = true;
    Log(kLogInfo, "[INFO] [banner] fit not needed, page=[%ldx%ld], view=[%ldx%ld].", pw, ph, vw, vh);
    return then();
  }
  banner_fit_running_ = true;
  std::weak_ptr<int> alive = web_alive_;
  const double zoom = plan.zoom;
  web.RunScript(BodyZoomScript(zoom), [=, this, &web](bool ok, const std::string& answer) {
    if (alive.expired()) return;
    banner_fit_running_ = false;
    if (ok && answer == "true") {
      banner_fitted_ = true;
      Log(kLogInfo, "[INFO] [banner] fit ok, page=[%ldx%ld], view=[%ldx%ld], zoom=[%.4f].", pw, ph, vw, vh, zoom);
    } else {
      // The body took no style: zoom the whole view instead.
      const int percent = OpticalZoomPercent(zoom);
      banner_fitted_ = web.SetPageZoom(percent / 100.0);
      Log(kLogInfo, "[INFO] [banner] fit fallback optical zoom=[%d], hr=[0x%08X].", percent,
          banner_fitted_ ? 0u : kZoomFailed);
    }
    then();
  });
}

// ---------------------------------------------------------------------------
// Telling the page to show its content

void OruWnd::NotifyHtmlRoll() {
  Control* web = Find("web_banner");
  if (web == nullptr) return;
  if (roll_notified_.exchange(true)) {
    Log(kLogInfo, "[INFO] notify_html_roll, already notified, skip.");
    return;
  }
  web->CallScript("QVAppInvoke", {ShowContentMessage()}, [](bool ok, const std::string& description) {
    if (ok || description.empty()) return;
    Log(kLogInfo, "[INFO] bstrDescription = %s", description.c_str());
  });
}

// ---------------------------------------------------------------------------
// The bridge

std::string OruWnd::OnExternalCall(const std::string& method, const std::string& argument) {
  // "QVClientLabel" and any other name have no behaviour of their own.
  if (method != "QVClientFunction") return {};
  return HandleClientFunction(argument, clock_, [this](const std::string& url) { return services_.OpenPageFromWeb(url); });
}

// ---------------------------------------------------------------------------
// The licence page

void OruWnd::OnLicenceTimer() {
  if (licence_page_.empty()) licence_page_ = services_.ProductValue("Url_License");
  if (licence_page_.empty()) return;
  if (Control* web = Find("web_license")) web->Navigate(licence_page_);
}

void OruWnd::OpenLicencePage(int state) {
  if (height_ != kHeightLicence) SetHeight(kHeightLicence);
  Control* web = Find("web_license");
  if (web == nullptr || licence_page_.empty()) return;
  const bool licence = state == kAreaLicence;
  web->Navigate(licence_page_ + (licence ? "#license" : "#privacy"), licence ? "protocol" : "privacy");
}

}  // namespace oru::ui
