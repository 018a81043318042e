// After the run: starting the installed product, the follow-up and
// thank-you pages, and the pages a failure offers.
#include <cstdlib>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/version_text.h"
#include "orchestrator/install_codes.h"
#include "orchestrator/oru_mgr.h"
#include "platform/file_util.h"
#include "platform/locations.h"
#include "platform/process_control.h"
#include "probes/installed_products.h"
#include "probes/platform_facts.h"
#include "probes/system_registry.h"
#include "server_api/curl_request.h"
#include "telemetry/installer_analytics.h"
#include "telemetry/report_store.h"

namespace oru {
namespace {

// Passed as the launch deck's only argument.
constexpr char kLaunchDeckArgument[] = "-startmodel:floatmode";
constexpr char kPrivacyLaunchPrefix[] = "qvapplaunch://";
// Upper bound on each silent page request in OpenPage.
constexpr std::chrono::seconds kSilentVisitTimeout{10};

// Standard base64 with '=' padding. Example: "M" (0x4D) gives n = 0x4D0000, so the indexes are 19
// and 16, giving "TQ==".
std::string Base64(const std::string& data) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // The condition i + 2 < size makes sure three bytes are left. The casts to uint8_t stop bytes
  // with the high bit set from sign-extending into the upper bits.
  for (; i + 2 < data.size(); i += 3) {
    uint32_t n = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8) |
                 static_cast<uint8_t>(data[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two leftover bytes give two or three characters, padded with '=' up to four.
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t n = static_cast<uint8_t>(data[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t n = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Splits only on spaces and tabs, and runs of blanks give no empty pieces. Quotes get no special
// handling, so a quoted argument that contains a blank is split too.
std::vector<std::string> SplitBlanks(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      if (!current.empty()) out.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

// Products and browsers run as the user at the desktop, never as root.
DetachedStartOptions AsDesktopUser(const std::string& working_dir) {
  DetachedStartOptions options;
  const DesktopUser& user = ProcessLocations().desktop_user;
  // When the desktop user's uid is 0, as_user keeps its default value.
  if (user.uid != 0) options.as_user = user;
  options.working_dir = working_dir;
  options.hidden = true;
  return options;
}

int32_t StartAsDesktopUser(const std::string& path, const std::vector<std::string>& arguments,
                           const std::string& working_dir) {
  // A product or browser is started by its full path only: a bare name would
  // be looked up on PATH and could start another program.
  return ShellStart(path, arguments, AsDesktopUser(working_dir));
}

std::string JoinQuery(const std::string& url, const std::string& query) {
  // Adds the query with '?' or, if the URL already has a query, with '&'. Example:
  // ".../thankyou?from=oru" becomes ".../thankyou?from=oru&client_sign=...".
  return url + (url.find('?') == std::string::npos ? "?" : "&") + query;
}

// The default value of an App Paths entry naming an existing file: the
// native view first, then the 32-bit one.
std::string AppPathOf(const Registry& registry, const std::string& exe) {
  std::string key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + exe;
  for (RegView view : {RegView::k64Key, RegView::k32Key}) {
    RegKey handle;
    // A view whose key cannot be opened is skipped and the next view is tried.
    if (registry.OpenKey(RegHive::kLocalMachine, key, kKeyRead, view, &handle) != kErrorSuccess) continue;
    std::string path;
    // The empty name reads the key's default value. It must be an absolute path to an existing
    // file, or the next view is tried.
    if (handle.QueryString("", 4096, &path) == kErrorSuccess && IsAbsolutePath(path) && PathExists(path)) {
      return path;
    }
  }
  return std::string();
}

// Tries chrome, firefox and Safari through App Paths, then Opera's open command. Returns empty
// when none of them is found.
std::string PreferredBrowser() {
  Registry registry = ProcessRegistry();
  for (const char* exe : {"chrome.exe", "firefox.exe", "Safari.exe"}) {
    std::string path = AppPathOf(registry, exe);
    if (!path.empty()) return path;
  }
  RegKey handle;
  if (registry.OpenKey(RegHive::kClassesRoot, "Applications\\opera.exe\\shell\\open\\command", kKeyRead,
                       RegView::kNone, &handle) != kErrorSuccess) {
    return std::string();
  }
  std::string command;
  // At least two characters are needed so that substr(1) below stays in range.
  if (handle.QueryString("", 4096, &command) != kErrorSuccess || command.size() < 2) return std::string();
  // Takes the text after the opening quote up to the next quote. Example: "\"C:\\o.exe\" \"%1\""
  // has its second quote at index 9, so substr(1, 8) gives C:\o.exe. With no second quote, the
  // rest of the string is taken.
  std::string path = command.substr(1, command.find('"', 1) == std::string::npos ? std::string::npos
                                                                                 : command.find('"', 1) - 1);
  return IsAbsolutePath(path) && PathExists(path) ? path : std::string();
}

}  // namespace

// A StartupProduct that is not a number becomes id 0. The result can be null, as the callers'
// checks show.
DownTask* OruMgr::StartupTask() { return FindTask(std::atoi(product_config_.StartupProduct.c_str())); }

void OruMgr::SetProductStartReport(int32_t result) {
  ReportStore& report = ReportStore::Instance();
  report.SetReportTime("prodstarttime", NowSeconds());
  report.SetReportNumber("prodstartcode", result);
}

bool OruMgr::StartupProduct() {
  DownTask* task = StartupTask();
  if (task == nullptr) return false;
  // params is only the logged text. arguments is what is actually passed, and the privacy string
  // is added to it as one whole argument.
  std::string params = task->start_args;
  std::vector<std::string> arguments = SplitBlanks(task->start_args);
  if (product_config_.PrivacyPost == "1") {
    std::string privacy = GetPrivacyModeParams();
    params += (params.empty() ? "" : " ") + privacy;
    arguments.push_back(privacy);
    Log(kLogInfo, "[INFO] StartupProduct, privacymode, params=[%s]", params.c_str());
  }
  std::string program = task->install_dir + task->exe;
  // Without arguments the product starts in its own folder, as the desktop
  // shell would start it.
  std::string working_dir = arguments.empty() ? task->install_dir : std::string();
  int32_t result = StartAsDesktopUser(program, arguments, working_dir);
  Log(kLogInfo, "[INFO] startup ret=[%d]:\n product=[%s] \n arg=[%s] \n dir=[%s]", result, program.c_str(),
      params.c_str(), task->install_dir.c_str());
  // Status and both reports are set whatever the start result was.
  run_state_.Status = "0";
  SetProductStartReport(result);
  ReportStartProduct(result, ShellErrorText(result));
  // Results above 32 count as success, matching ShellErrorText.
  return result > 32;
}

std::string OruMgr::GetPrivacyModeParams() const {
  std::string track_id = GetClientSign(product_config_.ProductBrand);
  std::string raw = "{\"client_actions\":[{\"action\":\"goto\",\"data\":{\"trackId\":\"" + track_id + "\",\"pid\":\"" +
                    product_config_.ProductID +
                    "\"},\"id\":\"\",\"module\":\"global\",\"StartUpArgs\":\"pop_privacy\"}]}";
  // The JSON is base64-encoded and prefixed with the launch scheme. The test removes the
  // 14-character prefix before decoding.
  std::string encoded = kPrivacyLaunchPrefix + Base64(raw);
  Log(kLogInfo, "[INFO] GetPrivacyModeParams, trackId=[%s], pid=[%s], raw params=[%s], encoded params=[%s]",
      track_id.c_str(), product_config_.ProductID.c_str(), raw.c_str(), encoded.c_str());
  return encoded;
}

void OruMgr::StartLaunchDeck() {
  std::string program = GetLaunchDeckInstallName();
  // The result is only logged and recorded; it is not returned.
  int32_t result = StartAsDesktopUser(program, {kLaunchDeckArgument}, std::string());
  Log(kLogInfo, "[INFO] startup ldk ret=[%d]:\n product=[%s] \n arg=[%s]", result, program.c_str(),
      kLaunchDeckArgument);
  SetProductStartReport(result);
}

std::string OruMgr::InstalledPackageVersion() const {
  std::string version;
  for (const std::unique_ptr<DownTask>& task : tasks_) {
    // The last matching task wins. Dependent tasks count only in fork mode. An empty result falls
    // back to the server's version.
    if (task->type == PT_PRODUCT || (fork_mode_ && task->type == PT_DEPENDENT)) version = task->fallback_version;
  }
  return version.empty() ? server_runtime_.version : version;
}

std::string OruMgr::FollowUpQuery() const {
  const ProductConfig& config = product_config_;
  // installtime is read at each call, so every page opened in one run uses the same call's value.
  return "client_sign=" + GetClientSign(config.ProductBrand) + "&m_nProductID=" + config.ProductID +
         "&installtime=" + std::to_string(NowSeconds()) + "&product_version=" + InstalledPackageVersion() +
         "&oru_version=" + InstallerVersionText(GetSelfVersion()) + "&scene_code=" + config.SceneCode;
}

void OruMgr::OpenFollowUpPages() {
  std::string query = FollowUpQuery();
  // The server list, when it is not empty, replaces the configured one. Entries are separated by
  // ';'.
  const std::string& pages = !server_runtime_.Url_Jump.empty() ? server_runtime_.Url_Jump : product_config_.Url_Jump;
  size_t start = 0;
  // Using <= lets the piece after the last ';' be handled. When start equals size that piece is
  // empty and skipped, so "a;;b;" visits only a and b.
  while (start <= pages.size()) {
    size_t end = pages.find(';', start);
    if (end == std::string::npos) end = pages.size();
    std::string page = pages.substr(start, end - start);
    // start moves past the separator before any continue, so empty pieces cannot stall the loop.
    start = end + 1;
    if (page.empty()) continue;
    if (IsWebAddress(page)) {
      OpenPage(JoinQuery(page, query), false);
    } else {
      Log(kLogWarn, "[WARN] jump url=[%s] is invalid.", page.c_str());
    }
  }
  const std::string& thanks = effective_.thank_you_page;
  if (thanks.empty()) return;
  if (!IsWebAddress(thanks)) {
    Log(kLogWarn, "[WARN] thanks url=[%s] is invalid.", thanks.c_str());
    return;
  }
  ReportEvent("downloader_web", "page", "thank_you_page");
  // Only the thank-you page is opened with report set, so only it writes the installpageopen keys.
  OpenPage(JoinQuery(thanks, query), true);
}

bool OruMgr::OpenPage(const std::string& url, bool report) {
  // Any value other than "1" opens a browser.
  if (product_config_.isSilentJumpSuccess != "1") return OpenInBrowser(url, report);
  int32_t curl_code = 0;
  // In silent mode the request's outcome is only logged. The call still returns true, and open
  // code 0 is recorded.
  CurlRequest(RequestMethod::Get, url, {}, true, false, std::string(), &curl_code, kSilentVisitTimeout);
  Log(kLogInfo, "[INFO] silent visit url=[%s], curlcode=[%d].", url.c_str(), curl_code);
  Log(kLogInfo, "[INFO] isSilentJumpSuccess=1, silent open, skip browser. url=[%s].", url.c_str());
  if (report) {
    ReportStore::Instance().SetReportTime("installpageopentime", NowSeconds());
    ReportStore::Instance().SetReportNumber("installpageopencode", 0);
  }
  return true;
}

bool OruMgr::OpenInBrowser(const std::string& url, bool report) {
  // A found browser gets the URL as its only argument. Otherwise the desktop's handler opens it.
  std::string browser = PreferredBrowser();
  int32_t result = 0;
  if (!browser.empty()) {
    result = StartAsDesktopUser(browser, {url}, std::string());
    Log(kLogInfo, "[INFO] priority browser open url=[%s], ret=[%d].", url.c_str(), result);
  } else {
    // The desktop's default handler for the address.
    result = ShellOpen(url, AsDesktopUser(std::string()));
    Log(kLogInfo, "[INFO] browser open url=[%s], ret=[%d].", url.c_str(), result);
  }
  if (report) {
    ReportStore::Instance().SetReportTime("installpageopentime", NowSeconds());
    ReportStore::Instance().SetReportNumber("installpageopencode", result);
  }
  return result > 32;
}

bool OruMgr::OpenInstallErrorPage() {
  const std::string& page =
      !server_runtime_.install_error_url.empty() ? server_runtime_.install_error_url : product_config_.InstallErrorUrl;
  // With no page configured, nothing is opened and nothing is recorded.
  if (page.empty()) return false;
  return OpenInBrowser(page, false);
}

bool OruMgr::OpenPackagePage() {
  DownTask* task = StartupTask();
  // No startup task counts as success, with nothing opened.
  if (task == nullptr) return true;
  // browserdown is set before opening, whether or not the browser starts.
  ReportStore::Instance().SetReportText("browserdown", "1");
  ReportEvent("downloader_web", "page", "package_page");
  std::string url = task->url;
  const std::string from = "cbs_down";
  const std::string to = "retry";
  // Replaces every "cbs_down" with "retry". The search resumes after the inserted text, so
  // replaced text is not scanned again.
  for (size_t pos = url.find(from); pos != std::string::npos; pos = url.find(from, pos + to.size())) {
    url.replace(pos, from.size(), to);
  }
  return OpenInBrowser(url, false);
}

}  // namespace oru
