#pragma once
// CMultiDownloader: one file from one URL into one folder, in parallel byte
// ranges. A worker thread owned by the downloader runs the job: it prepares
// the host, learns the size, skips a verified copy, then makes up to ten
// attempts. Within an attempt it polls the segments every 200 ms, restarts
// failed ranges, re-splits the remaining work by the flow rule, detects
// stalls, takes the rest of slow ranges over with fresh connections, writes
// resume checkpoints every 30 MiB (flushing the segments' buffers first, so
// the record lists only what is really missing), and finally checks size
// and MD5 and moves the file to its name. The MD5 is computed while the file
// grows (CRunningDigest), so the end of the job hashes only the remainder.
// Every answer of the server is checked against the validators of its first
// one: a file that changed on the server restarts the job from zero once,
// and fails it (result 28) when it changes again. Every step is reported to the
// observer as a DownloadEvent; the job ends with one TaskFinished.
//
// Threads: the worker thread (joined by the destructor), one thread per
// segment (owned by its CSegmentTransfer), one checkpoint thread at a time
// that writes the resume record (owned, joined before the attempt ends) and
// the hashing thread of the running digest (owned, ended with the attempt).
// Cancel, Resume, SetEventsEnabled and every getter may be called from any
// thread. Every wait runs on the injected clock and ends when Cancel or the
// destructor requests the stop.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "download_engine/download_event.h"
#include "download_engine/file_store.h"
#include "download_engine/file_writer.h"
#include "download_engine/host_store.h"
#include "download_engine/progress_floor.h"
#include "download_engine/running_digest.h"
#include "download_engine/segment_transfer.h"
#include "download_engine/server_validators.h"
#include "platform/download_file.h"

namespace ns_PEM {

// Strategy settings of one download (server strategy or weak-network mode).
struct DownloadConfig {
  int32_t segments = 0;        // ranges the file is split into
  int32_t max_concurrent = 0;  // upper bound when adding connections
  int32_t concurrent = 0;      // segments started at once
  int32_t buffer = 0;          // write buffer per segment, bytes
  std::chrono::seconds connect_timeout{0};
  int32_t low_speed_limit = 0;  // bytes per second
  std::chrono::seconds low_speed_time{0};
  bool enabled = false;
};

// Where a downloader gets its services. Every member left empty means the
// process default; tests substitute their own.
struct DownloaderEnvironment {
  oru::Clock* clock = nullptr;           // waits, polling, stall rule; default SystemClock()
  oru::Clock* transfer_clock = nullptr;  // the segments' 10 s no-data rule; default `clock`
  std::optional<std::string> ca_bundle;  // verifies package servers; default ProcessLocations().ca_bundle
  HostStore* host_store = nullptr;       // default HostStore::Instance()
  CAliasSwitchState* alias_state = nullptr;  // default CAliasSwitchState::Instance()
  std::optional<CHostSelector::Options> host_options;  // default CHostSelector::DefaultOptions()
  // Machine facts for the flow rule and the buffer sizing; default the
  // platform's readings (oru::ReceivedTcpSegments, oru::AvailablePhysicalMemory).
  std::function<std::optional<uint64_t>()> received_tcp_segments;
  std::function<std::optional<uint64_t>()> available_memory;
  // The task-level bound (see CProgressFloor): bytes per second over a
  // window; -1 and 0 ms mean the defaults, a floor of 0 switches it off.
  int64_t progress_floor = -1;
  std::chrono::milliseconds progress_window{0};
  // Attempts of a job; 0 means kMaxAttempts (the installer's). A command-line
  // user may want fewer.
  int32_t max_attempts = 0;
  // Tests only: stops resume records midway (see CDownloadFileStore).
  RecordFaultHook record_fault_hook;
};

// The file name a URL gives: the last component of its path (no query, no
// fragment), percent-decoded. Empty when there is none or when it is not a
// safe name: not valid UTF-8, holding "/", "\", ".." or a control character,
// or longer than 255 bytes.
std::string FileNameFromUrl(const std::string& url);

// --- Rules of the downloader, exposed so that their arithmetic can be
// checked on its own.

// The machine's received-bytes estimate: TCP segments received x 1460 in
// unsigned 32-bit arithmetic (it wraps); 0 when the count is unknown.
uint32_t MachineReceivedEstimate(std::optional<uint64_t> tcp_segments);

// Samples of the flow rule: the machine estimate and this download's count
// (resumed bytes excluded) when the rule last measured.
struct FlowSample {
  uint32_t machine = 0;
  int64_t download = 0;
};

// How many connections to add when a segment finished: -1 (one fewer), 0 or
// +1, from the share of the machine's incoming traffic this download got
// since `sample`. `a` is the active segment count + 1. Moves the sample on
// unless no machine traffic was seen. `share` (optional) receives the share
// when one was computed, and -1 otherwise.
int32_t EvaluateFlowRule(FlowSample& sample, uint32_t machine_now, int64_t downloaded_now, int32_t a,
                         int32_t thread_count, int32_t max_concurrent, double* share = nullptr);

// Thread count and buffer size of an attempt.
struct ThreadBuffer {
  int32_t thread_count = 0;
  int32_t buffer_size = 0;
};
// The sizing of CalculateThreadBuffer for `available` bytes of free memory
// (nullopt: unknown, taken as plenty). With an enabled config the current
// values stay.
ThreadBuffer ComputeThreadBuffer(ThreadBuffer current, bool config_enabled, std::optional<uint64_t> available);

// Splits [0, total) into at most `n` inclusive ranges of equal length
// (ceil(total / n)), the last one shorter; never a range past the last byte,
// so a file smaller than `n` gets one range per byte at most. Empty when
// total <= 0.
std::vector<ByteRange> SplitIntoRanges(int64_t total, int32_t n);

class CMultiDownloader : public IFileWriter {
 public:
  static constexpr int32_t kDefaultThreadCount = 24;
  static constexpr int32_t kDefaultBufferSize = 5242880;
  static constexpr int32_t kDefaultMaxConcurrent = 48;
  static constexpr int32_t kMaxAttempts = 10;

  explicit CMultiDownloader(DownloaderEnvironment environment = {});
  // Requests the stop (like Cancel), joins the worker thread, then deletes
  // every segment. The job, if it was running, ends with result 13.
  ~CMultiDownloader() override;
  CMultiDownloader(const CMultiDownloader&) = delete;
  CMultiDownloader& operator=(const CMultiDownloader&) = delete;

  // The write path of the temporary file (delegated to the file store).
  // Returns `length`, or 0 when nothing was written.
  int64_t WriteAt(int64_t offset, int64_t length, const char* data, bool set_end) override;

  // --- Set before Download.
  // Receiver of the events (not owned; must outlive the worker thread).
  void SetObserver(IObserver* observer);
  // Copies the strategy record; an enabled one sets thread count, buffer and
  // maximum concurrency and is logged.
  void SetDownloadConfig(const DownloadConfig& config);
  // Expected digest(s); stored upper case.
  void SetServerMd5(const std::string& md5);
  // Version handed to the alias host provider.
  void SetExeVersion(const std::string& version);

  // Stores the job, appends the separator to the folder and starts the
  // worker thread. False only when the job was started already or the
  // thread could not be created.
  bool Download(int32_t task_id, const std::string& url, const std::string& folder);
  // Asks every segment to stop and requests the stop of every wait; the job
  // ends with 13 and its resume record. True.
  bool Cancel();
  // Logs; segments are never paused by the engine, so nothing else happens.
  // True.
  bool Resume();
  // Events are sent only while enabled (a paused task ends silently).
  void SetEventsEnabled(bool enabled);

  std::string GetUrl() const;
  std::string GetFolder() const;
  std::string GetFileName() const;
  int32_t GetTaskId() const { return task_id_.load(); }
  // Bytes fetched in this attempt, plus the bytes present when the attempt
  // began when asked (then the whole size once the file is complete).
  int64_t GetDownloadedBytes(bool include_resumed) const;
  // Total size (0 until known), current retry number, seconds since the
  // current attempt began (at least 1), the current result code.
  int64_t GetTotalSize() const { return total_size_.load(); }
  int32_t GetRetry() const { return retry_.load(); }
  int64_t GetElapsedSeconds() const;
  int32_t GetResult() const { return result_.load(); }
  // True once the worker thread has sent TaskFinished.
  bool IsFinished() const { return finished_.load(); }
  // Why the job failed, in a few words ("HTTP 404", "certificate not
  // trusted", ...); empty while it runs and after a success. Also carried
  // as the text of the TaskFinished event.
  std::string GetCause() const;

 private:
  struct Slot {
    std::unique_ptr<CSegmentTransfer> transfer;
    bool started = false;     // Init and Start succeeded
    bool superseded = false;  // its whole range was handed to a new segment
    // Pace of the transfer (worker thread only): bytes per second since
    // mark_at (its start or its last take-over), -1 until one window passed.
    oru::Clock::Ticks mark_at{};
    int64_t mark_bytes = 0;
    double rate = -1;
    bool final_rated = false;  // its pace at the end was counted
    // Failures in a row of this range without a byte received; each one
    // makes the next restart wait longer.
    int32_t failures = 0;
  };
  enum class StartOutcome { kStarted, kRefused, kNotStarted };

  // Job steps (worker thread).
  void Run();
  int32_t RunJob();
  int32_t LearnFileSize();
  int32_t RunAttempts();
  bool WaitBeforeAttempt();
  void MaybeSwitchAliasForTls();
  void DegradeAtHalf();
  bool RunOneAttempt();
  void EndPolling();
  bool FinishSuccessfully();
  bool EndFailedAttempt();
  void LowerConnectionsAfterMd5Failure();
  bool SameWrongAnswerAgain();
  int32_t LockTarget();  // 0, or the result that ends the job
  bool FloorBroken();
  void EndForFloor();
  void SetCause(std::string cause);
  int64_t Gained() const;
  bool StartDueDeferred();
  void DeferRestart(size_t index, std::chrono::milliseconds wait, int32_t failures, bool backoff);
  bool BackoffWaiting() const;
  void EndForWebPage(const CSegmentTransfer& segment);
  bool AskAgainOverHttp11(size_t index);
  bool WholeAnswerArrived() const;
  void SwitchToOneConnection();
  void KeepRecordOfCompleteFile();
  void ResolveFetchUrl();
  std::string SegmentAddress();
  void AdoptOpenEndedSize();
  void CalculateThreadBuffer();
  bool PrepareAttempt();
  bool PrepareResume();
  bool PrepareFresh();

  // Segments and polling (worker thread).
  void StartOrQueue(int64_t begin, int64_t end);
  StartOutcome StartSegment(int64_t begin, int64_t end, int64_t buffer_size, const std::string& address,
                            const std::function<void()>& on_commit);
  void PollSegments();
  bool PollPass(int64_t pass_sample, int& errors_in_pass);
  void PropagateCancel();
  void WakePolling();
  void HandleFinished(size_t index, int64_t pass_sample, int& errors_in_pass, bool& started_new);
  void MapTransferResult(const CSegmentTransfer& segment);
  bool HandleSucceeded();
  bool RestartFailed(size_t index);
  bool StartPendingHead();
  int32_t FlowRuleAdjustment(int32_t a);
  bool SplitRunningSegment();
  void UpdateRates();
  bool TakeOverSlowSegments();
  bool TakeOver(size_t index, double fast);
  void FlushSegmentBuffers();
  bool CheckRefusedRange(const CSegmentTransfer& segment);
  void StopForChangedFile();
  bool RestartForChangedFile();
  int32_t ActiveCount() const;
  void CancelSegments();
  void DrainSegments();
  void DeleteSegments();

  // Progress and resume records.
  void ReportProgress();
  std::vector<ByteRange> UnfinishedRanges() const;
  void PostCheckpoint();
  bool CheckpointRunning() const;
  void JoinCheckpoint();
  void RemoveResumeRecordWithRetries();

  // Helpers.
  void Send(DownloadEvent event);
  void SetResult(int32_t result);
  int64_t Downloaded(bool include_resumed) const;
  int64_t FreeMemoryBuffer() const;
  uint32_t MachineSample() const;
  bool Stopping() const { return stop_.stop_requested(); }
  void SetUrlText(const std::string& url);

  // Services.
  oru::Clock& clock_;
  const int32_t max_attempts_;
  oru::Clock& transfer_clock_;
  const std::string ca_bundle_;
  std::function<std::optional<uint64_t>()> received_tcp_segments_;
  std::function<std::optional<uint64_t>()> available_memory_;
  CDownloadFileStore store_;
  CHostSelector selector_;
  CServerValidators validators_;
  CRunningDigest digest_;
  CProgressFloor floor_;

  // Job settings (set before Download; read by the worker).
  IObserver* observer_ = nullptr;
  DownloadConfig config_;
  std::string server_md5_;
  std::string exe_version_;
  int32_t thread_count_ = kDefaultThreadCount;
  int32_t buffer_size_ = kDefaultBufferSize;
  int32_t max_concurrent_ = kDefaultMaxConcurrent;

  // Texts read by other threads.
  mutable std::mutex text_mutex_;
  std::string url_;
  std::string folder_;
  std::string file_name_;

  // Worker state.
  bool folder_was_empty_ = false;
  HostJob job_;
  // Where the ranges go: the end of the URL's redirect chain, walked once
  // per attempt (by the size query, or again before a later attempt), so
  // that no range walks the chain itself. `fetch_for_` is the job URL it
  // was resolved for.
  std::string fetch_url_;
  std::string fetch_for_;
  std::string final_path_;
  std::string temp_path_;
  int32_t tls_error_count_ = 0;
  bool tls_alias_tried_ = false;
  bool segmented_ = true;
  bool stall_fired_ = false;
  bool floor_broken_ = false;     // the task-level bound ended the task
  bool floor_ended_ = false;      // ...and that was logged
  bool size_unknown_ = false;     // no length known: one connection to the end of the answer
  int64_t attempt_retry_after_ = 0;  // longest Retry-After (s) of the attempt's failed answers
  std::string wrong_digest_;      // digest of the last attempt that failed its MD5 check
  int64_t wrong_size_ = -1;       // size of the last attempt that failed its size check
  int64_t gained_before_ = 0;     // bytes received by segments already deleted
  oru::Clock::Ticks floor_time_{0};  // time spent polling open transfers, the bound's time
  std::unique_ptr<oru::DownloadTargetLock> target_lock_;
  struct Deferred {
    ByteRange range;
    oru::Clock::Ticks due;
    int32_t failures = 0;  // carried to the restarted range
    bool backoff = false;  // a pause of ours, not a wait the server named
  };
  std::vector<Deferred> deferred_;  // failed ranges that wait for their Retry-After (guarded by segment_lock_)
  int32_t last_error_result_ = 0;  // last code a finished segment mapped to in this attempt
  int64_t attempt_end_ = 0;
  int64_t last_reported_ = 0;
  int64_t last_checkpoint_ = 0;
  oru::Clock::Ticks last_checkpoint_ticks_{0};
  FlowSample flow_sample_;
  bool cancel_propagated_ = false;
  bool skip_wait_ = false;       // the last pass left finished segments unhandled
  double fast_rate_ = 0;         // best pace of a connection in this attempt, bytes/s
  std::string if_range_;         // validator sent by the segments of a resumed attempt
  bool file_changed_ = false;    // this attempt saw another version of the file
  bool refuse_pages_ = false;    // no digest, and the name is not a page's: a web page is a wrong answer
  bool web_page_ = false;        // ...and one came: the job ends
  bool all_bytes_in_ = false;    // the attempt ended with every byte written
  bool http11_ = false;          // plain-http ranges go out as HTTP/1.1 (HTTP/1.0 got 200s)
  bool plain_get_ = false;       // ranged answers failed: one GET without Range from now on
  bool switch_pending_ = false;  // ranges were refused in this pass: one connection from its end
  bool one_connection_ = false;  // this attempt switched to one connection
  bool awaiting_whole_ = false;  // ...keeping the request from byte 0, whose answer had not come yet
  bool record_kept_ = false;     // ...and a record for them was written
  int32_t file_changes_ = 0;     // versions seen after the first, in this job

  std::atomic<int32_t> task_id_{0};
  std::atomic<int32_t> retry_{0};
  std::atomic<int32_t> result_{0};
  std::atomic<int64_t> total_size_{0};
  std::atomic<int64_t> resumed_bytes_{0};
  std::atomic<int64_t> attempt_start_{0};
  std::atomic<bool> events_enabled_{true};
  std::atomic<bool> finished_{false};
  std::atomic<bool> complete_{false};  // the file is at its final path
  mutable std::mutex cause_mutex_;
  std::string cause_;  // guarded by cause_mutex_

  // Segments and the ranges waiting for a connection. Only the worker
  // thread changes them (under the lock); it reads them without the lock.
  mutable std::mutex segment_lock_;
  std::vector<Slot> segments_;
  std::deque<ByteRange> pending_;

  std::thread checkpoint_thread_;
  std::atomic<bool> checkpoint_done_{true};  // the last record thread has written
  std::stop_source stop_;
  // Requested by a segment that ends; the polling sleeps on it.
  std::mutex wake_lock_;
  std::stop_source wake_;
  std::thread worker_;
};

}  // namespace ns_PEM
