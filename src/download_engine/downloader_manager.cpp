/*
 * Runs download tasks behind a queue. DownloaderManager checks calls and enqueues TaskOperation
 * records on CTaskOperator. Its single thread pops them in order and calls CMultiTaskManager,
 * which owns one CMultiDownloader per task id under one mutex. Events flow the other way:
 * downloaders notify DownloaderManager as their observer, and it either posts them to a window or
 * dispatches them to the callback on the worker thread. Queries such as GetTaskInfo bypass the
 * queue and read the task manager directly under its lock.
 */
#include "download_engine/downloader_manager.h"

#include <curl/curl.h>

#include <cstdint>
#include <system_error>
#include <utility>

#include "common/log.h"

namespace ns_PEM {
namespace {

using oru::kLogError;
using oru::kLogInfo;
using oru::Log;

constexpr int32_t kWeakDefaultCount = 24;
constexpr int32_t kWeakBuffer = 5242880;
constexpr std::chrono::seconds kWeakConnectTimeout{15};
constexpr int32_t kWeakLowSpeedLimit = 1;
constexpr std::chrono::seconds kWeakLowSpeedTime{90};
constexpr int64_t kRateSeconds = 1000;

// A pointer for the refusal line, which logs it as a number.
int PointerNumber(const void* p) { return static_cast<int>(reinterpret_cast<intptr_t>(p)); }

// Segment count and concurrency come from the request, and values below 1 are replaced by 24.
// Concurrency starts at its maximum, while the buffer, connect timeout and low-speed limits are
// fixed. Example: segments 0 and max_concurrent 8 give 24 segments and 8 concurrent.
DownloadConfig WeakNetworkConfig(int32_t segments, int32_t max_concurrent) {
  DownloadConfig config;
  config.segments = segments < 1 ? kWeakDefaultCount : segments;
  config.max_concurrent = max_concurrent < 1 ? kWeakDefaultCount : max_concurrent;
  config.concurrent = config.max_concurrent;
  config.buffer = kWeakBuffer;
  config.connect_timeout = kWeakConnectTimeout;
  config.low_speed_limit = kWeakLowSpeedLimit;
  config.low_speed_time = kWeakLowSpeedTime;
  config.enabled = true;
  return config;
}

}  // namespace

// ================================================================ CMultiTaskManager

CMultiTaskManager::CMultiTaskManager(DownloaderEnvironment environment) : environment_(std::move(environment)) {
  // Process-wide libcurl initialisation before any downloader exists, paired with the cleanup in
  // the destructor.
  curl_global_init(CURL_GLOBAL_ALL);
}

CMultiTaskManager::~CMultiTaskManager() {
  // Tasks go first, so no downloader still uses libcurl when it is cleaned up.
  RemoveAllTasks();
  curl_global_cleanup();
}

void CMultiTaskManager::SetObserver(IObserver* observer) { observer_.store(observer); }

int32_t CMultiTaskManager::GetTaskCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int32_t>(tasks_.size());
}

int32_t CMultiTaskManager::AddTask(const TaskOperation& request) {
  std::lock_guard lock(mutex_);
  // An existing task with the same id is cancelled and waited for before the new one starts, all
  // under one lock, so two downloaders never share an id.
  RemoveLocked(request.task_id);
  return StartLocked(request);
}

int32_t CMultiTaskManager::StartLocked(const TaskOperation& request) {
  const int32_t id = request.task_id;
  auto downloader = std::make_unique<CMultiDownloader>(environment_);
  if ((request.flags & kTaskFlagWeakNetwork) != 0) {
    DownloadConfig config = WeakNetworkConfig(request.segments, request.max_concurrent);
    downloader->SetDownloadConfig(config);
    Log(kLogInfo,
        "[INFO] multi, weak network mode enabled for pid=[%d], flags=[0x%04X], segments=[%d], maxConcurrent=[%d].", id,
        static_cast<unsigned>(request.flags), config.segments, config.max_concurrent);
  }
  downloader->SetObserver(observer_.load());
  downloader->SetServerMd5(request.server_md5);
  Log(kLogInfo, "[INFO] multi, set exe version=[%s].", request.exe_version.c_str());
  downloader->SetExeVersion(request.exe_version);
  // On failure the downloader is destroyed here and nothing is stored, so the id stays unknown.
  if (!downloader->Download(id, request.url, request.folder)) return -1;
  tasks_[id] = Task{std::move(downloader), request, false};
  return id;
}

void CMultiTaskManager::RemoveLocked(int32_t task_id) {
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return;
  it->second.downloader->Cancel();
  it->second.downloader.reset();  // waits for the worker thread
  tasks_.erase(it);
}

bool CMultiTaskManager::PauseTask(int32_t task_id) {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return false;
  // Events are switched off before Cancel, so events the cancellation produces are not delivered.
  it->second.downloader->SetEventsEnabled(false);
  it->second.downloader->Cancel();
  it->second.paused = true;
  return true;
}

bool CMultiTaskManager::ResumeTask(int32_t task_id) {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return false;
  if (!it->second.paused) return it->second.downloader->Resume();
  // The paused job's segments are gone; a new job continues from the
  // resume record it left.
  TaskOperation request = it->second.request;
  RemoveLocked(task_id);
  // StartLocked returns the id or -1, so this is true only when a new downloader started.
  return StartLocked(request) == task_id;
}

bool CMultiTaskManager::RemoveAllTasks() {
  std::lock_guard lock(mutex_);
  // Every task is cancelled before any is waited for, so they wind down together instead of one
  // after another.
  for (auto& [id, task] : tasks_) task.downloader->Cancel();
  for (auto& [id, task] : tasks_) task.downloader.reset();
  tasks_.clear();
  return true;
}

bool CMultiTaskManager::RemoveTask(int32_t task_id) {
  std::lock_guard lock(mutex_);
  const bool known = tasks_.count(task_id) != 0;
  RemoveLocked(task_id);
  return known;
}

bool CMultiTaskManager::HasTask(int32_t task_id) const {
  std::lock_guard lock(mutex_);
  // DownloaderManager::RemoveAllTasks uses -1 to skip queueing when no task exists.
  return task_id == -1 ? !tasks_.empty() : tasks_.count(task_id) != 0;
}

bool CMultiTaskManager::GetTaskInfo(int32_t task_id, int64_t& total, int64_t& downloaded, int32_t& retry,
                                    int64_t& elapsed_seconds) const {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return false;
  const CMultiDownloader& d = *it->second.downloader;
  total = d.GetTotalSize();
  downloaded = d.GetDownloadedBytes(true);
  retry = d.GetRetry();
  elapsed_seconds = d.GetElapsedSeconds();
  return true;
}

// Always empty; the per-task cause is kept by DownloaderManager.
std::string CMultiTaskManager::GetLastErrorText() const { return {}; }

bool CMultiTaskManager::GetTaskTexts(int32_t task_id, std::string& url, std::string& folder,
                                     std::string& file_name) const {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return false;
  url = it->second.downloader->GetUrl();
  folder = it->second.downloader->GetFolder();
  file_name = it->second.downloader->GetFileName();
  return true;
}

// ================================================================ CTaskOperator

CTaskOperator::~CTaskOperator() { Stop(); }

bool CTaskOperator::Start(ITaskManager* manager) {
  std::lock_guard lock(mutex_);
  // One manager per operator: a second Start fails while the first is still set.
  if (manager == nullptr || manager_ != nullptr) return false;
  manager_ = manager;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // Reset so that a later Start can try again.
    manager_ = nullptr;
    return false;
  }
  return true;
}

void CTaskOperator::Enqueue(const TaskOperation& operation) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(operation);
  }
  // Notifying after the lock is released keeps the woken thread from blocking on the mutex at
  // once.
  wake_.notify_one();
}

void CTaskOperator::Stop() {
  {
    std::lock_guard lock(mutex_);
    // A joined thread is not joinable, so a second Stop, such as the destructor's after Shutdown,
    // returns here.
    if (!thread_.joinable()) return;
    // Stored under the mutex, so the waiting thread cannot test its predicate between the store
    // and the notify and miss the wake-up.
    stop_.store(true);
  }
  wake_.notify_all();
  thread_.join();
}

bool CTaskOperator::IsRunning() const {
  std::lock_guard lock(mutex_);
  return thread_.joinable() && !stop_.load();
}

void CTaskOperator::Run() {
  for (;;) {
    TaskOperation operation;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return !queue_.empty() || stop_.load(); });
      // Stop wins over queued work: records still in the queue are dropped.
      if (manager_ == nullptr || stop_.load()) return;
      operation = std::move(queue_.front());
      queue_.erase(queue_.begin());
    }
    Log(kLogInfo, "[INFO] handle type=[%d], pid=[%d], taskid=[%d]", operation.operation, operation.product_id,
        operation.task_id);
    // Runs outside the lock, so Enqueue callers are not blocked while a removal waits for a worker
    // thread.
    Execute(operation);
  }
}

void CTaskOperator::Execute(const TaskOperation& operation) {
  switch (operation.operation) {
    case kTaskOpAdd:
      // The return value is not used, so a -1 from a downloader that would not start is not
      // reported back through the operator.
      manager_->AddTask(operation);
      break;
    case kTaskOpRemove:
      manager_->RemoveTask(operation.task_id);
      break;
    case kTaskOpPause:
      manager_->PauseTask(operation.task_id);
      break;
    case kTaskOpResume:
      manager_->ResumeTask(operation.task_id);
      break;
    case kTaskOpRemoveAll:
      manager_->RemoveAllTasks();
      break;
    default:
      break;
  }
}

// ================================================================ DownloaderManager

DownloaderManager::DownloaderManager(DownloaderEnvironment environment, WindowPoster poster)
    : task_manager_(std::make_unique<CMultiTaskManager>(std::move(environment))),
      operator_(std::make_unique<CTaskOperator>()),
      poster_(std::move(poster)) {
  // The manager is passed to every downloader as observer, so their events reach Notify.
  task_manager_->SetObserver(this);
  operator_->Start(task_manager_.get());
}

DownloaderManager::~DownloaderManager() {
  // The operator thread calls into task_manager_, so that thread must be joined before the task
  // manager goes.
  operator_.reset();      // stops and joins the operator thread first
  task_manager_.reset();  // cancels and waits for every task
}

bool DownloaderManager::Queue(int32_t operation, int32_t task_id) {
  if (!operator_ || !operator_->IsRunning()) return false;
  TaskOperation record;
  record.product_id = task_id;
  record.task_id = task_id;
  record.operation = operation;
  operator_->Enqueue(record);
  return true;
}

bool DownloaderManager::PauseTask(int32_t task_id) { return Queue(kTaskOpPause, task_id); }

bool DownloaderManager::ResumeTask(int32_t task_id) { return Queue(kTaskOpResume, task_id); }

int32_t DownloaderManager::AddTask(const std::string& url, const std::string& folder, const std::string& third,
                                   int32_t product_id, const std::string& exe_version, const std::string& server_md5,
                                   int32_t reserved, int32_t flags, int32_t segments, int32_t max_concurrent) {
  const bool has_operator = operator_ && operator_->IsRunning();
  // Refused only when the URL is empty and the product id is also not positive. The product id
  // becomes the task id.
  if (!has_operator || (url.empty() && product_id <= 0)) {
    Log(kLogError, "[ERROR] add task failed, operator=[%d], url=[%d], pid=[%d].",
        has_operator ? PointerNumber(operator_.get()) : 0, url.empty() ? 0 : PointerNumber(url.c_str()), product_id);
    return -1;
  }
  TaskOperation record;
  record.product_id = product_id;
  record.task_id = product_id;
  record.operation = kTaskOpAdd;
  record.reserved = reserved;
  record.flags = flags;
  record.segments = segments;
  record.max_concurrent = max_concurrent;
  record.url = url;
  record.folder = folder;
  record.third = third;
  record.server_md5 = server_md5;
  record.exe_version = exe_version;
  operator_->Enqueue(record);
  // Returned at once: the download starts later on the operator thread, and a start failure there
  // is not reported back here.
  return product_id;
}

bool DownloaderManager::RemoveTask(int32_t task_id) { return Queue(kTaskOpRemove, task_id); }

int32_t DownloaderManager::GetTaskInfo(int32_t task_id, TaskInfo* info) {
  if (!task_manager_ || info == nullptr) return 0;
  int64_t total = 0;
  int64_t downloaded = 0;
  int32_t retry = 0;
  int64_t elapsed = 1;
  if (!task_manager_->GetTaskInfo(task_id, total, downloaded, retry, elapsed)) return 0;
  info->task_id = task_id;
  // Size unknown or count not valid yet: both fields get -1 and the answer is kTaskInfoNotReady,
  // and rate and texts are left as they were.
  if (total <= 0 || downloaded < 0) {
    info->total = -1;
    info->downloaded = -1;
    return kTaskInfoNotReady;
  }
  info->total = total;
  info->downloaded = downloaded;
  // Retries per 1000 units of elapsed, using integer division: retry 6 and elapsed 2500 give 6 / 2
  // = 3. Below 1000 the rate is 0, which also avoids a division by 0.
  info->rate = elapsed < kRateSeconds ? 0 : static_cast<int32_t>(retry / (elapsed / kRateSeconds));
  task_manager_->GetTaskTexts(task_id, info->url, info->folder, info->file_name);
  return 1;
}

bool DownloaderManager::RemoveTaskIfExists(int32_t task_id) {
  if (!task_manager_ || !task_manager_->HasTask(task_id)) return false;
  // The existence check is made now, but the removal runs later on the operator thread.
  return Queue(kTaskOpRemove, task_id);
}

bool DownloaderManager::Shutdown() {
  // Stop drops the queued removal if the operator has not reached it yet; the tasks are then
  // cancelled when the task manager is destroyed.
  RemoveAllTasks();
  if (operator_) operator_->Stop();
  return true;
}

void DownloaderManager::SetNotifyWindow(int64_t window, uint32_t message) {
  std::lock_guard lock(notify_mutex_);
  window_ = window;
  message_ = message;
  // Window mode and callback mode exclude each other: each setter clears the other's fields.
  callback_ = nullptr;
}

void DownloaderManager::SetCallback(IDownloaderManagerCallBack* callback) {
  std::lock_guard lock(notify_mutex_);
  callback_ = callback;
  window_ = 0;
  message_ = 0;
}

namespace {
// The cause of the task whose end is being delivered on this thread.
thread_local const std::string* delivering_cause = nullptr;
}  // namespace

std::string DownloaderManager::GetLastErrorText() const {
  // Inside a TaskFinished callback this returns that thread's own task cause, even if other tasks
  // finish meanwhile and overwrite last_error_text_.
  if (delivering_cause != nullptr) return *delivering_cause;
  std::lock_guard lock(error_mutex_);
  return last_error_text_;
}

int32_t DownloaderManager::GetTaskCount() const { return task_manager_ ? task_manager_->GetTaskCount() : 0; }

bool DownloaderManager::RemoveAllTasks() {
  if (!task_manager_ || !task_manager_->HasTask(-1)) return false;
  return Queue(kTaskOpRemoveAll, -1);
}

void DownloaderManager::Notify(std::unique_ptr<DownloadEvent> event) {
  if (!event) return;
  IDownloaderManagerCallBack* callback = nullptr;
  int64_t window = 0;
  uint32_t message = 0;
  {
    // Copied under the lock and used after it is released, so a callback may call the setters
    // without deadlock.
    std::lock_guard lock(notify_mutex_);
    callback = callback_;
    window = window_;
    message = message_;
  }
  // Window mode wins when both a window and a message are set: the event is handed off and never
  // reaches the callback. Without a poster it is dropped.
  if (window != 0 && message != 0) {
    if (poster_) poster_(window, message, std::move(event));
    return;
  }
  // In callback mode the callback runs synchronously on the worker thread that raised the event.
  if (callback != nullptr) Dispatch(*callback, *event);
}

void DownloaderManager::Dispatch(IDownloaderManagerCallBack& cb, const DownloadEvent& e) {
  const int32_t id = e.task_id;
  const std::string* text = e.text();
  const auto v = static_cast<int32_t>(e.value);
  const auto v2 = static_cast<int32_t>(e.value2);
  switch (e.type) {
    case DownloadEventType::FileName:
      if (text != nullptr) cb.OnFileName(id, *text);
      break;
    case DownloadEventType::FileSize:
      cb.OnFileSize(id, e.value);
      break;
    case DownloadEventType::TaskFinished: {
      Log(kLogInfo, "[INFO] finished, task_id=[%d], result=[%d]", id, v);
      // A local copy, so the thread_local pointer refers to a string that lasts for the whole
      // callback.
      const std::string cause = text != nullptr ? *text : std::string();
      {
        std::lock_guard lock(error_mutex_);
        last_error_text_ = cause;
      }
      // Set only around the callback and cleared right after it, so the pointer never outlives
      // cause.
      delivering_cause = &cause;
      // Results 0 and 1 go to OnComplete, and every other result goes to OnFailed.
      if (IsDownloadSuccess(v)) {
        cb.OnComplete(id, v);
      } else {
        cb.OnFailed(id, v);
      }
      delivering_cause = nullptr;
      break;
    }
    case DownloadEventType::Progress:
      if (const ProgressInfo* p = e.progress()) cb.OnProgress(id, p->downloaded, p->total, p->speed);
      break;
    case DownloadEventType::SegmentBytes:
      // Passes -1 and 0 for the reserved and kind arguments; only the byte count comes from the
      // event.
      cb.OnSegmentBytes(id, -1, 0, e.value);
      break;
    case DownloadEventType::DownloadBegin:
      cb.OnDownloadBegin(id);
      break;
    case DownloadEventType::SegmentHost:
      if (text != nullptr) cb.OnSegmentHost(id, *text);
      break;
    case DownloadEventType::AttemptBegin:
      cb.OnAttemptBegin(id, v);
      break;
    case DownloadEventType::AttemptEnd:
      cb.OnAttemptEnd(id, v, v2);
      break;
    case DownloadEventType::FileDigest:
      if (text != nullptr) cb.OnFileDigest(id, *text);
      break;
    case DownloadEventType::DigestMatched:
      cb.OnDigestMatched(id);
      break;
    case DownloadEventType::FileError:
      cb.OnFileError(id, v, e.value2);
      break;
    case DownloadEventType::PackageInfoFailed:
      cb.OnPackageInfoFailed(id, v);
      break;
    case DownloadEventType::DnsCacheCleared:
      cb.OnDnsCacheCleared(id, v);
      break;
    case DownloadEventType::DnsResolved: {
      if (text == nullptr) break;
      // The host may carry ":port"; the addresses (dotted IPv4) never hold
      // a colon, so the last one separates the two.
      const size_t colon = text->rfind(':');
      if (colon == std::string::npos) break;
      cb.OnDnsResolved(id, text->substr(0, colon), text->substr(colon + 1));
      break;
    }
    case DownloadEventType::PrepareDownload:
      cb.OnPrepareDownload(id);
      break;
    case DownloadEventType::ThreadBuffer:
      cb.OnThreadBuffer(id, v, v2);
      break;
  }
}

}  // namespace ns_PEM
