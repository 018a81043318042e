#pragma once
// Everything the download engine does with files: the hidden, pre-sized
// temporary file beside the final path, the positioned writes of the
// segments, the resume record behind the file data, the size and MD5 checks
// and the final move. One store belongs to one CMultiDownloader, which
// delegates to it and passes in what the store needs (sizes, ranges, the
// server MD5).
//
// Layout of the temporary file while a download is unfinished:
//   [0, total)                 package bytes (bytes not yet fetched are zero)
//   [total, total + L + 64)    the resume record, one frame:
//       "ORUREC02", L, body (L bytes), check (32 bytes), L, "ORUREC02"
//     body: total, P, validator text (P bytes), N, then N entries (first
//     byte still to fetch, last byte of the range, inclusive)
//     check: MD5 (upper-case hex) of magic, L and body
// All numbers are signed 64-bit little-endian. Every byte of [0, total)
// outside the listed ranges counts as present.
//
// A record is replaced without ever leaving a mix of two: the new frame is
// first appended behind the old one, then copied over it at `total`, then
// the file is cut behind the copy; the data it claims and each copy reach
// the disk before the next step. A reader takes the frame that ends the file
// and, when that one is torn, the frame at `total`.
//
// Files of earlier versions carry the old form, still read: N entries and N
// behind the data, optionally preceded by the validator text, its length P
// and "ORUVALID". It has no check of its own.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "download_engine/download_event.h"
#include "download_engine/file_writer.h"
#include "platform/download_file.h"

namespace ns_PEM {

// Inclusive byte range (begin, end).
using ByteRange = std::pair<int64_t, int64_t>;

// The steps of writing a resume record, for tests that stop a record
// midway as a kill would. The "torn" steps leave half of a frame written.
enum class RecordStep {
  kDataDurable,
  kAppendTorn,
  kAppended,
  kAppendDurable,
  kCopyTorn,
  kCopied,
  kCopyDurable,
  kCut,
};
// Returns true to stop the record at that step.
using RecordFaultHook = std::function<bool(RecordStep)>;

inline constexpr char kTempFileSuffix[] = ".~P2S";
// More entries than this are never written by a downloader; a record that
// claims more is damaged.
inline constexpr int64_t kMaxResumeRanges = int64_t{1} << 20;

// The temporary path of a final path: final path + ".~P2S".
std::string TempPathFor(const std::string& final_path);
// The lock file of a final path, beside the temporary file: temporary path
// + ".lock", or, when that name would be longer than a file system takes
// (255 bytes), ".~P2S-" + 16 hex digits of the final name's MD5 + ".lock".
std::string LockPathFor(const std::string& final_path);

// MD5 of the whole file (of its first `length` bytes when `length` >= 0) as
// 32 upper-case hexadecimal digits; empty when the file cannot be read or is
// shorter than `length`.
std::string ComputeFileMd5(const std::string& path, int64_t length = -1);

class CDownloadFileStore : public IFileWriter {
 public:
  // Receives the store's events (FileError, FileDigest, DigestMatched) with
  // task id 0; the owner fills in its task id and forwards them.
  using EventSink = std::function<void(DownloadEvent)>;
  // Receives the result codes the store sets (9, 10, 11, 12).
  using ResultSink = std::function<void(int32_t)>;

  // `clock` times the flushes and runs every wait; it must outlive the
  // store. Either sink may be empty.
  CDownloadFileStore(oru::Clock& clock, EventSink send_event, ResultSink set_result);
  // Closes the temporary file if it is still open.
  ~CDownloadFileStore() override;
  CDownloadFileStore(const CDownloadFileStore&) = delete;
  CDownloadFileStore& operator=(const CDownloadFileStore&) = delete;

  // Replaces whatever is at `temp_path` by a new file of `total_size` bytes
  // with its space reserved, creating missing folders, and marks it hidden.
  // The file is closed again. On failure the partial file is deleted and
  // result 10 (disk full, FileError 3) or 9 (FileError 1) is set; false.
  bool CreateTempFile(const std::string& temp_path, int64_t total_size);
  // Opens the existing temporary file for the writes and keeps it (an open
  // one is closed first). False when it cannot be opened.
  bool OpenTempFile(const std::string& temp_path);
  // Flushes and closes the kept file; false when none was open. Waits for a
  // write in progress, so no write ever uses a closed file.
  bool CloseTempFile();
  bool IsTempFileOpen() const;

  // Writes all `length` bytes at `offset` into the kept file. Plain writes
  // run side by side (callers write disjoint ranges, or the same bytes);
  // a write with `set_end`, opening and closing run alone. With `set_end`
  // the file ends right after them
  // (a failure to set the end is logged; the write still counts). Returns
  // `length`, or 0 when nothing is open or the write failed or fell short.
  // Safe from any thread.
  int64_t WriteAt(int64_t offset, int64_t length, const char* data, bool set_end) override;

  // Reads the resume record behind `total_size` bytes of `temp_path` into
  // `ranges` (begin -> end; overlapping entries are merged so no listed
  // byte is lost). True only for a whole, valid record: its check matches
  // (old form: the file length is exactly total + 16 N + 8), it was written
  // for `total_size`, 1 <= N <= kMaxResumeRanges, every range lies inside
  // [0, total) with begin <= end, and the lengths sum to at most total.
  // False (and `ranges` cleared) otherwise.
  // `validators` (optional) receives the validator text of the record, empty
  // when it has none; `checked` (optional) whether the record carried its
  // own check (false for the old form).
  bool ReadResumeRecord(const std::string& temp_path, int64_t total_size, std::map<int64_t, int64_t>& ranges,
                        std::string* validators = nullptr, bool* checked = nullptr) const;
  // Writes the record of `unfinished` (the ranges still to fetch, in the
  // downloader's order) behind `total_size` bytes of the kept file and ends
  // the file there, after the file's data has reached the disk. A range with
  // begin > end has nothing left and is left out. False, with nothing
  // written, when no range is left or one lies outside [0, total); false
  // when a step fails (nothing open included), which leaves the previous
  // record or the new one readable. Safe from any thread, also while
  // segments write or the file is being closed; records run one at a time.
  // `validators` (at most 4096 bytes; longer text is left out) is stored
  // with the record.
  bool WriteResumeRecord(const std::vector<ByteRange>& unfinished, int64_t total_size,
                         const std::string& validators = {});
  // Cuts `temp_path` back to `total_size` bytes (never extends it). Returns
  // 0, or the system error code of the open or the cut.
  int RemoveResumeRecord(const std::string& temp_path, int64_t total_size);

  // True when the file at `path` is exactly `total_size` bytes long (a file
  // that cannot be opened has size 0). With `report`, a mismatch sends
  // FileError (4, error code) and sets result 12.
  bool CheckFileSize(const std::string& path, int64_t total_size, bool report);
  // True when the file's MD5 occurs in `server_md5` (which may hold several
  // digests, in any case). A text shorter than 3 characters fails at once.
  // Retries after 300, 600, 900 and 1200 ms, then once more after a flush
  // and 1000 ms; all waits through the clock. With `report` sends FileDigest
  // (first digest) and DigestMatched. After all retries sets result 11.
  // A stop request ends the waits: false without a result.
  // `known_digest`, when not empty, is the file's digest computed while it
  // was written: the first try uses it instead of reading the file; every
  // later try reads the file. `length` >= 0 checks only the file's first
  // `length` bytes (the data before a resume record).
  bool CheckFileMd5(const std::string& path, const std::string& server_md5, bool report,
                    std::stop_token stop = {}, const std::string& known_digest = {}, int64_t length = -1);
  // Replaces `final_path` by `temp_path` in up to 15 tries, waiting i
  // seconds after try i, and clears the hidden marker of the moved file.
  // After 15 failures sets result 9, sends FileError (2, -1) and returns
  // false. A stop request ends the waits: false without a result.
  bool MoveToFinal(const std::string& temp_path, const std::string& final_path, std::stop_token stop = {});
  // The digest of the last MD5 check (empty when it could not read the
  // file) and the size of the last size check (-1 before one). Worker
  // thread only.
  const std::string& LastDigest() const { return last_digest_; }
  int64_t LastSize() const { return last_size_; }
  // Why the last create, open or move failed, naming the path and the
  // system's cause ("cannot create /x/a.bin.~P2S: Read-only file system
  // (error 30)"); empty after a success. Worker thread only.
  const std::string& LastFailure() const { return last_failure_; }
  // One MD5 check of an existing file, without retries or events: the
  // check of a copy already at the final path, before any download. A
  // missing file fails at once.
  bool MatchesDigest(const std::string& path, const std::string& server_md5);
  // Logs every other process that holds `path` open (at most 10; with more,
  // none is listed).
  void ReportLockingProcesses(const std::string& path) const;
  // Tests only: asked at every step of every record from now on.
  void SetRecordFaultHook(RecordFaultHook hook);

 private:
  int CreateSizedFile(const std::string& path, int64_t total_size, int& error);
  void PrepareReplace(const std::string& path);
  int OpenForCreate(const std::string& path, oru::DownloadFile& file, int& error);
  bool DigestMatches(const std::string& digest, const std::string& server_md5) const;
  bool WriteRecordSteps(const std::string& frame, int64_t total_size);
  bool PutFrame(int64_t offset, const std::string& frame, RecordStep torn, RecordStep done);
  bool MakeDurable(RecordStep done);
  bool StopAt(RecordStep step) const;
  bool ReflushAndRetry(const std::string& path, const std::string& server_md5, std::stop_token stop, int64_t length);
  void Send(DownloadEvent event) const;
  void SetResult(int32_t result) const;

  oru::Clock& clock_;
  EventSink send_event_;
  ResultSink set_result_;

  std::string last_digest_;
  std::string last_failure_;
  int64_t last_size_ = -1;
  // Guards file_: segment writes, flushes and the record's frames share it
  // (positioned writes of different ranges need no order among themselves);
  // opening, closing and cutting the file behind a record take it alone.
  mutable std::shared_mutex file_lock_;
  oru::DownloadFile file_;
  // One record at a time: each one relies on the frame the last one left.
  std::mutex record_lock_;
  RecordFaultHook fault_hook_;  // guarded by record_lock_
};

}  // namespace ns_PEM
