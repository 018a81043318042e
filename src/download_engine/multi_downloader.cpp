#include "download_engine/multi_downloader.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <system_error>
#include <utility>

#include "common/log.h"
#include "common/url.h"
#include "download_engine/download_result.h"
#include "platform/download_file.h"
#include "platform/file_util.h"
#include "platform/locations.h"
#include "platform/net_info.h"

namespace ns_PEM {
namespace {

using oru::kLogError;
using oru::kLogInfo;
using oru::kLogWarn;
using oru::Log;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kPollInterval{200};
constexpr milliseconds kDrainInterval{20};
constexpr int64_t kCheckpointBytes = 31457280;      // 30 MiB
constexpr milliseconds kCheckpointInterval{5000};
constexpr int64_t kMinBufferSegmented = 524288;     // 512 KiB
constexpr int64_t kMinBufferSingle = 262144;        // 256 KiB
constexpr int64_t kReducedBufferLimit = 1048576;    // 1 MiB
constexpr int64_t kSplitMinRemaining = 1048576;     // 1 MiB
constexpr uint64_t kPlentyOfMemory = 125829120;     // 120 MiB
constexpr int32_t kMaxThreadCount = 24;
constexpr size_t kMaxBatch = 3;
constexpr int32_t kMinStallLimit = 50;
constexpr seconds kStallTime{60};
constexpr int kRemoveRecordTries = 15;
constexpr int32_t kHalfOfAttempts = 5;
constexpr int32_t kTlsErrorsForAliasSwitch = 3;
constexpr int kTcpSegmentBytes = 1460;
constexpr int kPackageInfoFailedError = 2;
constexpr size_t kMinMd5ForCheck = 4;
// libcurl's receive size: large reads mean few write calls per byte.
constexpr int32_t kReceiveBufferSize = 128 * 1024;
// Take-over of slow ranges: a connection's pace is judged once it ran this
// long; one slower than a quarter of the best pace gives most of its rest to
// a new connection when that saves at least a second.
constexpr milliseconds kRateWindow{500};
constexpr double kSlowFactor = 4.0;
constexpr double kSlowTailSeconds = 1.0;
constexpr double kSlowLeadSeconds = 0.2;  // the slow connection keeps at least this much of its own pace
constexpr int64_t kTakeOverMinBytes = 64 * 1024;
constexpr int64_t kOrderedRangeBytes = 8 * 1024 * 1024;
constexpr int64_t kMaxOrderedRanges = 4096;
// A range that fails without a byte received starts again after a pause
// that doubles with each such failure in a row: a server that refuses every
// request is never asked again in a tight loop.
constexpr milliseconds kRestartPauseFirst{250};
constexpr milliseconds kRestartPauseMax{8000};

long long Ll(int64_t v) { return static_cast<long long>(v); }

constexpr size_t kMaxFileNameBytes = 255;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" escapes decoded; nullopt for a broken escape.
std::optional<std::string> PercentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

bool IsValidUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      code = (code << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are not text.
    static constexpr uint32_t kMinOf[] = {0, 0x80, 0x800, 0x10000};
    if (code < kMinOf[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// The name becomes one component of a path in the target folder.
bool IsSafeFileName(const std::string& name) {
  if (name.empty() || name.size() > kMaxFileNameBytes || name.find("..") != std::string::npos) return false;
  if (name == ".") return false;
  const bool plain = std::none_of(name.begin(), name.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f || c == '\\' || c == '/';
  });
  return plain && IsValidUtf8(name) && oru::IsPlainFileName(name);
}

// A name whose type is a web page's; any other (a package, or no type at
// all) is never served as text/html.
bool NamesAWebPage(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string type = name.substr(dot + 1);
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const char* const kPageTypes[] = {"htm", "html", "xhtml", "shtml", "php", "asp", "aspx", "jsp", "cgi"};
  return std::any_of(std::begin(kPageTypes), std::end(kPageTypes), [&](const char* t) { return type == t; });
}

std::string UpperAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Sorted union of the ranges; empty ranges (begin > end) are dropped.
// Ranges that only touch stay apart, so a resumed job starts them in
// parallel.
std::vector<ByteRange> MergeRanges(std::vector<ByteRange> ranges) {
  ranges.erase(std::remove_if(ranges.begin(), ranges.end(), [](const ByteRange& r) { return r.first > r.second; }),
               ranges.end());
  std::sort(ranges.begin(), ranges.end());
  std::vector<ByteRange> merged;
  for (const ByteRange& r : ranges) {
    if (!merged.empty() && r.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, r.second);
      continue;
    }
    merged.push_back(r);
  }
  return merged;
}

int64_t NowSeconds(oru::Clock& clock) { return oru::UnixSeconds(clock.Now()); }

}  // namespace

// ------------------------------------------------------------------ rules

uint32_t MachineReceivedEstimate(std::optional<uint64_t> tcp_segments) {
  if (!tcp_segments) return 0;
  return static_cast<uint32_t>(*tcp_segments) * static_cast<uint32_t>(kTcpSegmentBytes);
}

int32_t EvaluateFlowRule(FlowSample& sample, uint32_t machine_now, int64_t downloaded_now, int32_t a,
                         int32_t thread_count, int32_t max_concurrent, double* share) {
  if (share != nullptr) *share = -1;
  const uint32_t m = machine_now - sample.machine;  // the counter wraps; so does the difference
  if (m == 0) return 0;
  const int64_t d = downloaded_now - sample.download;
  int32_t result = 0;
  if (d < static_cast<int64_t>(m)) {
    const double rate = static_cast<double>(d) / static_cast<double>(m);
    if (share != nullptr) *share = rate;
    if (rate > 0.81) {
      result = a > thread_count ? -1 : 0;
    } else if (rate < 0.79) {
      result = a < max_concurrent ? 1 : 0;
    }
  }
  sample.machine = machine_now;
  sample.download = downloaded_now;
  return result;
}

ThreadBuffer ComputeThreadBuffer(ThreadBuffer current, bool config_enabled, std::optional<uint64_t> available) {
  if (config_enabled) return current;
  // Unknown free memory is taken as plenty rather than as none, which would
  // shrink every download to one connection.
  const uint64_t p = available.value_or(kPlentyOfMemory);
  const uint64_t full_buffer = CMultiDownloader::kDefaultBufferSize;
  const uint64_t min_buffer = static_cast<uint64_t>(kReducedBufferLimit);
  if (current.thread_count >= 1 && current.thread_count < kMaxThreadCount) {
    uint64_t buffer = p >= kPlentyOfMemory ? full_buffer : std::max(p / static_cast<uint64_t>(current.thread_count), min_buffer);
    return {current.thread_count, static_cast<int32_t>(std::min(buffer, full_buffer))};
  }
  if (p >= kPlentyOfMemory) return {kMaxThreadCount, CMultiDownloader::kDefaultBufferSize};
  uint64_t buffer = p / kMaxThreadCount;
  int32_t threads = kMaxThreadCount;
  if (buffer < min_buffer) {
    buffer = min_buffer;
    threads = static_cast<int32_t>(std::max<uint64_t>(1, p / min_buffer));
  }
  return {threads, static_cast<int32_t>(buffer)};
}

std::string FileNameFromUrl(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  const size_t path = url.find_first_of("/?#", scheme + 3);
  if (path == std::string::npos || url[path] != '/') return {};
  // The query and the fragment are the server's business, not the name's.
  const size_t query = url.find_first_of("?#", path);
  const std::string path_text = url.substr(path, query == std::string::npos ? std::string::npos : query - path);
  const std::string last = path_text.substr(path_text.rfind('/') + 1);
  std::optional<std::string> name = PercentDecoded(last);
  if (!name || !IsSafeFileName(*name)) return {};
  return *name;
}

std::vector<ByteRange> SplitIntoRanges(int64_t total, int32_t n) {
  std::vector<ByteRange> ranges;
  if (total <= 0) return ranges;
  const int64_t count = std::clamp<int64_t>(n, 1, total);
  const int64_t length = (total + count - 1) / count;
  for (int64_t begin = 0; begin < total; begin += length) {
    ranges.emplace_back(begin, std::min(begin + length - 1, total - 1));
  }
  return ranges;
}

// ------------------------------------------------------------------ set-up

namespace {

CHostSelector::Options SelectorOptions(const DownloaderEnvironment& env) {
  CHostSelector::Options options = env.host_options.value_or(CHostSelector::DefaultOptions());
  if (!env.host_options && env.ca_bundle) options.ca_bundle = *env.ca_bundle;
  return options;
}

}  // namespace

CMultiDownloader::CMultiDownloader(DownloaderEnvironment env)
    : clock_(env.clock != nullptr ? *env.clock : oru::SystemClock()),
      max_attempts_(env.max_attempts > 0 ? env.max_attempts : kMaxAttempts),
      transfer_clock_(env.transfer_clock != nullptr ? *env.transfer_clock : clock_),
      ca_bundle_(env.ca_bundle.value_or(oru::ProcessLocations().ca_bundle)),
      received_tcp_segments_(env.received_tcp_segments ? env.received_tcp_segments : oru::ReceivedTcpSegments),
      available_memory_(env.available_memory ? env.available_memory : oru::AvailablePhysicalMemory),
      store_(
          clock_, [this](DownloadEvent event) { Send(std::move(event)); },
          [this](int32_t result) { SetResult(result); }),
      selector_(
          [this](DownloadEvent event) {
            if (event.type == DownloadEventType::DnsCacheCleared) event.value = result_.load();
            Send(std::move(event));
          },
          env.host_store != nullptr ? *env.host_store : HostStore::Instance(),
          env.alias_state != nullptr ? *env.alias_state : CAliasSwitchState::Instance(), clock_,
          SelectorOptions(env)),
      floor_(env.progress_floor >= 0 ? env.progress_floor : CProgressFloor::kDefaultFloorBytesPerSecond,
             env.progress_window.count() > 0 ? env.progress_window
                                             : std::chrono::milliseconds(CProgressFloor::kDefaultWindow)) {
  if (env.record_fault_hook) store_.SetRecordFaultHook(std::move(env.record_fault_hook));
}

CMultiDownloader::~CMultiDownloader() {
  stop_.request_stop();
  CancelSegments();
  if (worker_.joinable()) worker_.join();
  JoinCheckpoint();
  DeleteSegments();
}

int64_t CMultiDownloader::WriteAt(int64_t offset, int64_t length, const char* data, bool set_end) {
  const int64_t written = store_.WriteAt(offset, length, data, set_end);
  if (!set_end && written == length) digest_.MarkWritten(offset, length);
  return written;
}

void CMultiDownloader::SetObserver(IObserver* observer) { observer_ = observer; }

void CMultiDownloader::SetDownloadConfig(const DownloadConfig& config) {
  config_ = config;
  if (!config.enabled) return;
  thread_count_ = config.concurrent;
  buffer_size_ = config.buffer;
  max_concurrent_ = config.max_concurrent;
  Log(kLogInfo,
      "[INFO] multi, SetDownloadConfig, segments=[%d], concurrent=[%d], maxConcurrent=[%d], buffer=[%d], "
      "connectTimeout=[%ld], lowSpeedTime=[%ld].",
      config.segments, config.concurrent, config.max_concurrent, config.buffer,
      static_cast<long>(config.connect_timeout.count()), static_cast<long>(config.low_speed_time.count()));
}

void CMultiDownloader::SetServerMd5(const std::string& md5) {
  Log(kLogInfo, "[INFO] multi, set server md5=[%s].", md5.c_str());
  server_md5_ = UpperAscii(md5);
}

void CMultiDownloader::SetExeVersion(const std::string& version) { exe_version_ = version; }

bool CMultiDownloader::Download(int32_t task_id, const std::string& url, const std::string& folder) {
  Log(kLogInfo, "[INFO] multi, download id=[%d], url=[%s], dir=[%s].", task_id, url.c_str(), folder.c_str());
  if (worker_.joinable()) return false;
  task_id_.store(task_id);
  folder_was_empty_ = folder.empty();
  {
    std::lock_guard lock(text_mutex_);
    url_ = url;
    folder_ = oru::WithTrailingSeparator(folder);
  }
  job_ = HostJob{task_id, exe_version_, url, 0, {}};
  try {
    worker_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    Log(kLogError, "[ERROR] multi, create download thread failed!");
    return false;
  }
  return true;
}

bool CMultiDownloader::Cancel() {
  stop_.request_stop();
  std::lock_guard lock(segment_lock_);
  Log(kLogInfo, "[INFO] multi, cancel.");
  for (Slot& slot : segments_) slot.transfer->Cancel();
  return true;
}

bool CMultiDownloader::Resume() {
  std::lock_guard lock(segment_lock_);
  Log(kLogInfo, "[INFO] multi, resume.");
  return true;
}

void CMultiDownloader::SetEventsEnabled(bool enabled) { events_enabled_.store(enabled); }

std::string CMultiDownloader::GetUrl() const {
  std::lock_guard lock(text_mutex_);
  return url_;
}

std::string CMultiDownloader::GetFolder() const {
  std::lock_guard lock(text_mutex_);
  return folder_;
}

std::string CMultiDownloader::GetFileName() const {
  std::lock_guard lock(text_mutex_);
  return file_name_;
}

int64_t CMultiDownloader::GetDownloadedBytes(bool include_resumed) const {
  // A finished file keeps its count after its segments are gone.
  if (include_resumed && complete_.load()) return total_size_.load();
  std::lock_guard lock(segment_lock_);
  return Downloaded(include_resumed);
}

int64_t CMultiDownloader::GetElapsedSeconds() const {
  const int64_t start = attempt_start_.load();
  if (start == 0) return 1;
  return std::max<int64_t>(1, NowSeconds(clock_) - start);
}

// ------------------------------------------------------------------ the job

void CMultiDownloader::Run() {
  Log(kLogInfo, "[INFO] multi, thread begin.");
  Send(MakeValueEvent(DownloadEventType::PrepareDownload));
  Send(MakeValueEvent(DownloadEventType::DownloadBegin));
  const int32_t result = RunJob();
  result_.store(result);
  if (IsDownloadSuccess(result)) SetCause({});
  const std::string cause = GetCause();
  Log(kLogInfo, "[INFO] multi, thread end, id=[%d], result=[%d], cause=[%s].", task_id_.load(), result, cause.c_str());
  // The target is free before anyone hears that the task ended.
  target_lock_.reset();
  DownloadEvent finished = MakeValueEvent(DownloadEventType::TaskFinished, result);
  finished.data = cause;
  Send(std::move(finished));
  finished_.store(true);
}

int32_t CMultiDownloader::RunJob() {
  if (GetFolder() == std::string(1, oru::kPathSeparator) && folder_was_empty_) {
    // An empty folder would put the file at the root of the file system.
    Log(kLogError, "[ERROR] multi, save folder is empty.");
    return kResultSavePathError;
  }
  if (selector_.ApplyStickyHost(job_)) SetUrlText(job_.url);
  int64_t size = 0;
  if (!selector_.PrepareHost(job_.url, false, size, stop_.get_token())) {
    Log(kLogWarn, "[WARN] multi, init host failed; fallback to origin domain.");
  }
  job_.total_size = size;
  if (size > 0 && !selector_.FinalUrl(job_.url).empty()) {
    fetch_url_ = selector_.FinalUrl(job_.url);
    fetch_for_ = job_.url;
  }
  if (Stopping()) return kResultUserCanceled;
  const std::string name = FileNameFromUrl(job_.url);
  if (name.empty()) {
    Log(kLogError, "[ERROR] multi, no usable file name in url=[%s].", job_.url.c_str());
    SetCause("no usable file name in the URL");
    return kResultUrlError;
  }
  {
    std::lock_guard lock(text_mutex_);
    file_name_ = name;
    final_path_ = folder_ + name;
  }
  Send(MakeTextEvent(DownloadEventType::FileName, name));
  // With a digest, the digest judges the answer.
  refuse_pages_ = server_md5_.size() < kMinMd5ForCheck && !NamesAWebPage(name);
  const int32_t locked = LockTarget();
  if (locked != kResultSuccess) return locked;
  const int32_t learned = LearnFileSize();
  if (learned != kResultSuccess) return Stopping() ? kResultUserCanceled : learned;
  Send(MakeValueEvent(DownloadEventType::FileSize, job_.total_size));
  // One look, no retries: a copy that is missing or wrong is simply fetched.
  if (!size_unknown_ && oru::PathExists(final_path_) && store_.CheckFileSize(final_path_, job_.total_size, false) &&
      store_.MatchesDigest(final_path_, server_md5_)) {
    Log(kLogInfo, "[INFO] multi, is already downloaded.");
    complete_.store(true);
    return kResultAlreadyDownloaded;
  }
  if (Stopping()) return kResultUserCanceled;
  segmented_ = true;
  temp_path_ = TempPathFor(final_path_);
  return RunAttempts();
}

// The size, or that the server gives none (then one connection fetches the
// answer to its end). 0 when the job can go on, else its result.
int32_t CMultiDownloader::LearnFileSize() {
  const std::stop_token stop = stop_.get_token();
  bool known = job_.total_size > 0;
  CHostSelector::SizeAnswer answer;
  if (!known) {
    answer = selector_.QuerySizeDetailed(job_.url, 10, stop, floor_.window());
    job_.total_size = answer.size;
    known = answer.known;
    if (!answer.effective_url.empty()) {
      fetch_url_ = answer.effective_url;
      fetch_for_ = job_.url;
    }
  }
  if (!known && !answer.no_length && !answer.bound_reached && !Stopping() &&
      selector_.TryAliasHostsForSize(job_, stop)) {
    SetUrlText(job_.url);
    known = job_.total_size > 0;
  }
  total_size_.store(std::max<int64_t>(job_.total_size, 0));
  if (known) return kResultSuccess;
  if (Stopping()) return kResultUserCanceled;
  if (answer.no_length) {
    Log(kLogWarn, "[WARN] multi, server gives no length (%s); one connection to the end of the answer.",
        answer.cause.c_str());
    size_unknown_ = true;
    return kResultSuccess;
  }
  SetCause(answer.cause);
  if (answer.bound_reached) return kResultTimeout;
  Log(kLogError, "[ERROR] multi, get file size from server failed!");
  Send(MakeValueEvent(DownloadEventType::PackageInfoFailed, kPackageInfoFailedError));
  return kResultSiteInfoFailed;
}

// One task per target, across processes: the temporary file and its record
// are this task's alone while it runs, and no task goes on without the hold.
int32_t CMultiDownloader::LockTarget() {
  const std::string lock_path = LockPathFor(final_path_);
  // The lock lives next to the temporary file, so the folder comes first.
  const std::string folder = GetFolder();
  if (!oru::DirectoryExists(folder)) oru::CreateDirectoryLevels(folder);
  oru::TargetLockResult held = oru::LockDownloadTarget(lock_path);
  if (held.lock) {
    target_lock_ = std::move(held.lock);
    return kResultSuccess;
  }
  if (held.holder_pid == 0) {
    const std::string why = oru::FileErrorText(held.error);
    Log(kLogError, "[ERROR] multi, lock file=[%s] not usable, error=[%d][%s].", lock_path.c_str(), held.error,
        why.c_str());
    SetCause("cannot lock " + lock_path + ": " + why + " (error " + std::to_string(held.error) + ")");
    return kResultFileOperationFailed;
  }
  Log(kLogError, "[ERROR] multi, file=[%s] is downloaded by process=[%d] already.", final_path_.c_str(),
      held.holder_pid);
  SetCause("held by process " + std::to_string(held.holder_pid));
  return kResultTargetInUse;
}

int32_t CMultiDownloader::RunAttempts() {
  retry_.store(0);
  floor_.Start(floor_time_, Gained());
  while (retry_.load() < max_attempts_) {
    if (!WaitBeforeAttempt()) {
      result_.store(kResultUserCanceled);
      break;
    }
    MaybeSwitchAliasForTls();
    if (retry_.load() == kHalfOfAttempts) DegradeAtHalf();
    if (RunOneAttempt()) break;
    retry_.fetch_add(1);
  }
  return result_.load();
}

bool CMultiDownloader::WaitBeforeAttempt() {
  const int32_t retry = retry_.load();
  if (retry > 0) {
    const int w = std::min(2 * retry, 10);
    Log(kLogInfo, "[INFO] multi, retry=%d, waiting %d seconds before next attempt", retry, w);
    clock_.SleepFor(seconds(w), stop_.get_token());
  }
  if (!Stopping()) return true;
  Log(kLogInfo, "[INFO] multi, cancelled between attempts, retry=[%d].", retry);
  return false;
}

void CMultiDownloader::MaybeSwitchAliasForTls() {
  if (tls_alias_tried_ || tls_error_count_ < kTlsErrorsForAliasSwitch) return;
  tls_alias_tried_ = true;
  auto discard = [this] {
    store_.CloseTempFile();
    oru::DeleteDownloadFile(temp_path_);
  };
  if (!selector_.SwitchAliasForTls(job_, tls_error_count_, discard, stop_.get_token())) return;
  SetUrlText(job_.url);
  retry_.store(0);
  tls_error_count_ = 0;
  segmented_ = true;
}

void CMultiDownloader::DegradeAtHalf() {
  int64_t ignored_size = 0;  // the temporary file keeps the size the job began with
  if (!selector_.PrepareHost(job_.url, true, ignored_size, stop_.get_token())) {
    Log(kLogWarn, "[WARN] multi, re-init host failed after clearing dns cache; continue.");
  }
  Log(kLogWarn,
      "[WARN] multi, retries reached half without success, degrade to single-connection (no-segment) download.");
  segmented_ = false;
}

// One attempt from preparation to its end. True when the attempt loop ends
// (success, cancellation, preparation failure).
bool CMultiDownloader::RunOneAttempt() {
  const int32_t retry = retry_.load();
  result_.store(kResultSuccess);
  last_error_result_ = 0;
  stall_fired_ = false;
  attempt_retry_after_ = 0;
  cancel_propagated_ = false;
  switch_pending_ = false;
  one_connection_ = false;
  awaiting_whole_ = false;
  all_bytes_in_ = false;
  record_kept_ = false;
  skip_wait_ = false;
  fast_rate_ = 0;
  file_changed_ = false;
  flow_sample_ = FlowSample{MachineSample(), 0};
  CalculateThreadBuffer();
  ResolveFetchUrl();
  if (!PrepareAttempt()) {
    store_.CloseTempFile();
    DeleteSegments();
    return true;
  }
  Log(kLogInfo, "[INFO] multi, start retry=[%d], thread=[%d], buffer=[%d].", retry, thread_count_, buffer_size_);
  Send(MakeValueEvent(DownloadEventType::AttemptBegin, retry));
  attempt_start_.store(NowSeconds(clock_));
  last_checkpoint_ticks_ = clock_.NowTicks();
  PollSegments();
  if (file_changed_ && !Stopping()) return RestartForChangedFile();
  EndPolling();
  if (FinishSuccessfully()) return true;
  // The file is deleted or kept for later: our reader lets it go first (on
  // Windows a file held open cannot be deleted).
  digest_.Stop();
  if (Stopping()) result_.store(kResultUserCanceled);  // cancelled while verifying
  if (result_.load() == kResultMd5Failed && file_changes_ > 0) {
    // The server now holds another file than the one the digest names:
    // fetching it again cannot help.
    Log(kLogError, "[ERROR] multi, file changed on server, its new version does not match the expected md5.");
    result_.store(kResultFileChanged);
  }
  Log(kLogError, "[ERROR] multi, download failed! retry=[%d], status=[%d]", retry, result_.load());
  Send(MakeValueEvent(DownloadEventType::AttemptEnd, retry, result_.load()));
  if (result_.load() == kResultUserCanceled) {
    // Cancelled while the finished file was being verified or moved: its
    // record may be gone already, so one is written again.
    if (all_bytes_in_) KeepRecordOfCompleteFile();
    DeleteSegments();
    return true;
  }
  if (web_page_) {
    // Every request gets the page (a captive portal): more attempts fetch it again.
    DeleteSegments();
    oru::DeleteDownloadFile(temp_path_);
    return true;
  }
  if (result_.load() == kResultFileChanged || SameWrongAnswerAgain()) {
    DeleteSegments();
    oru::DeleteDownloadFile(temp_path_);
    return true;
  }
  if (floor_broken_) {
    // The temporary file and its record stay for a later task.
    DeleteSegments();
    return true;
  }
  return !EndFailedAttempt();
}

// Between the polling and the success test: the attempt's line, the last
// progress, the resume record and the closed file.
void CMultiDownloader::EndPolling() {
  attempt_end_ = NowSeconds(clock_);
  if (Stopping()) result_.store(kResultUserCanceled);
  if (size_unknown_) AdoptOpenEndedSize();
  std::vector<ByteRange> unfinished = UnfinishedRanges();
  if (result_.load() == kResultSuccess && !unfinished.empty()) {
    // Never report success for a file with bytes that were not written.
    Log(kLogError, "[ERROR] multi, ranges left unfinished, count=[%d].", static_cast<int>(unfinished.size()));
    SetResult(kResultDownloadFailed);
  }
  const int64_t start = attempt_start_.load();
  const int64_t fetched = Downloaded(false);
  const double speed = static_cast<double>(fetched) / static_cast<double>(std::max<int64_t>(1, attempt_end_ - start));
  Log(kLogInfo,
      "[INFO] multi, finished, retry=[%d], downloaded=[%lld], speed=[%.0f B/s], tEnd(%lld)-tStart(%lld)=[%lld], "
      "thread=[%d], curl_multi=[%d].",
      retry_.load(), Ll(Downloaded(true)), speed, Ll(attempt_end_), Ll(start), Ll(attempt_end_ - start), thread_count_,
      0);
  ReportProgress();
  JoinCheckpoint();
  // A cancelled or stalled attempt leaves its file for a later one.
  all_bytes_in_ = unfinished.empty() && !web_page_ &&
                  (result_.load() == kResultSuccess || result_.load() == kResultUserCanceled);
  if ((result_.load() == kResultUserCanceled || stall_fired_ || floor_broken_) && !size_unknown_) {
    if (!unfinished.empty()) {
      store_.WriteResumeRecord(UnfinishedRanges(), total_size_.load(), EncodeServerFacts(validators_.Expected()));
    } else if (all_bytes_in_) {
      KeepRecordOfCompleteFile();
    }
  }
  store_.CloseTempFile();
}

bool CMultiDownloader::FinishSuccessfully() {
  if (result_.load() != kResultSuccess) return false;
  // A cancel that came with the last bytes is a cancel: the file stays
  // unmoved, with a record, whichever progress report carried them.
  if (Stopping()) return false;
  const std::stop_token stop = stop_.get_token();
  // The last record stays behind the data until the data is verified: a
  // kill during the check (it can read the whole file) costs a restart the
  // ranges that record lists, not the whole download.
  if (server_md5_.size() >= kMinMd5ForCheck) {
    // The running digest covers the whole file unless bytes went missing;
    // then the check reads the file itself.
    const int64_t hashed_before = digest_.HashedBytes();
    const oru::Clock::Ticks start = clock_.NowTicks();
    const std::string known = digest_.Finish(stop);
    Log(kLogInfo, "[INFO] multi, running md5=[%s], hashed while downloading=[%lld], at the end=[%lld], cost=[%d]ms.",
        known.c_str(), Ll(hashed_before), Ll(known.empty() ? 0 : total_size_.load() - hashed_before),
        static_cast<int>((clock_.NowTicks() - start).count()));
    if (!store_.CheckFileMd5(temp_path_, server_md5_, true, stop, known, total_size_.load())) return false;
  }
  RemoveResumeRecordWithRetries();
  if (!store_.CheckFileSize(temp_path_, total_size_.load(), true)) return false;
  if (!store_.MoveToFinal(temp_path_, final_path_, stop)) {
    if (!Stopping()) SetCause(store_.LastFailure());
    return false;
  }
  Log(kLogInfo, "[INFO] multi, download success.");
  selector_.ReportDownloadSucceeded(job_);
  complete_.store(true);
  DeleteSegments();
  result_.store(kResultSuccess);
  Send(MakeValueEvent(DownloadEventType::AttemptEnd, retry_.load(), kResultSuccess));
  return true;
}

// After a failed attempt: the file, the sticky host, the connection count
// and the wait. False when a cancel interrupted the wait.
bool CMultiDownloader::EndFailedAttempt() {
  const int32_t result = result_.load();
  const int32_t retry = retry_.load();
  if (stall_fired_ && result != kResultMd5Failed && !size_unknown_) {
    Log(kLogWarn, "[WARN] multi, break by too many errors, keep tmp file for resume.");
  } else {
    oru::DeleteDownloadFile(temp_path_);
  }
  selector_.ReportAttemptFailed(job_, result);
  if (result == kResultMd5Failed) LowerConnectionsAfterMd5Failure();
  DeleteSegments();
  // A server that named its wait gets it, within the task's bound.
  const int64_t w = std::max<int64_t>(std::min(2 * retry + 1, 12), attempt_retry_after_);
  if (attempt_retry_after_ > 0 && seconds(w) > floor_.window()) {
    Log(kLogError, "[ERROR] multi, server asks to retry after [%lld] s, beyond the bound of the task.", Ll(w));
    SetCause("retry after " + std::to_string(w) + " s, beyond the bound of the task");
    result_.store(kResultTimeout);
    return false;
  }
  if (attempt_retry_after_ > 0) Log(kLogInfo, "[INFO] multi, server asks to retry after [%lld] s.", Ll(w));
  if (clock_.SleepFor(seconds(w), stop_.get_token())) return true;
  Log(kLogInfo, "[INFO] multi, cancelled between attempts, retry=[%d].", retry);
  result_.store(kResultUserCanceled);
  return false;
}

// Two whole attempts that end with the same wrong digest (or the same wrong
// size) got the same wrong answer: the server serves something else, and
// more attempts only fetch it again. True when the task ends here.
bool CMultiDownloader::SameWrongAnswerAgain() {
  const int32_t result = result_.load();
  if (result == kResultMd5Failed) {
    const std::string digest = store_.LastDigest();
    const bool again = !digest.empty() && digest == wrong_digest_;
    wrong_digest_ = digest;
    if (!again) {
      SetCause("file md5 " + digest + ", expected " + server_md5_);
      return false;
    }
    Log(kLogError, "[ERROR] multi, same wrong file twice, file_md5=[%s], expected=[%s]; give up.", digest.c_str(),
        server_md5_.c_str());
    SetCause("the server sends the same wrong file twice: md5 " + digest + ", expected " + server_md5_);
    return true;
  }
  if (result == kResultFileSizeError && !size_unknown_) {
    const int64_t size = store_.LastSize();
    const bool again = size >= 0 && size == wrong_size_;
    wrong_size_ = size;
    SetCause("file size " + std::to_string(size) + ", expected " + std::to_string(total_size_.load()));
    if (!again) return false;
    Log(kLogError, "[ERROR] multi, same wrong size twice, local_size=[%lld], dst_size=[%lld]; give up.", Ll(size),
        Ll(total_size_.load()));
    return true;
  }
  return false;
}

void CMultiDownloader::LowerConnectionsAfterMd5Failure() {
  if (thread_count_ > 12) {
    thread_count_ = 12;
  } else if (thread_count_ >= 9) {
    thread_count_ = 8;
  } else if (thread_count_ >= 5) {
    thread_count_ = 4;
  } else {
    segmented_ = false;
  }
}

void CMultiDownloader::CalculateThreadBuffer() {
  if (config_.enabled) {
    Log(kLogInfo, "[INFO] multi, CalculateThreadBuffer, using custom config, thread=[%d], buffer=[%d].", thread_count_,
        buffer_size_);
  } else {
    const bool degraded = thread_count_ >= 1 && thread_count_ < kMaxThreadCount;
    ThreadBuffer sized = ComputeThreadBuffer({thread_count_, buffer_size_}, false, available_memory_());
    thread_count_ = sized.thread_count;
    buffer_size_ = sized.buffer_size;
    if (degraded) {
      Log(kLogInfo, "[INFO] multi, CalculateThreadBuffer, keep degraded thread=[%d], buffer=[%d].", thread_count_,
          buffer_size_);
    }
  }
  Send(MakeValueEvent(DownloadEventType::ThreadBuffer, thread_count_, buffer_size_));
}

// ------------------------------------------------------------------ preparing

bool CMultiDownloader::PrepareAttempt() {
  resumed_bytes_.store(0);
  digest_.Stop();
  if_range_.clear();
  {
    std::lock_guard lock(segment_lock_);
    pending_.clear();
    deferred_.clear();
  }
  store_.CloseTempFile();
  if (!size_unknown_ && PrepareResume()) return true;
  return PrepareFresh();
}

// Starts the ranges of a valid resume record. False when there is none (or
// the file cannot be opened), and the attempt starts fresh.
bool CMultiDownloader::PrepareResume() {
  const int64_t total = total_size_.load();
  std::map<int64_t, int64_t> ranges;
  std::string validator_text;
  bool checked = false;
  if (!store_.ReadResumeRecord(temp_path_, total, ranges, &validator_text, &checked) || ranges.empty()) return false;
  if (!checked && server_md5_.size() < kMinMd5ForCheck) {
    // Nothing would catch a hole that such a record hides.
    Log(kLogWarn, "[WARN] multi, resume record without a check of its own and no digest; start fresh.");
    return false;
  }
  ServerFacts stored;
  if (!validator_text.empty()) {
    std::optional<ServerFacts> decoded = DecodeServerFacts(validator_text);
    if (!decoded || decoded->total != total) {
      // The record belongs to another version of the file.
      Log(kLogWarn, "[WARN] multi, resume record of another file version, size=[%lld], now=[%lld]; start fresh.",
          Ll(decoded ? decoded->total : -1), Ll(total));
      return false;
    }
    stored = *decoded;
  }
  // Open before the first segment starts, so that no early write finds the
  // file closed.
  if (!store_.OpenTempFile(temp_path_)) return false;
  Log(kLogInfo, "[INFO] multi, resume download.");
  validators_.Reset(total, stored);
  // A file that changed since the record comes back whole (200), never as
  // a range to stitch to the old bytes.
  if_range_ = validators_.IfRangeValue();
  int64_t listed = 0;
  std::vector<ByteRange> present;
  int64_t next = 0;
  for (const auto& [begin, end] : ranges) {
    listed += end - begin + 1;
    if (begin > next) present.emplace_back(next, begin - 1);
    next = end + 1;
  }
  if (next < total) present.emplace_back(next, total - 1);
  resumed_bytes_.store(total - listed);
  // The bytes already present are hashed in the background.
  if (server_md5_.size() >= kMinMd5ForCheck) digest_.Start(temp_path_, total, present);
  // The record lists the queued ranges too; they wait in the queue again
  // rather than all starting at once.
  int32_t started = 0;
  for (const auto& [begin, end] : ranges) {
    if (started++ < std::max(thread_count_, 1)) {
      StartOrQueue(begin, end);
      continue;
    }
    std::lock_guard lock(segment_lock_);
    pending_.emplace_back(begin, end);
  }
  Log(kLogInfo, "[INFO] multi, total=[%lld], cached=[%lld], undownloaded=[%lld].", Ll(total), Ll(total - listed),
      Ll(listed));
  return true;
}

bool CMultiDownloader::PrepareFresh() {
  const int64_t total = total_size_.load();
  if (!store_.CreateTempFile(temp_path_, total)) {
    SetCause(store_.LastFailure());
    return false;
  }
  if (!store_.OpenTempFile(temp_path_)) {
    SetCause(store_.LastFailure());
    SetResult(kResultFileOperationFailed);
    return false;
  }
  if (size_unknown_) {
    // Nothing to split, check or record: one plain answer to its end,
    // verified when it is complete.
    Log(kLogWarn, "[WARN] multi, size unknown, one connection to the end of the answer.");
    segmented_ = false;
    StartOrQueue(0, -1);
    return true;
  }
  validators_.Reset(total);
  if (server_md5_.size() >= kMinMd5ForCheck) digest_.Start(temp_path_, total, {});
  if (total == 0) return true;  // an empty file: nothing to fetch
  if (!segmented_) {
    Log(kLogWarn, "[WARN] not support range download.");
    StartOrQueue(0, -1);
    return true;
  }
  int32_t n = config_.enabled ? config_.segments : thread_count_;
  if (!config_.enabled && server_md5_.size() >= kMinMd5ForCheck) {
    // The running digest follows the contiguous written prefix. Equal ranges
    // per connection would hold that prefix back until the first range is
    // done (at the very end); ranges of at most 8 MiB started in file order
    // keep it close behind the download.
    const int64_t ordered = (total + kOrderedRangeBytes - 1) / kOrderedRangeBytes;
    n = static_cast<int32_t>(std::clamp<int64_t>(ordered, n, kMaxOrderedRanges));
  }
  const std::vector<ByteRange> ranges = SplitIntoRanges(total, n);
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (static_cast<int64_t>(i) < thread_count_) {
      StartOrQueue(ranges[i].first, ranges[i].second);
      continue;
    }
    std::lock_guard lock(segment_lock_);
    pending_.push_back(ranges[i]);
  }
  if (!pending_.empty()) {
    Log(kLogInfo, "[INFO] multi, segment/concurrent decoupled: segments=[%d], active=[%d], pending=[%d].",
        static_cast<int>(ranges.size()), thread_count_, static_cast<int>(pending_.size()));
  }
  return true;
}

// A range that cannot get a segment now waits in the queue, so that it is
// neither lost nor counted as present.
void CMultiDownloader::StartOrQueue(int64_t begin, int64_t end) {
  if (StartSegment(begin, end, buffer_size_, {}, {}) != StartOutcome::kRefused) return;
  std::lock_guard lock(segment_lock_);
  pending_.emplace_back(begin, end < 0 ? total_size_.load() - 1 : end);
}

CMultiDownloader::StartOutcome CMultiDownloader::StartSegment(int64_t begin, int64_t end, int64_t buffer_size,
                                                              const std::string& address,
                                                              const std::function<void()>& on_commit) {
  const int64_t minimum = thread_count_ > 1 ? kMinBufferSegmented : kMinBufferSingle;
  if (buffer_size < minimum) {
    Log(kLogError, "[ERROR] multi, buffer size [%lld] less than minimum [%lld] for %d threads.", Ll(buffer_size),
        Ll(minimum), thread_count_);
    SetResult(kResultBufferError);
    return StartOutcome::kRefused;
  }
  if (Stopping() || file_changed_ || web_page_) return StartOutcome::kRefused;
  if (buffer_size < kReducedBufferLimit) {
    Log(kLogWarn, "[WARN] multi, free memory less 1MB, using reduced buffer size=[%d].", static_cast<int>(buffer_size));
  }
  auto segment = std::make_unique<CSegmentTransfer>(transfer_clock_, ca_bundle_);
  const std::string pinned = address.empty() ? SegmentAddress() : address;
  if (config_.enabled) {
    segment->SetConnectTimeout(config_.connect_timeout);
    segment->SetLowSpeed(config_.low_speed_limit, config_.low_speed_time);
  }
  segment->SetIfRange(if_range_);
  segment->SetOpenEnded(size_unknown_);
  segment->SetRefusePages(refuse_pages_);
  segment->SetHttp11(http11_);
  segment->SetPlainGet(plain_get_ && begin == 0);
  {
    // A 200 to the range from byte 0 is the whole file: taken at once,
    // unless it went out as HTTP/1.0, which some servers answer so while
    // they serve ranges to HTTP/1.1.
    const std::string& url = fetch_url_.empty() ? job_.url : fetch_url_;
    const bool http10 = !http11_ && url.find("http://") != std::string::npos;
    segment->SetTakeWholeAnswer(begin == 0 && end >= 0 && segmented_ && !one_connection_ && !http10);
  }
  bool started = false;
  if (segment->Init(fetch_url_.empty() ? job_.url : fetch_url_, begin, end, pinned, temp_path_)) {
    segment->SetTotalSize(total_size_.load());
    segment->SetBufferSize(static_cast<int32_t>(std::min<int64_t>(buffer_size, std::numeric_limits<int32_t>::max())));
    segment->SetWriter(this);
    if (!size_unknown_) segment->SetValidators(&validators_);
    segment->SetReceiveBufferSize(static_cast<int32_t>(std::min<int64_t>(buffer_size, kReceiveBufferSize)));
    segment->SetOnDone([this] { WakePolling(); });
    Send(MakeTextEvent(DownloadEventType::SegmentHost, pinned));
    Send(MakeValueEvent(DownloadEventType::SegmentBytes, segment->GetRemaining()));
    started = segment->Start();
  }
  std::lock_guard lock(segment_lock_);
  segments_.push_back(Slot{std::move(segment), started, false, transfer_clock_.NowTicks(), 0, -1, false});
  if (on_commit) on_commit();
  return started ? StartOutcome::kStarted : StartOutcome::kNotStarted;
}

// ------------------------------------------------------------------ polling

void CMultiDownloader::PollSegments() {
  // The bound's time runs while transfers are open, not in the pauses
  // between attempts.
  const oru::Clock::Ticks poll_start = clock_.NowTicks();
  const oru::Clock::Ticks floor_base = floor_time_;
  const int32_t stall_limit = std::max(kMinStallLimit, 4 * thread_count_);
  int32_t stalled_passes = 0;
  oru::Clock::Ticks last_progress = clock_.NowTicks();
  for (;;) {
    const int64_t pass_sample = Downloaded(true);
    int errors_in_pass = 0;
    const bool more = PollPass(pass_sample, errors_in_pass);
    if (Downloaded(true) != pass_sample) {
      stalled_passes = 0;
      last_progress = clock_.NowTicks();
    } else if ((errors_in_pass > 0 || BackoffWaiting()) && ++stalled_passes >= stall_limit &&
               clock_.NowTicks() - last_progress >= kStallTime) {
      stall_fired_ = true;
      break;
    }
    floor_time_ = floor_base + (clock_.NowTicks() - poll_start);
    if (!more) break;
    if (FloorBroken()) {
      EndForFloor();
      CancelSegments();
      DrainSegments();
      return;
    }
  }
  if (!stall_fired_) return;
  Log(kLogWarn, "[WARN] multi, no progress for [%lld] seconds in [%d] passes with errors, stop the attempt.",
      Ll(std::chrono::duration_cast<seconds>(clock_.NowTicks() - last_progress).count()), stalled_passes);
  // The transfers that were restarted last reset the code; the attempt
  // still failed with the code its errors mapped to.
  if (result_.load() == kResultSuccess) {
    SetResult(last_error_result_ != 0 ? last_error_result_ : kResultDownloadFailed);
  }
  CancelSegments();
  DrainSegments();
}

// One pass: wait, report, handle up to three finished segments. True when
// another pass must follow.
bool CMultiDownloader::PollPass(int64_t pass_sample, int& errors_in_pass) {
  PropagateCancel();
  // Once the segments are told to stop, the passes wait for them at the
  // normal pace instead of spinning on the requested stop.
  // A pass that left finished segments behind is followed at once.
  if (!skip_wait_) {
    // A segment that ends wakes the pass at once: the last ranges are
    // handled (and the file verified) without waiting out the interval.
    std::stop_source wake;
    {
      std::lock_guard lock(wake_lock_);
      wake = wake_;
    }
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    if (!cancel_propagated_) on_stop.emplace(stop_.get_token(), [wake]() mutable { wake.request_stop(); });
    clock_.SleepFor(kPollInterval, wake.get_token());
  }
  {
    // Ends seen from here on wake the next pass.
    std::lock_guard lock(wake_lock_);
    if (wake_.stop_requested()) wake_ = std::stop_source();
  }
  PropagateCancel();
  StopForChangedFile();
  ReportProgress();
  std::vector<size_t> batch;
  bool any_active = false;
  for (size_t i = 0; i < segments_.size() && batch.size() < kMaxBatch; ++i) {
    Slot& slot = segments_[i];
    if (!slot.started) continue;
    if (!slot.transfer->IsDone()) {
      any_active = true;
      continue;
    }
    if (slot.transfer->IsHandled()) continue;
    slot.transfer->SetHandled(true);
    batch.push_back(i);
  }
  bool started_new = false;
  bool all_succeeded = true;
  for (size_t index : batch) {
    HandleFinished(index, pass_sample, errors_in_pass, started_new);
    all_succeeded = all_succeeded && segments_[index].transfer->GetStatus() == SegmentState::Succeeded;
  }
  StopForChangedFile();
  if (!file_changed_ && !web_page_ && !Stopping() && !floor_broken_ && StartDueDeferred()) {
    // As for a restarted range: the failure it had is taken back.
    result_.store(kResultSuccess);
    started_new = true;
  }
  if (!one_connection_ && !file_changed_ && !web_page_ && !Stopping() && !floor_broken_ &&
      (switch_pending_ || WholeAnswerArrived())) {
    SwitchToOneConnection();
    started_new = true;
  }
  if (segmented_ && !file_changed_ && !Stopping() && TakeOverSlowSegments()) started_new = true;
  skip_wait_ = batch.size() == kMaxBatch && all_succeeded && !file_changed_;
  bool waiting = false;
  {
    std::lock_guard lock(segment_lock_);
    waiting = !deferred_.empty() && !Stopping() && !file_changed_ && !web_page_ && !floor_broken_;
  }
  // A batch that was not full took every ended segment: with none running
  // and none started, the attempt is over without another pass.
  return any_active || batch.size() == kMaxBatch || started_new || waiting;
}

void CMultiDownloader::WakePolling() {
  std::lock_guard lock(wake_lock_);
  wake_.request_stop();
}

void CMultiDownloader::PropagateCancel() {
  if (!Stopping()) return;
  CancelSegments();
  cancel_propagated_ = true;
}

void CMultiDownloader::HandleFinished(size_t index, int64_t pass_sample, int& errors_in_pass, bool& started_new) {
  // The transfer object stays put when the vector grows; the slot may not.
  CSegmentTransfer& segment = *segments_[index].transfer;
  // Once the file changed, the old version's segments only end.
  if (file_changed_ || segment.FileChanged() || web_page_) return;
  if (segment.PageAnswer()) {
    EndForWebPage(segment);
    return;
  }
  if (switch_pending_) return;  // the connections of the ranges end anyway
  if (awaiting_whole_) {
    // The request from byte 0 was kept for its answer, which was not the
    // whole file after all: one GET without Range fetches it.
    awaiting_whole_ = false;
    if (!segment.WholeAnswer() || segment.GetStatus() != SegmentState::Succeeded) {
      Log(kLogWarn, "[WARN] multi, the first range brought no whole answer; one GET without Range.");
      {
        std::lock_guard lock(segment_lock_);
        segments_[index].superseded = true;
      }
      resumed_bytes_.store(0);
      plain_get_ = true;
      StartOrQueue(0, -1);
      started_new = true;
      return;
    }
  }
  if (segmented_ && segment.RangeIgnoredByServer() && !segment.EncodedAnswer() && segment.UsedHttp10()) {
    if (AskAgainOverHttp11(index)) started_new = true;
    return;
  }
  if (CheckRefusedRange(segment)) return;
  if (segment.EncodedAnswer() && !size_unknown_) {
    // Its length is not the file's: the rest goes as one answer to its end.
    size_unknown_ = true;
    segmented_ = false;
  }
  const bool was_segmented = segmented_;
  MapTransferResult(segment);
  if (was_segmented && !segmented_ && !size_unknown_ && !one_connection_ &&
      (segment.GetHttpStatus() == 416 || segment.GetTransferResult() == CURLE_RANGE_ERROR)) {
    // Ranges are refused: the rest goes over one connection in this same
    // attempt, not after a failed attempt and a wait.
    switch_pending_ = true;
    return;
  }
  const bool may_restart = segmented_;
  const int64_t retry_after = segment.GetStatus() == SegmentState::Failed ? segment.GetRetryAfter() : 0;
  attempt_retry_after_ = std::max(attempt_retry_after_, retry_after);
  std::string effective = segment.GetEffectiveUrl();
  if (effective.empty() && fetch_url_ != job_.url) effective = fetch_url_;
  if (!effective.empty() && effective.find("disable.htm") != std::string::npos &&
      (effective.find("10.") != std::string::npos || effective.find("192.") != std::string::npos ||
       effective.find("172.") != std::string::npos)) {
    segmented_ = false;  // redirected to a local block page
  }
  bool started = false;
  switch (segment.GetStatus()) {
    case SegmentState::Succeeded:
      if (segmented_) started = HandleSucceeded();
      break;
    case SegmentState::Failed:
      if (may_restart && retry_after > 0) {
        DeferRestart(index, seconds(retry_after), 0, false);
        if (seconds(retry_after) > floor_.window()) {
          // Waiting that long is more than the task's bound allows.
          Log(kLogError, "[ERROR] multi, server asks to retry after [%lld] s, beyond the bound of the task.",
              Ll(retry_after));
          SetCause("retry after " + std::to_string(retry_after) + " s, beyond the bound of the task");
          SetResult(kResultTimeout);
          floor_broken_ = true;
          floor_ended_ = true;
        }
      } else if (may_restart) {
        started = RestartFailed(index);
      }
      break;
    case SegmentState::Cancelled:
      SetResult(kResultUserCanceled);
      break;
    default:
      Log(kLogError, "[ERROR] multi, status=[%d], curl_error=[%d].", static_cast<int>(segment.GetStatus()),
          segment.GetTransferResult());
      SetResult(kResultDownloadFailed);
      break;
  }
  if (Downloaded(true) == pass_sample && result_.load() != kResultSuccess) ++errors_in_pass;
  if (started) {
    result_.store(kResultSuccess);
    started_new = true;
  }
}

void CMultiDownloader::MapTransferResult(const CSegmentTransfer& segment) {
  const int code = segment.GetTransferResult();
  const int32_t http_status = segment.GetHttpStatus();
  if (code != 0 && !IsEngineCausedCurlCode(code)) {
    Log(kLogError, "[ERROR] multi, curl_error=[%d][%s].", code, curl_easy_strerror(static_cast<CURLcode>(code)));
    if (code == CURLE_RANGE_ERROR) segmented_ = false;
    if (IsTlsCurlCode(code)) ++tls_error_count_;
  }
  // 416 also stands for a ranged request that was answered with the whole file.
  if (http_status == 416) segmented_ = false;
  std::optional<int32_t> result = ResultForFinishedSegment(code, http_status);
  if (!result) return;
  SetResult(*result);
  last_error_result_ = *result;
  std::string cause = segment.EncodedAnswer() ? std::string("unrequested content-encoding")
                                              : DescribeTransferFailure(code, http_status, segment.GetUrl());
  if (http_status == 416 && segment.RangeIgnoredByServer() && !segment.EncodedAnswer()) {
    cause = "range not honoured";
  }
  SetCause(std::move(cause));
}

bool CMultiDownloader::HandleSucceeded() {
  bool has_pending = false;
  {
    std::lock_guard lock(segment_lock_);
    has_pending = !pending_.empty();
  }
  // The connections of taken-over ranges come on top of the thread count;
  // when they end, the queue waits for a regular one.
  if (has_pending) return ActiveCount() < thread_count_ && StartPendingHead();
  const int32_t k = FlowRuleAdjustment(ActiveCount() + 1);
  bool any = false;
  for (int32_t i = 0; i < 1 + k; ++i) {
    if (!SplitRunningSegment()) break;
    any = true;
  }
  return any;
}

bool CMultiDownloader::RestartFailed(size_t index) {
  const CSegmentTransfer& failed = *segments_[index].transfer;
  const int64_t begin = failed.GetBegin();
  const int64_t end = failed.GetEnd();
  // What the failed segment saved is in the file (its buffer was flushed
  // when it failed; an answer that failed its checks saved nothing): a
  // network that stalls regularly still advances. At least one byte is asked
  // again, so the range stays a real one.
  const int64_t saved = failed.GetSaveSize();
  const int64_t kept = end >= begin ? std::clamp<int64_t>(saved, 0, end - begin) : 0;
  const int32_t failures = failed.GetDownloaded() > 0 ? 0 : segments_[index].failures + 1;
  if (failures > 0) {
    // Nothing came: the next request waits, longer after each such failure.
    const milliseconds pause =
        std::min<milliseconds>(kRestartPauseFirst * (int64_t{1} << std::min(failures - 1, 16)), kRestartPauseMax);
    Log(kLogInfo, "[INFO] multi, failed without data [%d] times in a row, range(%lld~%lld) starts again in [%lld] ms.",
        failures, Ll(begin + kept), Ll(end), static_cast<long long>(pause.count()));
    DeferRestart(index, pause, failures, true);
    return false;
  }
  if (kept > 0) {
    Log(kLogInfo, "[INFO] multi, failed, resume range(%lld~%lld), keeping saved=[%lld], downloaded=[%lld].",
        Ll(begin + kept), Ll(end), Ll(kept), Ll(failed.GetDownloaded()));
  } else {
    Log(kLogInfo,
        "[INFO] multi, failed, full redownload range(%lld~%lld), discarding saved=[%lld], downloaded=[%lld].",
        Ll(begin), Ll(end), Ll(saved), Ll(failed.GetDownloaded()));
  }
  StartOutcome outcome = StartSegment(begin + kept, end, FreeMemoryBuffer(), {},
                                      [this, index] { segments_[index].superseded = true; });
  return outcome == StartOutcome::kStarted;
}

bool CMultiDownloader::StartPendingHead() {
  ByteRange range;
  int remaining = 0;
  {
    std::lock_guard lock(segment_lock_);
    range = pending_.front();
    remaining = static_cast<int>(pending_.size()) - 1;
  }
  Log(kLogInfo, "[INFO] multi, start pending segment range(%lld~%lld), remaining=[%d].", Ll(range.first),
      Ll(range.second), remaining);
  const int64_t buffer = std::min<int64_t>(buffer_size_, FreeMemoryBuffer());
  // The range leaves the queue in the same step that lists its segment, so
  // a resume record never misses it.
  StartOutcome outcome = StartSegment(range.first, range.second, buffer, {}, [this] { pending_.pop_front(); });
  return outcome == StartOutcome::kStarted;
}

int32_t CMultiDownloader::FlowRuleAdjustment(int32_t a) {
  double share = -1;
  const int32_t k = EvaluateFlowRule(flow_sample_, MachineSample(), Downloaded(false), a, thread_count_,
                                     max_concurrent_, &share);
  if (share >= 0) {
    Log(kLogInfo, "[INFO] thread_cnt=[%d], flow_rate=[%.02f].", std::min(a, max_concurrent_), share);
  }
  return k;
}

bool CMultiDownloader::SplitRunningSegment() {
  CSegmentTransfer* target = nullptr;
  {
    std::lock_guard lock(segment_lock_);
    for (const Slot& slot : segments_) {
      if (slot.started && slot.transfer->GetStatus() == SegmentState::Running &&
          slot.transfer->GetRemaining() > kSplitMinRemaining) {
        target = slot.transfer.get();
        break;
      }
    }
  }
  if (target == nullptr) return false;
  const int64_t end = target->GetEnd();
  const int64_t half = target->GetRemaining() / 2;
  if (StartSegment(end - half, end, FreeMemoryBuffer(), {}, {}) != StartOutcome::kStarted) return false;
  // The new segment is listed before the old one gives up its tail.
  target->SetEnd(end - half - 1);
  return true;
}

// Pace of every running segment since it started (or since its range was
// last taken over), once that is at least one window long; the best pace
// seen in this attempt is the measure of a fast connection. Measured on the
// transfer clock, like the segments' own timing.
void CMultiDownloader::UpdateRates() {
  const oru::Clock::Ticks now = transfer_clock_.NowTicks();
  for (Slot& slot : segments_) {
    if (!slot.started || slot.final_rated) continue;
    const bool done = slot.transfer->IsDone();
    const oru::Clock::Ticks age = std::max(now - slot.mark_at, oru::Clock::Ticks(1));
    const int64_t bytes = slot.transfer->GetDownloaded() - slot.mark_bytes;
    // A finished segment counts once, whatever its age, when it moved
    // enough bytes to tell (its age is measured up to now: a low estimate).
    if (done) {
      slot.final_rated = true;
      if (bytes < kTakeOverMinBytes || slot.transfer->GetStatus() != SegmentState::Succeeded) continue;
    } else if (age < kRateWindow) {
      continue;
    }
    slot.rate = std::max(0.0, static_cast<double>(bytes) * 1000.0 / static_cast<double>(age.count()));
    fast_rate_ = std::max(fast_rate_, slot.rate);
  }
}

// When connections are free, a segment far slower than the best one hands
// the far part of its rest to a new
// connection, sized so both end at about the same time. Byte-exact: the
// slow segment's end moves down exactly to where the new one begins.
bool CMultiDownloader::TakeOverSlowSegments() {
  UpdateRates();
  // Also while ranges wait in the queue: a slow range holds back the
  // running digest, which follows the file in order. Slow connections carry
  // little traffic: take-overs may go up to the maximum concurrency, not
  // only the thread count.
  int32_t free_connections = std::max(thread_count_, max_concurrent_) - ActiveCount();
  bool any = false;
  const size_t count = segments_.size();  // new segments are not judged in this pass
  for (size_t i = 0; i < count && free_connections > 0; ++i) {
    if (!TakeOver(i, fast_rate_)) continue;
    any = true;
    --free_connections;
  }
  return any;
}

bool CMultiDownloader::TakeOver(size_t index, double fast) {
  Slot& slot = segments_[index];
  // A connection that has not delivered a byte yet is left to the connect
  // and no-data timeouts: taking it over would only open more of the same.
  if (!slot.started || slot.rate <= 0 || fast <= 0 || slot.rate * kSlowFactor >= fast) return false;
  CSegmentTransfer* slow = slot.transfer.get();
  if (slow->GetStatus() != SegmentState::Running) return false;
  const double rate = slot.rate;
  const int64_t remaining = slow->GetRemaining();
  if (remaining < 2 * kTakeOverMinBytes) return false;
  // Only worth a connection when it saves real time.
  const double saved = static_cast<double>(remaining) / rate - static_cast<double>(remaining) / fast;
  if (saved < kSlowTailSeconds) return false;
  // The slow connection keeps what it fetches while the fast one fetches
  // the rest, and a little lead while the new connection starts.
  const int64_t keep = std::max(static_cast<int64_t>(static_cast<double>(remaining) * rate / (rate + fast)),
                                static_cast<int64_t>(rate * kSlowLeadSeconds));
  const int64_t moved = remaining - keep;
  if (moved < kTakeOverMinBytes) return false;
  const int64_t end = slow->GetEnd();
  const int64_t begin = end - moved + 1;
  Log(kLogInfo,
      "[INFO] multi, take over slow range(%lld~%lld) from range(%lld~%lld), speed=[%.0f B/s], fast=[%.0f B/s], "
      "remaining=[%lld], kept=[%lld].",
      Ll(begin), Ll(end), Ll(slow->GetBegin()), Ll(end), rate, fast, Ll(remaining), Ll(keep));
  if (StartSegment(begin, end, FreeMemoryBuffer(), {}, {}) != StartOutcome::kStarted) return false;
  // The new segment is listed before the old one gives up its tail.
  slow->SetEnd(begin - 1);
  Slot& again = segments_[index];  // the vector may have moved
  again.mark_at = transfer_clock_.NowTicks();
  again.mark_bytes = slow->GetDownloaded();
  again.rate = -1;
  return true;
}

// Checkpoint: every running segment writes what it holds.
void CMultiDownloader::FlushSegmentBuffers() {
  for (Slot& slot : segments_) {
    if (slot.started && !slot.transfer->IsDone()) slot.transfer->FlushBuffered();
  }
}

// A 416 for a range inside the known size: the server either refuses ranges
// (and still has the known size) or the file is shorter now. True when the
// file changed.
bool CMultiDownloader::CheckRefusedRange(const CSegmentTransfer& segment) {
  if (segment.GetHttpStatus() != 416 || segment.RangeIgnoredByServer()) return false;
  const int64_t total = total_size_.load();
  if (segment.GetBegin() >= total) return false;
  const int64_t size_now = selector_.QuerySize(job_.url, 1, stop_.get_token());
  if (size_now <= 0 || size_now == total) return false;
  validators_.MarkChanged(ServerFacts{size_now, {}, {}});
  StopForChangedFile();
  return true;
}

// Every segment of the old version stops at once; the attempt ends when
// they have.
void CMultiDownloader::StopForChangedFile() {
  if (file_changed_ || !validators_.Changed()) return;
  file_changed_ = true;
  CancelSegments();
}

// After an attempt that saw another version of the file: discard what was
// fetched and start once more from zero on the new version; a second change
// ends the job with 28. True when the attempt loop ends.
bool CMultiDownloader::RestartForChangedFile() {
  const int32_t retry = retry_.load();
  const ServerFacts before = validators_.Expected();
  ServerFacts after = validators_.ChangedTo();
  const int64_t discarded = Downloaded(true);
  JoinCheckpoint();
  digest_.Stop();
  DeleteSegments();
  store_.CloseTempFile();
  oru::DeleteDownloadFile(temp_path_);
  ++file_changes_;
  if (after.total <= 0) after.total = selector_.QuerySize(job_.url, 2, stop_.get_token());
  if (file_changes_ > 1) {
    Log(kLogError,
        "[ERROR] multi, file changed on server again, size=[%lld] -> [%lld], etag=[%s] -> [%s], "
        "last-modified=[%s] -> [%s]; give up.",
        Ll(before.total), Ll(after.total), before.etag.c_str(), after.etag.c_str(), before.last_modified.c_str(),
        after.last_modified.c_str());
    result_.store(kResultFileChanged);
  } else if (after.total <= 0) {
    Log(kLogError, "[ERROR] multi, get file size from server failed!");
    result_.store(kResultSiteInfoFailed);
  } else {
    Log(kLogWarn,
        "[WARN] multi, file changed on server, size=[%lld] -> [%lld], etag=[%s] -> [%s], last-modified=[%s] -> [%s]; "
        "discard [%lld] bytes and start again from zero.",
        Ll(before.total), Ll(after.total), before.etag.c_str(), after.etag.c_str(), before.last_modified.c_str(),
        after.last_modified.c_str(), Ll(discarded));
    result_.store(kResultFileChanged);
  }
  Send(MakeValueEvent(DownloadEventType::AttemptEnd, retry, result_.load()));
  if (result_.load() != kResultFileChanged || file_changes_ > 1) return true;
  job_.total_size = after.total;
  total_size_.store(after.total);
  last_checkpoint_ = 0;
  Send(MakeValueEvent(DownloadEventType::FileSize, after.total));
  return Stopping();
}

int32_t CMultiDownloader::ActiveCount() const {
  int32_t active = 0;
  for (const Slot& slot : segments_) active += slot.started && !slot.transfer->IsDone() ? 1 : 0;
  return active;
}

void CMultiDownloader::CancelSegments() {
  std::lock_guard lock(segment_lock_);
  for (Slot& slot : segments_) slot.transfer->Cancel();
}

// Waits until every started transfer thread has finished its work.
void CMultiDownloader::DrainSegments() {
  while (ActiveCount() > 0) clock_.SleepFor(kDrainInterval);
}

void CMultiDownloader::DeleteSegments() {
  std::vector<Slot> old;
  {
    std::lock_guard lock(segment_lock_);
    old.swap(segments_);
    pending_.clear();
    deferred_.clear();
  }
  for (const Slot& slot : old) gained_before_ += slot.transfer->GetDownloaded();
  old.clear();  // joins the transfer threads, outside the lock
}

// ------------------------------------------------------------------ progress

void CMultiDownloader::ReportProgress() {
  const int64_t downloaded = Downloaded(true);
  if (downloaded != last_reported_) {
    last_reported_ = downloaded;
    const int64_t elapsed = std::max<int64_t>(1, NowSeconds(clock_) - attempt_start_.load());
    ProgressInfo info;
    info.total = total_size_.load();
    info.downloaded = downloaded;
    info.speed = (downloaded - resumed_bytes_.load()) / elapsed;
    Send(MakeProgressEvent(info));
  }
  if (downloaded < last_checkpoint_) last_checkpoint_ = 0;
  // By bytes on a fast line, by time on a slow one: a crash costs at most
  // 30 MiB or five seconds of download.
  const oru::Clock::Ticks now = clock_.NowTicks();
  const bool due = downloaded - last_checkpoint_ >= kCheckpointBytes ||
                   (downloaded > last_checkpoint_ && now - last_checkpoint_ticks_ >= kCheckpointInterval);
  if (!due) return;
  // The record then lists only the bytes that are really missing; the
  // buffers are written even when no record follows, so a slow disk never
  // makes them hold more.
  FlushSegmentBuffers();
  // A record still on its way to the disk is not waited for: the next pass
  // tries again.
  if (CheckpointRunning()) return;
  last_checkpoint_ = downloaded;
  last_checkpoint_ticks_ = now;
  PostCheckpoint();
}

// Every range of the file that is not known to be written: the unwritten
// rest of each unfinished segment, segments that never started, and the
// ranges still waiting. Worker thread only.
std::vector<ByteRange> CMultiDownloader::UnfinishedRanges() const {
  const int64_t total = total_size_.load();
  std::vector<ByteRange> ranges;
  for (const Slot& slot : segments_) {
    if (slot.superseded) continue;
    const CSegmentTransfer& t = *slot.transfer;
    if (slot.started && t.GetStatus() == SegmentState::Succeeded) continue;
    const int64_t saved = slot.started ? t.GetSaveSize() : 0;
    const int64_t end = t.GetRangeEnd() < 0 ? total - 1 : t.GetRangeEnd();
    ranges.emplace_back(t.GetBegin() + saved, end);
  }
  {
    std::lock_guard lock(segment_lock_);
    ranges.insert(ranges.end(), pending_.begin(), pending_.end());
    for (const Deferred& d : deferred_) ranges.push_back(d.range);
  }
  return MergeRanges(std::move(ranges));
}

// The record is computed here and written by a thread of its own, so the
// worker never waits for the disk.
void CMultiDownloader::PostCheckpoint() {
  if (size_unknown_) return;  // a record needs the size
  std::vector<ByteRange> ranges = UnfinishedRanges();
  if (ranges.empty()) return;
  JoinCheckpoint();
  const int64_t total = total_size_.load();
  int64_t missing = 0;
  for (const ByteRange& r : ranges) missing += r.second - r.first + 1;
  Log(kLogInfo, "[INFO] multi, checkpoint, id=[%d], missing=[%lld], total=[%lld].", task_id_.load(), Ll(missing),
      Ll(total));
  std::string validators = EncodeServerFacts(validators_.Expected());
  try {
    // The record flushes the data it claims first, which also leaves the
    // flush at the end of the job only the last stretch to write.
    checkpoint_done_.store(false);
    checkpoint_thread_ = std::thread([this, ranges, total, validators] {
      store_.WriteResumeRecord(ranges, total, validators);
      checkpoint_done_.store(true);
    });
  } catch (const std::system_error&) {
    store_.WriteResumeRecord(ranges, total, validators);
  }
}

bool CMultiDownloader::CheckpointRunning() const {
  return checkpoint_thread_.joinable() && !checkpoint_done_.load();
}

void CMultiDownloader::JoinCheckpoint() {
  if (checkpoint_thread_.joinable()) checkpoint_thread_.join();
}

void CMultiDownloader::RemoveResumeRecordWithRetries() {
  for (int i = 1; i <= kRemoveRecordTries; ++i) {
    const int error = store_.RemoveResumeRecord(temp_path_, total_size_.load());
    if (error == 0) return;
    Log(kLogError, "[ERROR] multi, remove cache info failed! err=[%d].", error);
    if (oru::ClassifyFileError(error) != oru::FileErrorKind::kSharingViolation) return;
    store_.ReportLockingProcesses(temp_path_);
    if (!clock_.SleepFor(seconds(i), stop_.get_token())) return;
  }
}

// ------------------------------------------------------------------ helpers

// Bytes received in the whole task, every attempt included.
int64_t CMultiDownloader::Gained() const { return gained_before_ + Downloaded(false); }

bool CMultiDownloader::FloorBroken() {
  if (floor_broken_) return true;
  floor_broken_ = floor_.Broken(floor_time_, Gained());
  return floor_broken_;
}

// The task gained too little for too long: it ends with a timeout.
void CMultiDownloader::EndForFloor() {
  if (floor_ended_) return;
  floor_ended_ = true;
  floor_broken_ = true;
  const std::string numbers = floor_.Describe();
  Log(kLogError, "[ERROR] multi, download below the progress floor, %s; end with timeout.", numbers.c_str());
  SetCause("below " + std::to_string(floor_.floor()) + " B/s for " +
           std::to_string(std::chrono::duration_cast<seconds>(floor_.window()).count()) + " s");
  SetResult(kResultTimeout);
}

void CMultiDownloader::SetCause(std::string cause) {
  std::lock_guard lock(cause_mutex_);
  cause_ = std::move(cause);
}

std::string CMultiDownloader::GetCause() const {
  std::lock_guard lock(cause_mutex_);
  return cause_;
}

// A failed range whose server named a wait (Retry-After) starts again
// when that wait is over, past the bytes it saved.
void CMultiDownloader::DeferRestart(size_t index, milliseconds wait, int32_t failures, bool backoff) {
  const CSegmentTransfer& failed = *segments_[index].transfer;
  const int64_t begin = failed.GetBegin();
  const int64_t end = failed.GetEnd();
  const int64_t kept = end >= begin ? std::clamp<int64_t>(failed.GetSaveSize(), 0, end - begin) : 0;
  if (!backoff) {
    Log(kLogInfo, "[INFO] multi, failed, range(%lld~%lld) waits [%lld] s as the server asks, keeping saved=[%lld].",
        Ll(begin + kept), Ll(end), Ll(std::chrono::duration_cast<seconds>(wait).count()), Ll(kept));
  }
  std::lock_guard lock(segment_lock_);
  deferred_.push_back(Deferred{{begin + kept, end}, clock_.NowTicks() + wait, failures, backoff});
  segments_[index].superseded = true;
}

// A web page came where the file was asked for: a wrong answer, whatever
// its size. The job ends with it, and nothing of it is kept.
void CMultiDownloader::EndForWebPage(const CSegmentTransfer& segment) {
  if (web_page_) return;
  web_page_ = true;
  Log(kLogError, "[ERROR] multi, the server answers with a web page instead of the file, url=[%s].",
      segment.GetUrl().c_str());
  SetCause("the server answers with a web page (text/html) instead of the file");
  SetResult(kResultSiteInfoFailed);
  CancelSegments();
}

// A cancel that finds every byte in keeps a record all the same: one that
// lists only the last byte, so that the next task fetches that byte and
// verifies, instead of starting afresh (a record lists at least one range).
void CMultiDownloader::KeepRecordOfCompleteFile() {
  const int64_t total = total_size_.load();
  if (record_kept_ || size_unknown_ || total <= 0) return;
  record_kept_ = true;
  const bool was_open = store_.IsTempFileOpen();
  if (!was_open && !store_.OpenTempFile(temp_path_)) return;
  Log(kLogInfo, "[INFO] multi, cancelled with every byte in; keep a record of the last byte, total=[%lld].", Ll(total));
  store_.WriteResumeRecord({{total - 1, total - 1}}, total, EncodeServerFacts(validators_.Expected()));
  if (!was_open) store_.CloseTempFile();
}

// A range answered with 200 over HTTP/1.0 is asked again over HTTP/1.1
// (and so are all later ranges) before ranges are given up.
bool CMultiDownloader::AskAgainOverHttp11(size_t index) {
  if (!http11_) {
    http11_ = true;
    Log(kLogInfo, "[INFO] multi, range answered with 200 over HTTP/1.0; ask again over HTTP/1.1.");
  }
  const CSegmentTransfer& refused = *segments_[index].transfer;
  return StartSegment(refused.GetBegin(), refused.GetEnd(), FreeMemoryBuffer(), {},
                      [this, index] { segments_[index].superseded = true; }) == StartOutcome::kStarted;
}

bool CMultiDownloader::WholeAnswerArrived() const {
  return std::any_of(segments_.begin(), segments_.end(), [](const Slot& slot) {
    return slot.started && !slot.superseded && slot.transfer->WholeAnswer();
  });
}

// Ranges are refused (or the whole file is on its way already): one
// connection fetches the file in this attempt. A segment that took the
// whole answer goes on; otherwise one plain GET without Range starts, since
// a server whose ranged answers are wrong or refused still serves the file
// whole. Every other connection ends.
void CMultiDownloader::SwitchToOneConnection() {
  switch_pending_ = false;
  one_connection_ = true;
  segmented_ = false;
  std::vector<Slot> old;
  bool kept = false;
  {
    std::lock_guard lock(segment_lock_);
    std::vector<Slot> keep;
    for (Slot& slot : segments_) {
      const CSegmentTransfer& t = *slot.transfer;
      const bool usable = slot.started && !slot.superseded && t.GetStatus() != SegmentState::Failed &&
                          t.GetStatus() != SegmentState::Cancelled;
      const bool whole = usable && t.WholeAnswer();
      // The request from byte 0 may not have its answer yet: it is kept to
      // see whether that is the whole file.
      const bool may_be_whole = usable && t.TakesWholeAnswer() && !t.IsDone() && t.GetDownloaded() == 0;
      if ((whole || may_be_whole) && !kept) {
        kept = true;
        awaiting_whole_ = !whole;
        keep.push_back(std::move(slot));
      } else {
        old.push_back(std::move(slot));
      }
    }
    segments_ = std::move(keep);
    pending_.clear();
    deferred_.clear();
  }
  for (Slot& slot : old) slot.transfer->Cancel();
  for (const Slot& slot : old) gained_before_ += slot.transfer->GetDownloaded();
  // The one connection fetches the file from its first byte.
  resumed_bytes_.store(0);
  Log(kLogWarn, "[WARN] multi, ranges refused; one connection for the whole file, %s, ended=[%d].",
      kept ? (awaiting_whole_ ? "waiting for the answer to the first range" : "taking the whole answer already on the wire")
           : "one GET without Range",
      static_cast<int>(old.size()));
  old.clear();  // joins their threads
  result_.store(kResultSuccess);
  last_error_result_ = 0;
  if (kept) return;
  plain_get_ = true;
  StartOrQueue(0, -1);
}

bool CMultiDownloader::BackoffWaiting() const {
  std::lock_guard lock(segment_lock_);
  return std::any_of(deferred_.begin(), deferred_.end(), [](const Deferred& d) { return d.backoff; });
}

// Before each attempt: the ranges of the first attempt go where the size
// query's redirects ended; a later attempt walks the chain once more (it
// may lead elsewhere now) when there was one.
void CMultiDownloader::ResolveFetchUrl() {
  if (fetch_for_ != job_.url) {
    fetch_url_ = job_.url;
    fetch_for_ = job_.url;
    return;
  }
  if (fetch_url_ == job_.url) return;
  if (retry_.load() > 0) {
    const CHostSelector::SizeAnswer answer =
        selector_.QuerySizeDetailed(job_.url, 1, stop_.get_token(), floor_.window());
    fetch_url_ = answer.effective_url.empty() ? job_.url : answer.effective_url;
  }
  Log(kLogInfo, "[INFO] multi, url=[%s] redirects to [%s]; the ranges go there.", job_.url.c_str(),
      fetch_url_.c_str());
}

// The address a new range is pinned to: one of the URL's host, unless the
// redirects lead to another host (that one is looked up as usual).
std::string CMultiDownloader::SegmentAddress() {
  if (!fetch_url_.empty() && oru::UrlHost(fetch_url_) != oru::UrlHost(job_.url)) return {};
  return selector_.TakeLeastUsedAddress();
}

bool CMultiDownloader::StartDueDeferred() {
  std::vector<Deferred> due;
  {
    std::lock_guard lock(segment_lock_);
    const oru::Clock::Ticks now = clock_.NowTicks();
    for (const Deferred& d : deferred_) {
      if (d.due <= now) due.push_back(d);
    }
  }
  bool any = false;
  for (const Deferred& waited : due) {
    const ByteRange range = waited.range;
    const int32_t failures = waited.failures;
    auto leave_queue = [this, range, failures] {
      std::erase_if(deferred_, [&](const Deferred& d) { return d.range == range; });
      segments_.back().failures = failures;
    };
    any = StartSegment(range.first, range.second, FreeMemoryBuffer(), {}, leave_queue) == StartOutcome::kStarted || any;
  }
  return any;
}

// Without a known length the one segment fetched the answer to its end:
// its length is the file's.
void CMultiDownloader::AdoptOpenEndedSize() {
  for (const Slot& slot : segments_) {
    if (!slot.started || slot.transfer->GetStatus() != SegmentState::Succeeded) continue;
    const int64_t size = slot.transfer->GetSaveSize();
    total_size_.store(size);
    job_.total_size = size;
    Log(kLogInfo, "[INFO] multi, answer without length ended, size=[%lld].", Ll(size));
    return;
  }
}

void CMultiDownloader::Send(DownloadEvent event) {
  if (!events_enabled_.load() || observer_ == nullptr) return;
  event.task_id = task_id_.load();
  observer_->Notify(std::make_unique<DownloadEvent>(std::move(event)));
}

void CMultiDownloader::SetResult(int32_t result) { result_.store(result); }

int64_t CMultiDownloader::Downloaded(bool include_resumed) const {
  int64_t sum = include_resumed ? resumed_bytes_.load() : 0;
  for (const Slot& slot : segments_) sum += slot.transfer->GetDownloaded();
  return sum;
}

int64_t CMultiDownloader::FreeMemoryBuffer() const {
  std::optional<uint64_t> available = available_memory_();
  const uint64_t cap = kDefaultBufferSize;
  return static_cast<int64_t>(std::min(available.value_or(cap), cap));
}

uint32_t CMultiDownloader::MachineSample() const { return MachineReceivedEstimate(received_tcp_segments_()); }

void CMultiDownloader::SetUrlText(const std::string& url) {
  std::lock_guard lock(text_mutex_);
  url_ = url;
}

}  // namespace ns_PEM
