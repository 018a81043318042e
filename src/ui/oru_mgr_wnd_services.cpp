/*
 * Implements the main window's services on top of mgr_ and the platform, probe, report and
 * telemetry helpers. Most methods read mgr_'s product config, server runtime values or download
 * tasks and hand them to a helper. Where both exist, a non-empty server value wins over the config
 * value. Reporting methods copy task state into report records, the ReportStore singleton holds
 * report flags and texts, and clock_ goes to the helpers that take it.
 */
#include "ui/oru_mgr_wnd_services.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "download_engine/download_result.h"
#include "orchestrator/install_codes.h"
#include "orchestrator/storage_folder.h"
#include "ui/download_progress.h"
#include "ui/install_confirm_wnd.h"
#include "ui/secure_protocols.h"
#include "platform/file_util.h"
#include "platform/process_control.h"
#include "platform/process_util.h"
#include "platform/resources.h"
#include "platform/window_port.h"
#include "probes/installed_products.h"
#include "probes/platform_facts.h"
#include "probes/system_registry.h"
#include "support/log_reporter.h"
#include "telemetry/installer_analytics.h"
#include "telemetry/report_store.h"
#include "telemetry/track_report.h"

namespace oru::ui {

// Looks up a product config field by its exact key; any other name gives an empty string.
std::string OruMgrWndServices::ProductValue(std::string_view name) const {
  const ProductConfig& p = mgr_.product_config();
  if (name == "Languages") return p.Languages;
  if (name == "FoldBottom") return p.FoldBottom;
  if (name == "PrivacyPost") return p.PrivacyPost;
  if (name == "ProductName") return p.ProductName;
  if (name == "AllowRunTimeInstall") return p.AllowRunTimeInstall;
  if (name == "IsAllowInstallAdminPath") return p.IsAllowInstallAdminPath;
  if (name == "ProductBrand") return p.ProductBrand;
  if (name == "BannerImg") return p.BannerImg;
  if (name == "IsDelInstaller") return p.IsDelInstaller;
  if (name == "InstallationConfirmation") return p.InstallationConfirmation;
  if (name == "UserAgreementUrl") return p.UserAgreementUrl;
  if (name == "PrivacyAgreementUrl") return p.PrivacyAgreementUrl;
  if (name == "Url_License") return p.Url_License;
  return {};
}

bool OruMgrWndServices::EnableSecureProtocols() { return ui::EnableSecureProtocols(ProcessRegistry()); }

int32_t OruMgrWndServices::ProductId() const {
  // The config keeps the id as decimal text. Parsing stops at the first non-digit, and text with
  // no leading number gives 0.
  return static_cast<int32_t>(std::strtol(mgr_.product_config().ProductID.c_str(), nullptr, 10));
}

std::string OruMgrWndServices::AdminPathRule() const {
  const std::string& server = mgr_.server_runtime().is_allow_install_admin_path;
  // Example: a server value of "1" wins over any config value, and an empty server value falls
  // back to IsAllowInstallAdminPath.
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
  // Passes both the folder asked about and the running task's save folder, or the same folder
  // twice when this product has no task, along with the package size.
  const std::string save_folder = task != nullptr ? task->save_folder : folder;
  return CheckInstallSpace(folder, save_folder, mgr_.package_size());
}

std::optional<std::uint64_t> OruMgrWndServices::AvailableBytes(const std::string& folder) {
  // An empty folder and a failed disk query both give no value rather than 0.
  if (folder.empty()) return std::nullopt;
  std::optional<DiskSpace> space = GetDiskSpace(folder);
  if (!space) return std::nullopt;
  return space->available_to_caller;
}

bool OruMgrWndServices::OnSaveFolderDisk(const std::string& folder) const {
  const DownTask* task = mgr_.FindTask(ProductId());
  if (task == nullptr || task->save_folder.empty()) return false;
  // True only when both paths have the same non-empty root. With no task or no save folder yet,
  // the answer is false.
  const std::string root = GetRootOfPath(folder);
  return !root.empty() && root == GetRootOfPath(task->save_folder);
}

bool OruMgrWndServices::CompanionListed() const {
  for (const DependentItem& item : mgr_.product_config().Dependents) {
    // Only a dependent whose id parses to kLaunchDeckProductId and whose ForkInstall is exactly
    // "1" counts.
    if (std::strtol(item.ProductID.c_str(), nullptr, 10) == kLaunchDeckProductId && item.ForkInstall == "1") {
      return true;
    }
  }
  return false;
}

bool OruMgrWndServices::CompanionApplies() const { return CompanionListed() && !IsLaunchDeckInstalled(); }

void OruMgrWndServices::StartCompanionIfHostGone() {
  // The fork copy has just installed the companion, so whether it is
  // installed says nothing here. The host installer starts it itself while
  // its window lives; the window port tells whether it does.
  if (!CompanionListed()) return;
  const int32_t host = mgr_.host_hwnd();
  // A host of 0 means no host window is known, and that case also falls through to starting the
  // companion here.
  if (host != 0 && WindowExists(host)) {
    Log(kLogInfo, "[INFO] fork install done, host window=[%d] still open, it starts ldk.", host);
    return;
  }
  mgr_.StartLaunchDeck();
}

bool OruMgrWndServices::IsSystemPath(const std::string& folder) const { return oru::IsSystemPath(folder); }
bool OruMgrWndServices::IsFolderWritable(const std::string& folder) { return oru::IsFolderWritable(folder); }
bool OruMgrWndServices::CreateFolderLevels(const std::string& folder) { return CreateDirectoryLevels(folder); }

std::string OruMgrWndServices::InstalledProductExe() const {
  const std::string& brand = mgr_.product_config().ProductBrand;
  // Product brand and id select the registered executable.
  std::string exe = GetProductInstallName(brand, ProductId());
  // Without a registered executable the folder stands in: every program
  // inside it counts as the product.
  return exe.empty() ? GetProductInstallPath(brand, ProductId()) : exe;
}

int OruMgrWndServices::CountRunningProcesses(const std::string& exe) {
  std::vector<int> pids;
  GetRunningProcesses(exe, &pids);
  // The lookup's result is ignored; the count is however many ids it left in pids.
  return static_cast<int>(pids.size());
}

void OruMgrWndServices::TerminateRunningProcesses(const std::string& exe) {
  std::vector<int> pids;
  // Termination runs only when the lookup reports success, and clock_ is handed to it.
  if (GetRunningProcesses(exe, &pids)) TerminateAllRunningProcesses(pids, clock_);
}

void OruMgrWndServices::Pop(const std::string& pop) { ReportPop(pop); }
void OruMgrWndServices::Click(const std::string& pop, const std::string& button) { ReportClick(pop, button); }
void OruMgrWndServices::CoverClick(const std::string& installed_version, const std::string& button) {
  ReportCoverClick(installed_version, button);
}
void OruMgrWndServices::FireEvent(const std::string& event) { ReportEvent(event); }
void OruMgrWndServices::RestartAnalytics(const std::string& lang_code) {
  // Analytics restart with the manager's context for the given language code.
  InitAnalytics(kAnalyticsProject, kAnalyticsTrackingName, mgr_.AnalyticsContextFor(lang_code));
}
void OruMgrWndServices::AllowReport() { ReportStore::Instance().SetReportEnabled(true); }
void OruMgrWndServices::ReportOmitDependents() { ReportStore::Instance().SetPerProduct(false); }
void OruMgrWndServices::RecordReport(const std::string& key, const std::string& value) {
  ReportStore::Instance().SetReportText(key, value);
}

ImageData OruMgrWndServices::ProgramIcon() const {
  // Reads ICON resource 101 and decodes it as PNG. A missing resource or a failed decode logs a
  // warning and returns a default ImageData.
  std::optional<std::string> png = LoadResource("ICON", 101);
  std::optional<ImageData> image = png ? DecodePng(*png) : std::nullopt;
  if (!image) {
    Log(kLogWarn, "[WARN] icon resource 101 not read.");
    return {};
  }
  return *image;
}

void OruMgrWndServices::CreateInstallerShortcut() {
  const std::string self = OwnExecutablePath();
  const std::string_view name = PathLastLevel(self);
  // When the last level is the whole path, no folder can be split off and no shortcut is made.
  // Otherwise the folder passed on is self with that last level cut from its end.
  if (self.empty() || name.size() == self.size()) {
    Log(kLogWarn, "[WARN] CreateDesktopShortcut, own path unknown.");
    return;
  }
  if (!CreateDesktopShortcut(std::string(name), self.substr(0, self.size() - name.size()))) {
    Log(kLogWarn, "[WARN] CreateDesktopShortcut failed.");
  }
}

void OruMgrWndServices::RemoveInstallerShortcut() {
  if (!RemoveSelfDesktopShortcut()) Log(kLogWarn, "[WARN] RemoveSelfDesktopShortcut failed.");
}

bool OruMgrWndServices::CollectTaskReport() {
  std::vector<TaskReportInput> inputs;
  for (const std::unique_ptr<DownTask>& task : mgr_.tasks()) {
    TaskReportInput in;
    in.product_id = task->product_id;
    in.kind = static_cast<TaskKind>(task->type);
    // The byte total wins once it is positive; until then the task's expected size stands in.
    in.package_size = task->total_bytes > 0 ? task->total_bytes.load() : static_cast<int64_t>(task->expected_size);
    in.down_start = task->down_start_time;
    in.down_end = task->down_end_time;
    in.install_start = task->install_start_time;
    in.install_end = task->install_end_time;
    in.down_status = task->down_state;
    in.down_code = task->down_code;
    in.install_status = task->install_state;
    in.install_code = task->install_code;
    in.version = task->VersionText();
    inputs.push_back(std::move(in));
  }
  // The task inputs are sent on with fork mode, the server's version and clock_.
  return oru::CollectTaskReport(inputs, mgr_.IsForkMode(), mgr_.server_runtime().version, clock_);
}

void OruMgrWndServices::SendTrackReport(bool deferred_consent) { oru::SendTrackReport(deferred_consent, clock_); }
void OruMgrWndServices::FlushAnalytics() { StopAnalytics(); }
void OruMgrWndServices::ReportRedeemFailed(int code) { oru::ReportRedeemFailed(code); }
std::int64_t OruMgrWndServices::DownloadSpeedSample() { return SpeedSample(mgr_.tasks()); }

std::string OruMgrWndServices::FindOtherSaveFolder(const DownTask& task) {
  // The brand folder on the disk with the most free space, when that is
  // another folder and holds what is still to come.
  const std::string folder = GetDefaultFolder(mgr_.product_config().ProductBrand);
  // No other folder is offered when none is found or when it is the task's current folder.
  if (folder.empty() || folder == task.save_folder) return {};
  const int64_t total = task.total_bytes.load();
  // need is the whole package size (total_bytes when positive, else expected_size), and the folder
  // qualifies only with at least that many free bytes.
  const uint64_t need = total > 0 ? static_cast<uint64_t>(total) : task.expected_size;
  if (GetFreeDiskBytes(folder) < need) return {};
  return folder;
}

std::optional<int> OruMgrWndServices::RunDiskCleanup(const std::string& folder, std::stop_token stop) {
  return RunDesktopDiskUsageAnalyser(folder, std::move(stop));
}

void OruMgrWndServices::ReportDownloadFailed(const DownTask& task) {
  DownloadEventRecord record;
  record.type = TaskTypeName(task.type);
  record.state = "finish";
  record.url = task.url;
  // resumedown is 1 when this run resumed an earlier download.
  record.resumedown = mgr_.run_state().resume ? 1 : 0;
  record.times = task.AttemptCount();
  const int64_t seconds = task.down_end_time - task.down_start_time;
  // The duration is whole seconds from start to end; a zero or negative difference reports 0.
  record.duration = seconds > 0 ? static_cast<int32_t>(seconds) : 0;
  record.error_code = task.down_code;
  record.error_msg = ns_PEM::GetDownloadResultText(task.down_code);
  record.thread = task.threads;
  record.buffer = task.buffer;
  ReportDownload(record);
}

void OruMgrWndServices::ReportInstallFailed(const DownTask& task, std::int32_t code) {
  InstallEventRecord record;
  record.type = TaskTypeName(task.type);
  record.state = "finish";
  // times counts the first attempt as well, so 2 retries report 3.
  record.times = task.install_retries + 1;
  const int64_t seconds = task.install_end_time - task.install_start_time;
  record.duration = seconds > 0 ? static_cast<int32_t>(seconds) : 0;
  record.error_code = code;
  record.error_msg = ExitCodeText(code);
  // Whether this is a first install comes from ReportStore, not from the task.
  record.is_first_install = ReportStore::Instance().first_install();
  ReportInstall(record);
}

void OruMgrWndServices::RecordDependentInstallFail(std::int32_t product_id, std::int32_t code) {
  ReportStore::Instance().SetBindInstallFail(product_id, code);
}

std::string OruMgrWndServices::ProductDisplayName() const {
  const std::string& server = mgr_.server_runtime().name;
  // The server's name wins when non-empty; otherwise the config's ProductName is used.
  return server.empty() ? mgr_.product_config().ProductName : server;
}

std::string OruMgrWndServices::ReportValue(const std::string& key) const {
  // A key missing from ReportStore reads as an empty string.
  return ReportStore::Instance().Get(key).value_or(std::string());
}

bool OruMgrWndServices::SendSupportTicket(const SupportTicket& ticket) {
  CSupportReporter reporter(clock_);
  // An empty id or version leaves the reporter's own value. The result is whatever SendFiles
  // returns for the attachment.
  if (!ticket.product_id.empty()) reporter.SetTicketProductId(ticket.product_id);
  if (!ticket.product_version.empty()) reporter.SetVersion(ticket.product_version);
  reporter.SetTicket(ticket.title, ticket.content, ticket.contact);
  return reporter.SendFiles(ticket.attachment);
}

}  // namespace oru::ui
