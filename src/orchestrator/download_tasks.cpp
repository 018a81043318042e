// The download side of the task list: handing tasks to the engine and
// turning the engine's events into task fields, report values and analytics.
#include <cstdlib>
#include <string>

#include "common/log.h"
#include "common/text.h"
#include "download_engine/download_result.h"
#include "download_engine/file_store.h"
#include "orchestrator/oru_mgr.h"
#include "platform/file_util.h"
#include "probes/platform_facts.h"
#include "telemetry/installer_analytics.h"
#include "telemetry/report_store.h"

namespace oru {
namespace {

// The host part of an address: between "://" and the next "/" (or the end).
std::string HostOfUrl(const std::string& url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  size_t at = host.rfind('@');
  if (at != std::string::npos) host = host.substr(at + 1);
  // Drop the port, unless the host is a bracketed IPv6 literal with colons only.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    return close == std::string::npos ? host : host.substr(1, close - 1);
  }
  size_t colon = host.find(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

std::string ToLowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Network failures worth a route trace: size not learned, and the two
// connection-level codes of the engine.
bool IsNetworkFailure(int32_t code) { return code == 5 || code == 22 || code == 23; }

}  // namespace

// Exact match against one of the comma-separated expected digests (letter
// case ignored): a digest that only occurs inside the list does not count.
bool DigestInList(const std::string& digest, const std::string& expected) {
  if (digest.size() != 32) return false;
  std::string wanted = ToLowerAscii(digest);
  size_t start = 0;
  while (start <= expected.size()) {
    size_t comma = expected.find(',', start);
    if (comma == std::string::npos) comma = expected.size();
    std::string entry = expected.substr(start, comma - start);
    while (!entry.empty() && entry.front() == ' ') entry.erase(entry.begin());
    while (!entry.empty() && entry.back() == ' ') entry.pop_back();
    if (ToLowerAscii(entry) == wanted) return true;
    start = comma + 1;
  }
  return false;
}

void OruMgr::AddTaskToEngine(const DownTask& task) {
  ns_PEM::IDownloaderManager* manager = engine();
  if (manager == nullptr) return;
  manager->AddTask(task.url, task.save_folder, "0", task.product_id, task.VersionText(), task.expected_md5, 0,
                   task.strategy_flag, task.slice_count, task.concurrency);
  ReportStore::Instance().AddCdnUrl(task.url);
}

void OruMgr::StartDownTask(int32_t type) {
  if (engine() == nullptr) {
    Log(kLogError, "[ERROR] function interface is null.");
    return;
  }
  for (const std::unique_ptr<DownTask>& task : tasks_) {
    if (task->type != type) continue;
    Log(kLogInfo, "[INFO] OruMgr StartDownTask: %d, %s, %s, %s", task->product_id, task->save_folder.c_str(),
        task->VersionText().c_str(), task->expected_md5.c_str());
    AddTaskToEngine(*task);
  }
  std::lock_guard<std::mutex> lock(run_state_mu_);
  run_state_.Status = "1";
}

void OruMgr::StopAllTasks() {
  ns_PEM::IDownloaderManager* manager = engine();
  if (manager == nullptr) return;
  for (const std::unique_ptr<DownTask>& task : tasks_) manager->RemoveTask(task->product_id);
}

void OruMgr::RetryDownTask(int32_t product_id) {
  if (engine() == nullptr) return;
  DownTask* task = FindTask(product_id);
  if (task == nullptr) return;
  if (!task->package_path.empty() && task->expected_md5.size() > 3 && PathExists(task->package_path)) {
    std::string digest = ToLowerAscii(ns_PEM::ComputeFileMd5(task->package_path));
    if (DigestInList(digest, task->expected_md5)) {
      Log(kLogInfo,
          "[INFO] RetryDownTask, local package md5 matched server md5, skip redownload, task_id=[%d], md5=[%s].",
          product_id, digest.c_str());
      task->install_state = kInstallNone;
      return;
    }
  }
  task->file_name.clear();
  task->total_bytes = 0;
  task->downloaded_bytes = 0;
  task->speed = 0;
  task->down_state = kDownNotStarted;
  task->down_code = 0;
  task->attempts = 0;
  task->down_start_time = 0;
  task->down_end_time = 0;
  task->install_state = kInstallNone;
  AddTaskToEngine(*task);
}

void OruMgr::ReportProgress() {
  OruNotifyHandler* notify = notify_.load();
  int64_t total = 0;
  int64_t downloaded = 0;
  int32_t started = 0;
  for (const std::unique_ptr<DownTask>& task : tasks_) {
    int64_t task_total = task->total_bytes.load();
    int64_t task_done = task->downloaded_bytes.load();
    total += task_total;
    downloaded += task_done;
    if (task_total > 0 && task_done > 0) ++started;
  }
  if (notify != nullptr) notify->OnProgress(total, downloaded, static_cast<int32_t>(tasks_.size()), started);
}

void OruMgr::OnFileName(int32_t task_id, const std::string& file_name) {
  DownTask* task = FindTask(task_id);
  if (task == nullptr) return;
  task->file_name = file_name;
  task->package_path = task->save_folder + file_name;
  if (task->type != PT_PRODUCT) return;
  std::lock_guard<std::mutex> lock(run_state_mu_);
  run_state_.TmpPackagePath = task->package_path + ".~P2S";
  WriteRunConfig();
}

void OruMgr::OnFileSize(int32_t task_id, int64_t size) {
  DownTask* task = FindTask(task_id);
  if (task != nullptr) task->total_bytes = size;
}

void OruMgr::OnProgress(int32_t task_id, int64_t downloaded, int64_t total, int64_t speed) {
  DownTask* task = FindTask(task_id);
  if (task == nullptr) return;
  task->downloaded_bytes = downloaded;
  task->total_bytes = total;
  task->speed = speed;
  ReportProgress();
}

void OruMgr::OnComplete(int32_t task_id, int32_t result) {
  DownTask* task = FindTask(task_id);
  if (task == nullptr) return;
  // The task is complete before the window hears of it: a window that
  // starts installing on OnFinished finds the package's state and version.
  task->downloaded_bytes = task->total_bytes.load();
  task->down_end_time = NowSeconds();
  task->fallback_version = GetFileVersionText(task->package_path).value_or(std::string());
  task->down_state = kDownDownloaded;
  if (OruNotifyHandler* notify = notify_.load()) notify->OnFinished(*task, result);
  ReportProgress();
  if (AllDownloadsSettled()) ForkInstallDependent();
}

// Equal byte sums alone would also hold while another task has not even
// learned its size, so every task must have ended its download as well. A
// non-forced dependent that failed has ended for good (the run goes on
// without it): its bytes, whatever part arrived, are left out.
bool OruMgr::AllDownloadsSettled() const {
  int64_t total = 0;
  int64_t downloaded = 0;
  for (const std::unique_ptr<DownTask>& each : tasks_) {
    const int32_t state = each->down_state.load();
    if (state == kDownFailed && each->type == PT_DEPENDENT && !each->forced) continue;
    if (state != kDownDownloaded) return false;
    total += each->total_bytes.load();
    downloaded += each->downloaded_bytes.load();
  }
  return total == downloaded;
}

void OruMgr::OnFailed(int32_t task_id, int32_t result) {
  DownTask* task = FindTask(task_id);
  if (task == nullptr) return;
  std::string cause;  // the engine's words for this task's end, on its own thread
  if (std::lock_guard<std::mutex> lock(engine_mu_); engine_ != nullptr) cause = engine_->GetLastErrorText();
  Log(kLogError, "[ERROR] download failed, task_id=[%d], err=[%d], cause=[%s].", task_id, result, cause.c_str());
  task->down_code = result;
  task->down_end_time = NowSeconds();
  task->down_state = kDownFailed;
  OruNotifyHandler* notify = notify_.load();
  if (task->type == PT_DEPENDENT && !task->forced) {
    ReportStore::Instance().SetBindDownloadFail(task_id, result);
    if (notify != nullptr) notify->OnFinished(*task, 0);
    // The other packages may all be here already.
    if (AllDownloadsSettled()) ForkInstallDependent();
    return;
  }
  // The user stopped it: nothing failed, so nothing to trace or report.
  if (result == ns_PEM::kResultUserCanceled) {
    if (notify != nullptr) notify->OnFinished(*task, result);
    return;
  }
  if (IsNetworkFailure(result)) {
    std::string host = HostMessage(task_id);
    if (host.empty()) host = HostOfUrl(task->url);
    tracer_.TraceHost(task_id, host, result);
  }
  // The upload takes seconds; the engine's worker must not wait for it.
  // The failure is claimed here, in the order failures came: the first
  // task with a code is the one its report names.
  if (ClaimDownloadFailure(result)) {
    failure_reports_.Start([this, task_id, result] { SendTaskDownloadFailure(task_id, result); });
  }
  if (notify != nullptr) notify->OnFinished(*task, result);
}

void OruMgr::OnSegmentBytes(int32_t, int32_t, int32_t, int64_t) {}

void OruMgr::OnDownloadBegin(int32_t task_id) {
  DownTask* task = FindTask(task_id);
  if (task == nullptr) return;
  task->down_start_time = NowSeconds();
  task->down_state = kDownDownloading;
}

void OruMgr::OnSegmentHost(int32_t task_id, const std::string& address) {
  if (FindTask(task_id) == nullptr) return;
  ReportStore::Instance().AddCdnAddress(address);
  std::lock_guard<std::mutex> lock(host_mu_);
  host_messages_[task_id] = address;
}

std::string OruMgr::HostMessage(int32_t product_id) {
  std::lock_guard<std::mutex> lock(host_mu_);
  auto it = host_messages_.find(product_id);
  return it == host_messages_.end() ? std::string() : it->second;
}

void OruMgr::OnAttemptBegin(int32_t task_id, int32_t retry) {
  DownTask* task = FindTask(task_id);
  if (task == nullptr) return;
  ReportStore::Instance().SetReportNumber("retrytips", retry);
  int64_t now = NowSeconds();
  int64_t unset = 0;
  first_retry_time_.compare_exchange_strong(unset, now);
  task->last_retry_time = now;
  task->attempts = retry;
  ++task->attempts_begun;
}

void OruMgr::OnAttemptEnd(int32_t task_id, int32_t, int32_t) {
  DownTask* task = FindTask(task_id);
  if (task != nullptr) task->last_attempt_end_time = NowSeconds();
}

void OruMgr::OnFileDigest(int32_t task_id, const std::string& digest) {
  if (FindTask(task_id) == nullptr) return;
  ReportStore& report = ReportStore::Instance();
  report.SetReportText("downpackagemd5", digest);
  report.AddRemark("filemd5_" + std::to_string(task_id), digest, true);
}

void OruMgr::OnDigestMatched(int32_t task_id) {
  if (FindTask(task_id) == nullptr) return;
  ReportStore::Instance().AddRemark("matchmd5_" + std::to_string(task_id), "1", false);
}

void OruMgr::OnFileError(int32_t task_id, int32_t kind, int64_t system_error) {
  if (FindTask(task_id) == nullptr) return;
  std::string value = std::to_string(kind) + "-" + std::to_string(static_cast<int32_t>(system_error));
  ReportStore::Instance().AddRemark("pkg_opt_failed_" + std::to_string(task_id), value, true);
}

void OruMgr::OnPackageInfoFailed(int32_t task_id, int32_t error) {
  if (FindTask(task_id) == nullptr) return;
  Log(kLogInfo, "[INFO] get pkg info failed! task_id=[%d], err=[%d].", task_id, error);
  ReportStore::Instance().AddRemark("get_pkg_info_failed_" + std::to_string(task_id), std::to_string(error), false);
}

void OruMgr::OnDnsCacheCleared(int32_t task_id, int32_t result) {
  if (FindTask(task_id) == nullptr) return;
  Log(kLogInfo, "[INFO] clear dns cache, task_id=[%d], err=[%d].", task_id, result);
  ReportStore::Instance().AddRemark("clear_dns_cache_" + std::to_string(task_id), std::to_string(result), false);
}

void OruMgr::OnDnsResolved(int32_t task_id, const std::string& host, const std::string& addresses) {
  if (FindTask(task_id) == nullptr) return;
  Log(kLogInfo, "[INFO] query dns, domain=[%s], ips=[%s].", host.c_str(), addresses.c_str());
  ReportDns(host, addresses);
}

void OruMgr::OnPrepareDownload(int32_t task_id) {
  DownTask* task = FindTask(task_id);
  if (task == nullptr) return;
  Log(kLogInfo, "[INFO] prepare download, task_id=[%d].", task_id);
  if (product_config_.PrivacyPost != "1") StartPublicIpProbe();
  if (task->attempts != 0 || task->down_state.load() != kDownNotStarted) return;
  // The window's download retries start the task afresh; their attempts
  // are counted in the "finish" event's "times", not as new beginnings.
  if (task->begin_reported.exchange(true)) return;
  DownloadEventRecord record;
  record.type = TaskTypeName(task->type);
  record.state = "begin";
  record.url = task->url;
  record.resumedown = run_state_.resume ? 1 : 0;
  record.package_tier = task->package_tier_min.empty() && task->package_tier_max.empty()
                            ? std::string()
                            : task->package_tier_min + "-" + task->package_tier_max;
  record.strategy_version = task->strategy_version;
  record.network_tier = task->network_tier;
  record.chunk_cnt = task->slice_count;
  record.chunk_size = task->target_slice_size > 0 ? std::to_string(task->target_slice_size) : std::string();
  record.concurrency_cnt = task->concurrency;
  ReportDownload(record);
}

void OruMgr::OnThreadBuffer(int32_t task_id, int32_t thread_count, int32_t buffer_size) {
  DownTask* task = FindTask(task_id);
  if (task == nullptr) return;
  Log(kLogInfo, "[INFO] download, task_id=[%d], thread=[%d], buffer=[%d].", task_id, thread_count, buffer_size);
  task->threads = thread_count;
  task->buffer = buffer_size;
}

// The lookup runs once per run on a thread of its own; ShutdownEngine joins
// it (the lookup is bounded by its services' 5 s timeouts).
void OruMgr::StartPublicIpProbe() {
  std::lock_guard<std::mutex> lock(public_ip_mu_);
  if (public_ip_started_) return;
  public_ip_started_ = true;
  public_ip_thread_ = std::thread([] {
    std::string ip = GetClientPublicIP();
    if (!ip.empty()) Log(kLogInfo, "[INFO] client_ip=[%s].", ip.c_str());
  });
}

int OruMgr::FailureCount(int32_t key) {
  std::lock_guard<std::mutex> lock(failure_mu_);
  auto it = failure_counts_.find(key);
  return it == failure_counts_.end() ? 0 : it->second;
}

const char* TaskTypeName(int32_t type) {
  switch (type) {
    case PT_DOTNET:
      return "donet";
    case PT_DEPENDENT:
      return "depend";
    default:
      return "product";
  }
}

}  // namespace oru
