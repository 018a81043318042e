/*
 * Reads the product server's runtime XML into ServerRuntime and the bound dependents, using
 * name-to-member tables. It also holds the pure rules for choosing between server and local values
 * and for building the request URLs. Parsing checks the qvrp root, optionally fills the runtime
 * fields, then walks bind/item, keeping product IDs and usable items separately. The Effective*
 * helpers generally prefer a non-empty server value; the thank-you page and the .NET pair have
 * their own rules. RuntimeServiceUrl and StaticRuntimeDocumentUrl build the two request forms, and
 * ServerRuntimeUrl picks one of them.
 */
#include "config/server_runtime.h"

#include <algorithm>
#include <initializer_list>

#include "common/log.h"
#include "common/url.h"
#include "common/version_text.h"
#include "config/xml_document.h"

namespace oru {
namespace {

using ChildTexts = std::map<std::string, std::string, std::less<>>;

// Per the header, a missing element leaves the field unchanged, so a partial document only
// overwrites what it contains.
void Take(const ChildTexts& children, std::string_view name, std::string* field) {
  TakeChildText(children, name, field);
}

void ReadRuntime(const ChildTexts& c, ServerRuntime* rt) {
  static constexpr std::pair<std::string_view, std::string ServerRuntime::*> kFields[] = {
      {"name", &ServerRuntime::name},
      {"version", &ServerRuntime::version},
      {"process_name", &ServerRuntime::process_name},
      {"install_url", &ServerRuntime::install_url},
      {"download_url", &ServerRuntime::download_url},
      {"download_url_with_framework", &ServerRuntime::download_url_with_framework},
      {"download_url_net", &ServerRuntime::download_url_net},
      {"download_url_net_with_framework", &ServerRuntime::download_url_net_with_framework},
      {"download_url_x64", &ServerRuntime::download_url_x64},
      {"download_url_arm64", &ServerRuntime::download_url_arm64},
      {"banner_url", &ServerRuntime::banner_url},
      {"oiap_url", &ServerRuntime::oiap_url},
      {"md5", &ServerRuntime::md5},
      {"history_md5_32", &ServerRuntime::history_md5_32},
      {"md5_64", &ServerRuntime::md5_64},
      {"history_md5_64", &ServerRuntime::history_md5_64},
      {"md5_arm64", &ServerRuntime::md5_arm64},
      {"history_md5_arm64", &ServerRuntime::history_md5_arm64},
      {"filesize", &ServerRuntime::filesize},
      {"netfx_minver", &ServerRuntime::netfx_minver},
      {"netfxlite_url", &ServerRuntime::netfxlite_url},
      {"languages", &ServerRuntime::languages},
      {"Url_Jump", &ServerRuntime::Url_Jump},
      {"install_error_url", &ServerRuntime::install_error_url},
      {"custom_install_path", &ServerRuntime::custom_install_path},
      {"is_allow_install_admin_path", &ServerRuntime::is_allow_install_admin_path},
      {"user_agreement_url", &ServerRuntime::user_agreement_url},
      {"privacy_agreement_url", &ServerRuntime::privacy_agreement_url},
      {"not_support_win32", &ServerRuntime::not_support_win32},
      {"download_process_config", &ServerRuntime::download_process_config},
  };
  // Each name is the exact element name under runtime, and the match is case-sensitive, as with
  // "Url_Jump".
  for (const auto& [name, field] : kFields) Take(c, name, &(rt->*field));
}

// The item starts default-constructed, so any element missing from the document keeps
// DependentItem's default, such as ForceInstall "true" per the header.
DependentItem ReadBoundItem(const ChildTexts& c) {
  static constexpr std::pair<std::string_view, std::string DependentItem::*> kFields[] = {
      {"ProductID", &DependentItem::ProductID},
      {"ProductName", &DependentItem::ProductName},
      {"ProductExe", &DependentItem::ProductExe},
      {"Url_Down", &DependentItem::Url_Down},
      {"Url_Downx64", &DependentItem::Url_Downx64},
      {"Url_Down_arm64", &DependentItem::Url_Down_arm64},
      {"md5", &DependentItem::md5},
      {"history_md5_32", &DependentItem::history_md5_32},
      {"md5_64", &DependentItem::md5_64},
      {"history_md5_64", &DependentItem::history_md5_64},
      {"md5_arm64", &DependentItem::md5_arm64},
      {"history_md5_arm64", &DependentItem::history_md5_arm64},
      {"filesize", &DependentItem::filesize},
      {"ForceInstall", &DependentItem::ForceInstall},
      {"ProductArg", &DependentItem::ProductArg},
      {"ProductInstallArg", &DependentItem::ProductInstallArg},
      {"ProductInsCmple", &DependentItem::ProductInsCmple},
      {"ForkInstall", &DependentItem::ForkInstall},
  };
  DependentItem item;
  for (const auto& [name, field] : kFields) Take(c, name, &(item.*field));
  return item;
}

bool HasAddress(const DependentItem& item) {
  return !item.Url_Down.empty() || !item.Url_Downx64.empty() || !item.Url_Down_arm64.empty();
}

void ReadBinds(XmlDocument& doc, std::vector<DependentItem>* bound_items,
               std::vector<std::string>* bind_pids) {
  // Without a bind element, or when it cannot be entered, both output lists stay untouched.
  if (!FindElemPath(doc, {"qvrp", "downloader", "bind"}) || !doc.IntoElem()) return;
  // Each call moves to the next item sibling, so items are visited in document order.
  while (doc.FindElem("item")) {
    DependentItem item = ReadBoundItem(ReadChildTexts(doc));
    // Every ProductID is recorded here, including empty ones and those of items without an
    // address, before the filter below.
    if (bind_pids != nullptr) bind_pids->push_back(item.ProductID);
    // An item is kept only with a ProductID and at least one of its three download addresses.
    if (item.ProductID.empty() || !HasAddress(item)) continue;
    if (bound_items != nullptr) bound_items->push_back(std::move(item));
  }
}

// Empty values are skipped without leaving empty slots: "a", "", "b" gives "a,b", and all empty
// gives "".
std::string JoinNonEmpty(std::initializer_list<const std::string*> values) {
  std::string out;
  for (const std::string* value : values) {
    if (value->empty()) continue;
    if (!out.empty()) out += ',';
    out += *value;
  }
  return out;
}

// This returns a reference to one of its arguments. The callers return by value, so each caller's
// result is a copy.
const std::string& ServerOrLocal(const std::string& server, const std::string& local) {
  return server.empty() ? local : server;
}

}  // namespace

bool ParseServerRuntimeXml(std::string_view utf8, ServerRuntime* rt,
                           std::vector<DependentItem>* bound_items,
                           std::vector<std::string>* bind_pids) {
  XmlDocument doc;
  if (!doc.SetDoc(utf8)) return false;
  // The root must be qvrp. Below it, the runtime and bind parts are both optional and read
  // independently.
  if (!FindElemPath(doc, {"qvrp"})) return false;
  if (FindElemPath(doc, {"qvrp", "downloader", "runtime"})) {
    Log(kLogInfo, "[INFO] LoadServerXml downloader.runtime.");
    ReadRuntime(ReadChildTexts(doc), rt);
  }
  ReadBinds(doc, bound_items, bind_pids);
  return true;
}

void MergeBoundDependent(std::vector<DependentItem>& list, DependentItem item) {
  // Every earlier entry with that ProductID is removed, not just the first, so at most one remains
  // after the append.
  std::erase_if(list, [&](const DependentItem& d) { return d.ProductID == item.ProductID; });
  list.push_back(std::move(item));
}

std::string ServerXmlDigests(const ServerRuntime& rt) {
  return JoinNonEmpty({&rt.md5, &rt.history_md5_32, &rt.md5_64, &rt.history_md5_64, &rt.md5_arm64,
                       &rt.history_md5_arm64});
}

std::string BindServerDigests(const DependentItem& item) {
  // This order puts history_md5_64 before md5_64, unlike ServerXmlDigests, matching what the
  // header states.
  return JoinNonEmpty({&item.md5, &item.history_md5_32, &item.history_md5_64, &item.md5_64,
                       &item.md5_arm64, &item.history_md5_arm64});
}

std::string AddCacheBuster(std::string url, long long unix_seconds) {
  if (url.empty()) return url;
  // Example: "b.png" with 100 gives "b.png?_t=100", and "b.png?v=2" gives "b.png?v=2&_t=100".
  url += url.find('?') == std::string::npos ? '?' : '&';
  return url + "_t=" + std::to_string(unix_seconds);
}

std::string EffectiveBannerUrl(const ProductConfig& cfg, const ServerRuntime& rt,
                               long long unix_seconds) {
  // A local banner is returned as is, without the cache-busting query.
  if (!cfg.BannerImg.empty()) return cfg.BannerImg;
  return AddCacheBuster(rt.banner_url, unix_seconds);
}

std::string EffectiveThankYouUrl(const ProductConfig& cfg, const ServerRuntime& rt) {
  const std::string& local = cfg.Installurl.Url_Install;
  if (rt.install_url.empty()) return local;
  // Only the exact text "0" prefers the server page. Any other value, including empty, takes the
  // back_url path below.
  if (cfg.Installurl.OnlyUseLocalUrl == "0") return rt.install_url;
  static constexpr std::string_view kBackUrl = "back_url=";
  // Example: with server "s/t?back_url=old&x=1" and local "l/p?a=1", the result is "s/t?back_url="
  // followed by the encoded local page. Everything after "back_url=" in the server page, "&x=1"
  // included, is dropped.
  const size_t at = rt.install_url.find(kBackUrl);
  if (at == std::string::npos) return local;
  // The local page becomes a query value, so it must not add parameters.
  return rt.install_url.substr(0, at + kBackUrl.size()) + UrlEncode(local);
}

std::string EffectiveLicenseUrl(const ProductConfig& cfg, const ServerRuntime& rt) {
  return ServerOrLocal(rt.oiap_url, cfg.Url_License);
}

std::string EffectiveLanguages(const ProductConfig& cfg, const ServerRuntime& rt) {
  return ServerOrLocal(rt.languages, cfg.Languages);
}

std::string EffectiveUserAgreementUrl(const ProductConfig& cfg, const ServerRuntime& rt) {
  return ServerOrLocal(rt.user_agreement_url, cfg.UserAgreementUrl);
}

std::string EffectivePrivacyAgreementUrl(const ProductConfig& cfg, const ServerRuntime& rt) {
  return ServerOrLocal(rt.privacy_agreement_url, cfg.PrivacyAgreementUrl);
}

std::string EffectiveAllowInstallAdminPath(const ProductConfig& cfg, const ServerRuntime& rt) {
  return ServerOrLocal(rt.is_allow_install_admin_path, cfg.IsAllowInstallAdminPath);
}

std::chrono::seconds EffectiveInstallDuration(std::string_view install_time) {
  constexpr std::chrono::seconds kDefault{240};
  const std::optional<long long> seconds = ParseLeadingInteger(install_time);
  // Example: "300" gives 300 s, while "90", "700" and "abc" each give 240 s.
  if (!seconds || *seconds < 120 || *seconds > 600) return kDefault;
  return std::chrono::seconds(*seconds);
}

std::optional<DotNetRequirement> EffectiveDotNet(const ProductConfig& cfg, const ServerRuntime& rt) {
  // The server pair counts only when both values are set. A server pair with one value missing
  // falls through to the local pair rather than mixing the two.
  if (!rt.netfx_minver.empty() && !rt.netfxlite_url.empty()) {
    return DotNetRequirement{rt.netfx_minver, rt.netfxlite_url};
  }
  if (!cfg.Dotnetminver.empty() && !cfg.Dotneturl.empty()) {
    return DotNetRequirement{cfg.Dotnetminver, cfg.Dotneturl};
  }
  return std::nullopt;
}

int DownloadProgressThreshold(std::string_view download_process_config) {
  if (download_process_config.empty()) return 40;
  // Example: "55.7" reads as 55, "95" clamps to 80, "5" to 10, and "abc" reads as 0 and so clamps
  // to 10.
  const long long value = ParseLeadingInteger(download_process_config).value_or(0);
  return static_cast<int>(std::clamp(value, 10LL, 80LL));
}

std::string PlatformName(bool wow64, bool arm64) {
  // arm64 is ignored without WOW64, so a false wow64 always gives "win_x86".
  if (!wow64) return "win_x86";
  return arm64 ? "win_arm64" : "win_x64";
}

bool UseStaticRuntimeDocument(const ProductConfig& cfg) {
  return !cfg.AppID.empty() && !cfg.Channel.empty();
}

std::string RuntimeServiceUrl(const ProductConfig& cfg, const RuntimeQuery& query) {
  // In deferred-consent mode the client_sign key stays in the query with an empty value, so the
  // parameter positions do not change.
  const bool deferred_consent = cfg.PrivacyPost == "1";
  // ServerHost is joined without adding a separator.
  std::string url = cfg.ServerHost + "rest/v2/downloader/runtime/?client_sign=";
  if (!deferred_consent) url += UrlEncode(query.client_sign);
  url += "&product_id=" + UrlEncode(cfg.ProductID);
  // An empty or malformed self_version is sent as kUnknownInstallerVersion.
  url += "&oru=" + UrlEncode(InstallerVersionText(query.self_version));
  url += "&scene_code=" + UrlEncode(cfg.SceneCode);
  // The platform is not encoded: PlatformName returns only fixed tokens that need no escaping.
  url += "&platform=" + PlatformName(query.wow64, query.arm64);
  return url;
}

std::string StaticRuntimeDocumentUrl(const ProductConfig& cfg) {
  const std::string& down = cfg.Downurl.Url_Down;
  const size_t slash = down.rfind('/');
  // Example: "h/pkg/Setup.exe" has the base "h/pkg", which gives "h/pkg/xml/App_Ch.xml". With no
  // "/" at all, the result starts with "/xml/".
  const std::string base = slash == std::string::npos ? std::string() : down.substr(0, slash);
  return base + "/xml/" + UrlEncode(cfg.AppID) + "_" + UrlEncode(cfg.Channel) + ".xml";
}

std::string ServerRuntimeUrl(const ProductConfig& cfg, const RuntimeQuery& query) {
  // AppID and Channel being set decides the form, regardless of whether Url_Down has any usable
  // base.
  if (UseStaticRuntimeDocument(cfg)) return StaticRuntimeDocumentUrl(cfg);
  return RuntimeServiceUrl(cfg, query);
}

}  // namespace oru
