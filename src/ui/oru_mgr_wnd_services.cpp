#include "ui/oru_mgr_wnd_services.h"

#include <cstdlib>
#include <vector>

#include "orchestrator/storage_folder.h"
#include "platform/file_util.h"
#include "platform/process_control.h"
#include "probes/installed_products.h"
#include "probes/platform_facts.h"
#include "telemetry/installer_analytics.h"
#include "telemetry/report_store.h"

namespace oru::ui {

std::string OruMgrWndServices::ProductValue(std::string_view name) const {
  const ProductConfig& p = mgr_.product_config();
  if (name == "Languages") return p.Languages;
  if (name == "FoldBottom") return p.FoldBottom;
  if (name == "PrivacyPost") return p.PrivacyPost;
  if (name == "AllowRunTimeInstall") return p.AllowRunTimeInstall;
  if (name == "IsAllowInstallAdminPath") return p.IsAllowInstallAdminPath;
  if (name == "ProductBrand") return p.ProductBrand;
  if (name == "BannerImg") return p.BannerImg;
  if (name == "IsDelInstaller") return p.IsDelInstaller;
  if (name == "InstallationConfirmation") return p.InstallationConfirmation;
  if (name == "UserAgreementUrl") return p.UserAgreementUrl;
  if (name == "PrivacyAgreementUrl") return p.PrivacyAgreementUrl;
  return {};
}

int32_t OruMgrWndServices::ProductId() const {
  return static_cast<int32_t>(std::strtol(mgr_.product_config().ProductID.c_str(), nullptr, 10));
}

std::string OruMgrWndServices::AdminPathRule() const {
  const std::string& server = mgr_.server_runtime().is_allow_install_admin_path;
  return server.empty() ? mgr_.product_config().IsAllowInstallAdminPath : server;
}

std::string OruMgrWndServices::InstalledVersion() const {
  return GetProductInstalledVersion(mgr_.product_config().ProductBrand, ProductId());
}

bool OruMgrWndServices::IsProductInstalled() const {
  return oru::IsProductInstalled(mgr_.product_config().ProductBrand, ProductId());
}

bool OruMgrWndServices::HasEnoughSpace(const std::string& folder) {
  DownTask* task = mgr_.FindTask(ProductId());
  const std::string save_folder = task != nullptr ? task->save_folder : folder;
  return CheckInstallSpace(folder, save_folder, mgr_.package_size());
}

bool OruMgrWndServices::CompanionApplies() const {
  for (const DependentItem& item : mgr_.product_config().Dependents) {
    if (std::strtol(item.ProductID.c_str(), nullptr, 10) == kLaunchDeckProductId && item.ForkInstall == "1") {
      return !IsLaunchDeckInstalled();
    }
  }
  return false;
}

void OruMgrWndServices::StartCompanionIfHostGone() {
  // The host installer starts the companion itself while its window lives;
  // the window port tells whether it does.
  if (CompanionApplies() && mgr_.host_hwnd() == 0) mgr_.StartLaunchDeck();
}

bool OruMgrWndServices::IsSystemPath(const std::string& folder) const { return oru::IsSystemPath(folder); }
bool OruMgrWndServices::IsFolderWritable(const std::string& folder) { return oru::IsFolderWritable(folder); }
bool OruMgrWndServices::CreateFolderLevels(const std::string& folder) { return CreateDirectoryLevels(folder); }

std::string OruMgrWndServices::InstalledProductExe() const {
  return GetProductInstallName(mgr_.product_config().ProductBrand, ProductId());
}

int OruMgrWndServices::CountRunningProcesses(const std::string& exe) {
  std::vector<int> pids;
  GetRunningProcesses(exe, &pids);
  return static_cast<int>(pids.size());
}

void OruMgrWndServices::TerminateRunningProcesses(const std::string& exe) {
  std::vector<int> pids;
  if (GetRunningProcesses(exe, &pids)) TerminateAllRunningProcesses(pids, clock_);
}

void OruMgrWndServices::Pop(const std::string& pop) { ReportPop(pop); }
void OruMgrWndServices::Click(const std::string& pop, const std::string& button) { ReportClick(pop, button); }
void OruMgrWndServices::FireEvent(const std::string& event) { ReportEvent(event); }
void OruMgrWndServices::RestartAnalytics(const std::string& lang_code) {
  InitAnalytics(kAnalyticsProject, kAnalyticsTrackingName, mgr_.AnalyticsContextFor(lang_code));
}
void OruMgrWndServices::AllowReport() { ReportStore::Instance().SetReportEnabled(true); }
void OruMgrWndServices::ReportOmitDependents() { ReportStore::Instance().SetPerProduct(false); }
void OruMgrWndServices::RecordReport(const std::string& key, const std::string& value) {
  ReportStore::Instance().SetReportText(key, value);
}

}  // namespace oru::ui
