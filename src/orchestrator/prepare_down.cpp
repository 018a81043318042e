// The server runtime configuration and the preparation before a download.
#include <chrono>
#include <cstdlib>

#include "common/log.h"
#include "orchestrator/oru_mgr.h"
#include "probes/installed_products.h"
#include "probes/platform_facts.h"
#include "server_api/curl_request.h"
#include "telemetry/report_store.h"
#include "telemetry/track_id.h"

namespace oru {
namespace {

// Three tries in all: PrepareDown sleeps only between tries, so at most two waits occur.
constexpr int kServerXmlAttempts = 3;
// Per-request timeout for the runtime document; with three tries, a server that never answers
// costs about 30 s plus the 1.5 s of waits.
constexpr std::chrono::seconds kServerXmlTimeout{10};

// Waits after the first and the second failed attempt.
std::chrono::milliseconds RetryWait(int failed_attempt) {
  // Attempt 1 gives 500 ms and any later attempt 1000 ms; PrepareDown asks for no wait after the
  // last attempt, so only attempts 1 and 2 reach here.
  return std::chrono::milliseconds(failed_attempt == 1 ? 500 : 1000);
}

}  // namespace

// Fills a RuntimeQuery and lets ServerRuntimeUrl build the address; client_sign keeps its default
// when the static document is used or PrivacyPost is "1".
std::string OruMgr::BuildServerXmlUrl() const {
  const ProductConfig& config = product_config_;
  RuntimeQuery query;
  // The deferred-consent mode asks before consent: no machine identifier.
  if (!UseStaticRuntimeDocument(config) && config.PrivacyPost != "1") {
    query.client_sign = GetClientSign(config.ProductBrand);
  }
  query.self_version = GetSelfVersion();
  query.wow64 = is_64bit_windows_;
  query.arm64 = is_arm64_;
  return ServerRuntimeUrl(config, query);
}

// Fetches and parses the runtime document into server_runtime_, records each bound item in the
// report store and merges it into product_config_.Dependents. Returns true only when the transfer
// code is 0 and the parser found its root; ReportServerConfig gets the code either way.
bool OruMgr::LoadServerXml() {
  std::string url = BuildServerXmlUrl();
  Log(kLogInfo, "[INFO] LoadServerXml, url=[%s].", url.c_str());
  // Starts at -1, so the load counts as failed unless CurlRequest reports 0.
  int32_t result = -1;
  std::string response = CurlRequest(RequestMethod::Get, url, {}, true, false, std::string(), &result,
                                     kServerXmlTimeout);
  std::vector<DependentItem> bound;
  std::vector<std::string> bind_pids;
  bool found_root = ParseServerRuntimeXml(response, &server_runtime_, &bound, &bind_pids);
  if (found_root) {
    ReportStore& report = ReportStore::Instance();
    for (DependentItem& item : bound) {
      // atoi yields 0 for a non-numeric ProductID, so such an item is recorded under pid 0.
      int32_t pid = std::atoi(item.ProductID.c_str());
      report.SetBindForce(pid, item.ForceInstall == "true");
      report.SetBindServerDigest(pid, BindServerDigests(item));
      // Moved last because the item is not read after this; the tests expect bound items to
      // replace the local dependents and sit at the end of the list.
      MergeBoundDependent(product_config_.Dependents, std::move(item));
    }
    for (const std::string& pid : bind_pids) Log(kLogInfo, "[INFO] LoadServerXml bind.item pid=[%s].", pid.c_str());
    report.SetReportText("serverxmlmd5", ServerXmlDigests(server_runtime_));
    report.SetReportText("xmlprodcutver", server_runtime_.version);
  }
  ReportServerConfig(result);
  bool loaded = result == 0 && found_root;
  // Only after a load that reached the platform host: an unreachable host
  // would otherwise add a 10 s wait to each of the three attempts.
  if (loaded) RequestTrackId(product_config_.ProductID, clock_ != nullptr ? *clock_ : SystemClock());
  return loaded;
}

std::string OruMgr::BannerUrl() const {
  // banner_mu_ guards only effective_.banner_url, because the banner can be read while the
  // preparation is still running.
  std::lock_guard<std::mutex> lock(banner_mu_);
  return effective_.banner_url;
}

void OruMgr::SetBannerUrl(std::string url) {
  std::lock_guard<std::mutex> lock(banner_mu_);
  effective_.banner_url = std::move(url);
}

// The order matters: the settle steps read server_runtime_, so they follow the load loop, and a
// failed load leaves the local values in place. The stop token from prepare_stop_ is checked after
// the loop and again before the tasks are built.
void OruMgr::PrepareDown() {
  Log(kLogInfo, "[INFO] PrepareDown");
  const ProductConfig& config = product_config_;
  // Set before any network call so the window can show the local banner at once; the server's
  // banner later only fills an empty one.
  if (!config.BannerImg.empty()) {
    SetBannerUrl(config.BannerImg);
    Log(kLogInfo, "[INFO] PrepareDown, use local banner url immediately.");
  }
  // A clock set through clock_ replaces the system clock, so waits and timestamps can be
  // controlled.
  Clock& clock = clock_ != nullptr ? *clock_ : SystemClock();
  const std::stop_token stop = prepare_stop_.get_token();
  for (int attempt = 1; attempt <= kServerXmlAttempts; ++attempt) {
    if (LoadServerXml()) {
      Log(kLogInfo, "[INFO] PrepareDown, LoadServerXml ok, attempt=[%d/3].", attempt);
      break;
    }
    Log(kLogWarn, "[WARN] PrepareDown, LoadServerXml failed, attempt=[%d/3].", attempt);
    // A false return from SleepFor ends the tries early; the stop check below then decides whether
    // to abort.
    if (attempt < kServerXmlAttempts && !clock.SleepFor(RetryWait(attempt), stop)) break;
  }
  // Also catches a stop that came during the last LoadServerXml, when no sleep followed it.
  if (stop.stop_requested()) {
    Log(kLogWarn, "[WARN] PrepareDown, aborted.");
    return;
  }
  LoadRetentionOffer();
  SettleDotNet();
  if (BannerUrl().empty() && !server_runtime_.banner_url.empty()) {
    // The cache buster carries the clock's current Unix seconds; the test expects it appended as
    // "&_t=" after an existing query.
    SetBannerUrl(AddCacheBuster(server_runtime_.banner_url, UnixSeconds(clock.Now())));
    Log(kLogInfo, "[INFO] PrepareDown, use server banner url.");
  }
  SettleEffectiveValues();
  ProbeInstalledVersion();
  AddDotNetTask();
  if (stop.stop_requested()) {
    Log(kLogWarn, "[WARN] PrepareDown, aborted.");
    return;
  }
  BuildProductAndDepentTask();
}

bool OruMgr::LoadRetentionOffer() {
  const ProductConfig& config = product_config_;
  // A build without a version resource reads "0.0.0.0": the query then
  // sends its fallback version.
  std::string own_version = GetSelfVersion();
  // An empty own_version makes the retention query send its fallback version.
  if (own_version == "0.0.0.0") own_version.clear();
  return LoadRetentionOfferFor(*retention_offer_, config.ProductBrand, config.ProductID, server_runtime_.version,
                               own_version);
}

void OruMgr::SettleDotNet() {
  // Without a requirement, both .NET fields become empty.
  std::optional<DotNetRequirement> dotnet = EffectiveDotNet(product_config_, server_runtime_);
  effective_.dotnet_min_version = dotnet ? dotnet->min_version : std::string();
  effective_.dotnet_url = dotnet ? dotnet->url : std::string();
}

void OruMgr::SettleEffectiveValues() {
  const ProductConfig& config = product_config_;
  effective_.thank_you_page = EffectiveThankYouUrl(config, server_runtime_);
  effective_.license_page = EffectiveLicenseUrl(config, server_runtime_);
  effective_.languages = EffectiveLanguages(config, server_runtime_);
  effective_.install_duration = EffectiveInstallDuration(config.InstallTime);
}

void OruMgr::ProbeInstalledVersion() {
  const ProductConfig& config = product_config_;
  int32_t pid = std::atoi(config.ProductID.c_str());
  std::string version = GetProductInstalledVersion(config.ProductBrand, pid);
  // The brand's registration is read first, the uninstall data for the pid only when it gives
  // nothing. Any version found marks the run as not a first install; nothing here sets the flag
  // back to true.
  if (version.empty()) version = GetUninstallVersionByPid(config.ProductID);
  if (version.empty()) return;
  Log(kLogInfo, "[INFO] pid=[%d] already install version=[%s].", pid, version.c_str());
  ReportStore::Instance().SetFirstInstall(false);
}

}  // namespace oru
