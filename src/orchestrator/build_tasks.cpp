// Turning the configuration into the run's download tasks: package width,
// addresses and digests, size query, download strategy, save folder and the
// dependents.
#include <cstdlib>
#include <string>

#include "common/log.h"
#include "download_engine/host_store.h"
#include "orchestrator/oru_mgr.h"
#include "orchestrator/storage_folder.h"
#include "platform/download_file.h"
#include "platform/file_util.h"
#include "probes/installed_products.h"
#include "probes/platform_facts.h"
#include "server_api/strategy_services.h"
#include "telemetry/installer_analytics.h"
#include "telemetry/report_store.h"

namespace oru {
namespace {

// Suffix that marks a package file still being downloaded in the save folder.
constexpr char kPartialSuffix[] = ".~P2S";

// Main package choice: url is the address, digest the accepted digests, history the history digest
// kept on the task.
struct PackageChoice {
  std::string url;
  std::string digest;
  std::string history;
};

// Avoids a stray comma when one side is empty: ("a", "") gives "a", ("a", "b") gives "a,b".
std::string JoinDigests(const std::string& first, const std::string& second) {
  if (first.empty() || second.empty()) return first + second;
  return first + "," + second;
}

// strategy_flag 1 tells the task that the fields below came from a server strategy and not from
// defaults.
void CopyStrategy(const SliceStrategy& strategy, DownTask& task) {
  task.strategy_flag = 1;
  task.slice_count = strategy.slice_count;
  task.concurrency = strategy.concurrency;
  task.target_slice_size = strategy.target_slice_size;
  task.strategy_version = strategy.version;
  task.network_tier = strategy.network_tier_label;
  task.package_tier_min = strategy.package_tier_min_mb;
  task.package_tier_max = strategy.package_tier_max_mb;
}

// A strategy applies only when the answer was valid and the server reported a hit.
bool IsSliceHit(const SliceStrategy& strategy) { return strategy.valid && strategy.hit_strategy; }

void LogSliceHit(const char* label, int32_t pid, const SliceStrategy& s) {
  Log(kLogInfo,
      "[INFO] BuildProductAndDepentTask, slice strategy hit%s, pid=[%d], slice_count=[%d], concurrency=[%d], "
      "target_slice_size=[%d], network_tier=[%s], package_tier_min_mb=[%s], package_tier_max_mb=[%s]",
      label, pid, s.slice_count, s.concurrency, s.target_slice_size, s.network_tier_label.c_str(),
      s.package_tier_min_mb.c_str(), s.package_tier_max_mb.c_str());
}

DownloadEventRecord PreheatEndRecord(const DownTask& task, const SliceStrategy& s) {
  DownloadEventRecord record;
  record.type = TaskTypeName(task.type);
  record.state = "preheat_end";
  record.url = task.url;
  // Tier as "min-max", e.g. "100" and "500" give "100-500"; it stays empty only when both bounds
  // are empty.
  record.package_tier =
      s.package_tier_min_mb.empty() && s.package_tier_max_mb.empty() ? std::string()
                                                                     : s.package_tier_min_mb + "-" + s.package_tier_max_mb;
  record.strategy_version = s.version;
  record.network_tier = s.network_tier_label;
  record.chunk_cnt = s.slice_count;
  // A target slice size of 0 or below is reported as an empty text.
  record.chunk_size = s.target_slice_size > 0 ? std::to_string(s.target_slice_size) : std::string();
  record.concurrency_cnt = s.concurrency;
  return record;
}

// The partial download an earlier run recorded, only when it is what this
// run would have written: a regular file (no link) directly in the save
// folder with the partial suffix. The run-state file is user-writable.
bool IsOwnPartialFile(const std::string& path, const std::string& save_folder) {
  // The path must start with the folder text and have something after it.
  if (path.size() <= save_folder.size() || path.compare(0, save_folder.size(), save_folder) != 0) return false;
  std::string name = path.substr(save_folder.size());
  // sizeof counts the terminating zero, so the suffix is 5 characters long.
  size_t suffix = sizeof(kPartialSuffix) - 1;
  // A remainder holding a separator lies in a subfolder. A remainder no longer than the suffix,
  // such as ".~P2S" alone, has no name before it. Both are refused.
  if (name.find_first_of(kPathSeparators) != std::string::npos || name == "." || name == ".." ||
      name.size() <= suffix) {
    return false;
  }
  return name.compare(name.size() - suffix, suffix, kPartialSuffix) == 0;
}

// The main package's address and digests for the chosen width.
PackageChoice ChoosePackage(const ProductConfig& config, const ServerRuntime& rt, bool use64, bool use_arm64) {
  PackageChoice choice;
  // For each width, the server's address wins unless it is empty or the local config sets
  // OnlyUseLocalUrl to "1"; then the local address is used.
  if (!use64) {
    choice = {rt.download_url, rt.md5, rt.history_md5_32};
    if (choice.url.empty() || config.Downurl.OnlyUseLocalUrl == "1") {
      Log(kLogInfo, "[INFO] BuildProductAndDepentTask, use local x86 down url.");
      choice.url = config.Downurl.Url_Down;
    }
    return choice;
  }
  if (use_arm64) {
    choice = {rt.download_url_arm64, rt.md5_arm64, rt.history_md5_arm64};
    if (choice.url.empty() || config.Downurl_arm64.OnlyUseLocalUrl == "1") {
      Log(kLogInfo, "[INFO] BuildProductAndDepentTask, use local arm64 down url.");
      choice.url = config.Downurl_arm64.Url_Down;
    }
    return choice;
  }
  // x64 is tried last, and it is the only width that falls back to another one.
  choice = {rt.download_url_x64, rt.md5_64, rt.history_md5_64};
  if (choice.url.empty() || config.Downurl_x64.OnlyUseLocalUrl == "1") {
    Log(kLogInfo, "[INFO] BuildProductAndDepentTask, use local x64 down url.");
    choice.url = config.Downurl_x64.Url_Down;
  }
  // Only an x64 choice with no address at all, neither from the server nor local, goes on to the
  // 32-bit package below.
  if (!choice.url.empty()) return choice;
  Log(kLogWarn, "[WARN] BuildProductAndDepentTask, x64 url empty, back to x86.");
  choice.url = rt.download_url;
  if (choice.url.empty()) {
    Log(kLogWarn, "[WARN] BuildProductAndDepentTask, use local x86 down url.");
    choice.url = config.Downurl.Url_Down;
  }
  // The 32-bit package's digests are accepted; the history stays the 64-bit one.
  if (!rt.md5.empty() || !rt.history_md5_32.empty()) choice.digest = rt.md5 + "," + rt.history_md5_32;
  return choice;
}

}  // namespace

// Builds the main product task, then the dependents. Order matters here: the size query must
// finish before the strategy and the save folder, and the save folder must be known before the
// dependents and the earlier tasks can share it.
void OruMgr::BuildProductAndDepentTask() {
  const ProductConfig& config = product_config_;
  const ServerRuntime& rt = server_runtime_;
  bool all_dependents_64 = true;
  // An empty dependent list leaves this true, so it never blocks 64-bit.
  for (const DependentItem& item : config.Dependents) {
    if (item.Url_Downx64.empty()) all_dependents_64 = false;
  }
  bool x64_available = !config.Downurl_x64.Url_Down.empty() || !rt.download_url_x64.empty();
  bool arm64_available = !config.Downurl_arm64.Url_Down.empty() || !rt.download_url_arm64.empty();
  // 64-bit needs a 64-bit OS, an x64 address for every dependent, and a main address for x64, or
  // for arm64 on an arm64 machine.
  bool use64 = is_64bit_windows_ && all_dependents_64 && (x64_available || (is_arm64_ && arm64_available));
  Log(kLogInfo, "[INFO] BuildProductAndDepentTask, bit=[%s] package.", use64 ? "64" : "32");

  ProgramFilesFolders program_files = GetProgramFilesFolders();
  // Falls back to the x86 Program Files folder when 32-bit is chosen or no native folder is known;
  // a custom install path overrides both.
  install_root_ = use64 && !program_files.native.empty() ? program_files.native : program_files.x86;
  ReportStore& report = ReportStore::Instance();
  report.SetReportText("downpackagebits", use64 ? "64" : "32");
  std::string custom_path = GetCustomInstallPath(Storage());
  if (!custom_path.empty()) install_root_ = custom_path;

  std::string startup_id = StartupProductId(config);
  product_config_.StartupProduct = startup_id;
  // atoi yields 0 for a non-numeric id, and 0 then marks as startup only a task whose id also
  // parses to 0.
  int32_t startup_pid = std::atoi(startup_id.c_str());
  report.SetReportNumber("startupproduct", startup_pid);

  auto task = std::make_unique<DownTask>();
  task->type = PT_PRODUCT;
  task->product_id = std::atoi(config.ProductID.c_str());
  // On an arm64 machine with an arm64 address, the arm64 package is taken even when an x64 one
  // also exists.
  PackageChoice choice = ChoosePackage(config, rt, use64, is_arm64_ && arm64_available);
  task->url = choice.url;
  // An unparsable server size becomes 0.
  task->expected_size = std::strtoull(rt.filesize.c_str(), nullptr, 10);

  ns_PEM::CHostSelector selector({}, ns_PEM::HostStore::Instance(), ns_PEM::CAliasSwitchState::Instance(), clock());
  // The exit aborts a slow size query rather than wait for it.
  int64_t queried = choice.url.empty() ? 0 : selector.QuerySize(choice.url, 0, prepare_stop_.get_token());
  // A failed, aborted or skipped query leaves 0, which later skips the strategy and lets
  // ChooseSaveFolder fall back to the default folder.
  package_size_ = queried > 0 ? static_cast<uint64_t>(queried) : 0;
  Log(kLogInfo, "[INFO] query package size=[%llu] by domain_url.", static_cast<unsigned long long>(package_size_));
  if (package_size_ > 0) RunDownloadStrategy(*task, choice.url);

  ChooseSaveFolder(*task);

  // The history digest is appended after the chosen digests, so both are accepted.
  task->expected_md5 = choice.digest + "," + choice.history;
  task->history_md5 = choice.history;
  task->version = rt.version;
  task->product_name = config.ProductName;
  task->exe = config.ProductExe;
  task->start_args = config.ProductArg;
  task->host = config.ServerHost;
  task->install_args = config.ProductInstallArg;
  task->compat_layers = config.ProductInsCmple;
  task->scene_code = config.SceneCode;
  task->is_startup_product = startup_pid == task->product_id;
  std::string save_folder = task->save_folder;
  // The .NET Framework task, added before, goes where the product goes.
  for (const std::unique_ptr<DownTask>& earlier : tasks_) earlier->save_folder = save_folder;
  // A fork run only fixes the folder for the earlier tasks; it never adds the main package.
  if (!fork_mode_) tasks_.push_back(std::move(task));
  AddDependentTasks(use64, save_folder, startup_pid);
}

// Applies a server slice strategy to the task, with or without a bandwidth probe first, and
// reports a preheat_end event. Nothing is reported when custom strategy is off or the preheat
// config does not hit.
void OruMgr::RunDownloadStrategy(DownTask& task, const std::string& url) {
  const ProductConfig& config = product_config_;
  if (config.EnableCustomStrategy != "1") {
    Log(kLogInfo, "[INFO] BuildProductAndDepentTask, custom strategy disabled, use default.");
    return;
  }
  int32_t pid = task.product_id;
  int32_t size = static_cast<int32_t>(static_cast<uint32_t>(package_size_ & 0xFFFFFFFFu));
  std::string sign = GetClientSign(config.ProductBrand);
  int32_t basis = std::atoi(config.NetworkTierBasis.c_str());
  // Basis 2 asks for a strategy with throughput 0 and no probe, and still reports preheat_end.
  if (basis == 2) {
    Log(kLogInfo, "[INFO] BuildProductAndDepentTask, country mode, skip preheat.");
    SliceStrategy slice = GetSliceStrategy(pid, size, 0, true, config.StrategyName, 2, sign);
    if (IsSliceHit(slice)) {
      CopyStrategy(slice, task);
      LogSliceHit(" (country)", pid, slice);
    }
    ReportDownload(PreheatEndRecord(task, slice));
    return;
  }
  PreheatConfig preheat = GetPreheatConfig(pid, size, sign, config.StrategyName);
  // No probe and no report unless the preheat config both hit and is enabled.
  if (!preheat.hit_strategy || !preheat.enabled) return;
  Log(kLogInfo,
      "[INFO] BuildProductAndDepentTask, preheat hit, pid=[%d], preheat_file_size_mb=[%d], max_probe_time_s=[%d], "
      "version=[%s]",
      pid, preheat.preheat_file_size_mb, preheat.max_probe_time_s, preheat.version.c_str());
  BandwidthProbeResult probe = ProbeCdnBandwidth(url, preheat.preheat_file_size_mb, preheat.max_probe_time_s);
  SliceStrategy slice = GetSliceStrategy(pid, size, probe.throughput, true, config.StrategyName, basis, sign);
  if (IsSliceHit(slice)) {
    CopyStrategy(slice, task);
    LogSliceHit("", pid, slice);
  }
  DownloadEventRecord record = PreheatEndRecord(task, slice);
  // Throughput is scaled by 1,000,000 and elapsed seconds by 1000, e.g. 2.5 s becomes 2500.
  record.speed = static_cast<int32_t>(probe.throughput * 1000000.0);
  record.duration = static_cast<int32_t>(probe.elapsed_seconds * 1000.0);
  // A limit of 0 never counts as a timeout; with a 10 s limit, an elapsed time of 10.2 s does.
  record.is_timeout = preheat.max_probe_time_s > 0 && probe.elapsed_seconds >= preheat.max_probe_time_s;
  record.preheat_file_size = preheat.preheat_file_size_mb;
  ReportDownload(record);
}

// Picks the task's save folder and decides what happens to a recorded partial download.
void OruMgr::ChooseSaveFolder(DownTask& task) {
  const ProductConfig& config = product_config_;
  std::string folder = ApplyStorageRule(Storage());
  bool max_free_fallback = false;
  // A folder from the storage rule also becomes config_folder_ and moves the run-state file next
  // to it.
  if (!folder.empty()) {
    config_folder_ = folder;
    run_state_path_ = config_folder_ + RunStateFileName(config.ProductID);
  } else if (package_size_ == 0) {
    Log(kLogInfo, "[INFO] save the package on the max free disk.");
    folder = GetDefaultFolder(config.ProductBrand);
    max_free_fallback = true;
  } else {
    folder = config_folder_;
  }
  bool partial_stays = false;
  const std::string& partial = run_state_.TmpPackagePath;
  // A partial is examined only on resume, and only when the path passes IsOwnPartialFile for the
  // chosen folder.
  if (run_state_.resume && !partial.empty() && IsOwnPartialFile(partial, folder)) {
    DownloadFile file;
    if (file.OpenReadOnly(partial) == 0) {
      FileIoResult size = file.Size();
      file.Close();
      // A partial shorter than the queried size is deleted. With a size of 0 nothing is shorter,
      // so any readable partial stays. A partial that cannot be opened or measured is left alone,
      // but it does not pin the folder.
      if (size.ok() && static_cast<uint64_t>(size.bytes) < package_size_) {
        Log(kLogInfo, "[INFO] delete old temp package.");
        DeleteDownloadFile(partial);
      } else if (size.ok()) {
        partial_stays = true;
      }
    }
  }
  // A partial that stays pins its folder so the resume can find it; otherwise UpdateSaveFolder may
  // move the folder, given the package size.
  if (!partial_stays && !max_free_fallback) folder = UpdateSaveFolder(config.ProductBrand, folder, package_size_);
  task.save_folder = folder;
}

// Gathers the config, run-state and server values that the storage helpers read.
StorageContext OruMgr::Storage() const {
  const ProductConfig& config = product_config_;
  StorageContext storage;
  storage.brand = config.ProductBrand;
  storage.product_id = std::atoi(config.ProductID.c_str());
  storage.rule = config.InstallerStorageDirectory;
  storage.run_state_install_path = run_state_.InstallPath;
  storage.server_custom_install_path = server_runtime_.custom_install_path;
  storage.local_custom_install_path = config.CustomInstallPath;
  storage.product_name = config.ProductName;
  return storage;
}

void OruMgr::UpdateInstallerStorageFolder() {
  // Every task shares one store; the product's task names it best.
  std::string current = tasks_.empty() ? config_folder_ : tasks_.front()->save_folder;
  for (const std::unique_ptr<DownTask>& task : tasks_) {
    if (task->type == PT_PRODUCT) current = task->save_folder;
  }
  const std::string folder = oru::UpdateInstallerStorageFolder(Storage(), current);
  // Nothing changes when the rule keeps the current folder.
  if (folder == current) return;
  for (const std::unique_ptr<DownTask>& task : tasks_) {
    // Only tasks that have not started move, so a running download keeps writing to one folder.
    if (task->down_state.load() != kDownNotStarted) {
      Log(kLogInfo, "[INFO] UpdateInstallerStorageFolder: task_id=[%d] already downloading, keeps folder=[%s].",
          task->product_id, task->save_folder.c_str());
      continue;
    }
    task->save_folder = folder;
  }
}

// Adds one task per dependent, sharing the product's save folder.
void OruMgr::AddDependentTasks(bool use64, const std::string& save_folder, int32_t startup_pid) {
  for (const DependentItem& item : product_config_.Dependents) {
    int32_t pid = std::atoi(item.ProductID.c_str());
    // This dependent is skipped entirely when it is already installed.
    if (pid == kLaunchDeckProductId && IsLaunchDeckInstalled()) {
      Log(kLogInfo, "[INFO] already install ldk.");
      continue;
    }
    auto task = std::make_unique<DownTask>();
    task->type = PT_DEPENDENT;
    task->product_id = pid;
    task->url = use64 ? item.Url_Downx64 : item.Url_Down;
    // Width selects both the address and the digest pair, matching the width of the main package.
    task->expected_md5 = use64 ? JoinDigests(item.md5_64, item.history_md5_64) : JoinDigests(item.md5, item.history_md5_32);
    task->history_md5 = use64 ? item.history_md5_64 : item.history_md5_32;
    // Only the exact text "true" forces installation.
    task->forced = item.ForceInstall == "true";
    task->expected_size = std::strtoull(item.filesize.c_str(), nullptr, 10);
    task->save_folder = save_folder;
    task->product_name = item.ProductName;
    task->exe = item.ProductExe;
    task->start_args = item.ProductArg;
    task->install_args = item.ProductInstallArg;
    task->compat_layers = item.ProductInsCmple;
    task->is_startup_product = startup_pid == pid;
    bool fork_item = item.ForkInstall == "1";
    // The flag is set whenever any dependent forks, even when this run does not add it.
    if (fork_item) fork_install_dependent_ = true;
    // A normal run takes only the non-fork dependents, and a fork run takes only the fork ones.
    if (fork_item == fork_mode_) tasks_.push_back(std::move(task));
  }
}

bool OruMgr::IsNotSupportX86() const {
  const std::string& local = product_config_.NotSupportWin32;
  const std::string& server = server_runtime_.not_support_win32;
  Log(kLogInfo, "[INFO] IsNotSupportX86 local config = %s", local.c_str());
  Log(kLogInfo, "[INFO] IsNotSupportX86 server config = %s", server.c_str());
  // Any non-empty server value decides, so a server "0" overrides a local "1".
  if (!server.empty()) {
    Log(kLogInfo, "[INFO] IsNotSupportX86 use server judge");
    return server == "1";
  }
  Log(kLogInfo, "[INFO] IsNotSupportX86 use local judge");
  return local == "1";
}

std::string OruMgr::GetStartupProductName() const {
  for (const std::unique_ptr<DownTask>& task : tasks_) {
    // The first task marked as startup decides. A main product task yields the configured product
    // name. Other types are passed over, and when no task decides, the configured name is the
    // default.
    if (!task->is_startup_product) continue;
    if (task->type == PT_PRODUCT) {
      Log(kLogInfo, "[INFO] GetStartupProductName, found startup PT_PRODUCT, use main product=[%s].",
          product_config_.ProductName.c_str());
      return product_config_.ProductName;
    }
    if (task->type == PT_DEPENDENT) {
      Log(kLogInfo, "[INFO] GetStartupProductName, found startup PT_DEPENDENT, use dependent product=[%s].",
          task->product_name.c_str());
      return task->product_name;
    }
  }
  Log(kLogInfo, "[INFO] GetStartupProductName, no startup product found, use default=[%s].",
      product_config_.ProductName.c_str());
  return product_config_.ProductName;
}

}  // namespace oru
