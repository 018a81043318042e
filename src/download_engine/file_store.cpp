/*
 * Handles the download's files on disk. CreateTempFile makes a pre-sized file and closes it.
 * OpenTempFile keeps a handle in file_, which WriteAt and WriteResumeRecord need; without one they
 * return 0 or false. All users of file_ go through file_lock_: positioned writes and flushes share
 * it, while opening, closing, set_end writes and the record's cut take it alone. record_lock_ lets
 * only one record write at a time. ReadResumeRecord reopens the path on its own on a later run;
 * CheckFileSize, CheckFileMd5 and MoveToFinal finish a download and leave their findings in the
 * last_* fields.
 */
#include "download_engine/file_store.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <memory>
#include <optional>

#include "common/log.h"
#include "common/md5.h"
#include "download_engine/download_result.h"
#include "platform/file_util.h"
#include "platform/process_util.h"

namespace ns_PEM {
namespace {

using std::chrono::milliseconds;

// Outcomes of making the sized file, as the create line logs them.
constexpr int kCreateOk = 0;
// Codes returned by CreateSizedFile; CreateTempFile maps kCreateDiskFull to result 10 and every
// other failure, kCreateEmptyPath included, to result 9.
constexpr int kCreateFailed = 1;
constexpr int kCreateDiskFull = 2;
constexpr int kCreateEmptyPath = 3;

// kMd5DelaysMs[r] is the wait before try r; try 0 never waits, so its 0 is never used.
constexpr int kMd5Tries = 5;
constexpr std::array<int, kMd5Tries> kMd5DelaysMs = {0, 300, 600, 900, 1200};
// Wait after the extra flush in ReflushAndRetry, before the last read.
constexpr milliseconds kReflushWait{1000};
// MoveToFinal waits i seconds after failed try i, so 15 failures wait 1 + 2 + ... + 15 = 120
// seconds in all.
constexpr int kMoveTries = 15;
// ReportLockingProcesses lists nothing when more holders than this are found.
constexpr size_t kMaxListedHolders = 10;
// The digest is read in large blocks: the same bytes as small reads, far
// fewer system calls.
constexpr int64_t kMd5BlockSize = 1 << 20;
// One entry is two 8-byte numbers, begin and end.
constexpr int64_t kEntryBytes = 16;
// The entry count N, one 8-byte number.
constexpr int64_t kCountBytes = 8;
// Longer validator text is never written, and a record claiming more is refused.
constexpr int64_t kMaxValidatorBytes = 4096;
// Ends the old form's validator block, right after its length P.
constexpr char kValidatorMarker[] = "ORUVALID";
constexpr char kRecordMagic[] = "ORUREC02";
// Both markers are compared on exactly 8 bytes, so the terminating NUL of the literals is never
// read.
constexpr int64_t kMagicBytes = 8;
// Length of the upper-case hex MD5 that checks a frame.
constexpr int64_t kCheckBytes = 32;
// magic, L, then after the body: check, L, magic.
constexpr int64_t kFrameOverhead = kMagicBytes + 8 + kCheckBytes + 8 + kMagicBytes;
// Largest body a reader accepts: total, P and N, the largest validator text, and kMaxResumeRanges
// entries of 16 bytes.
constexpr int64_t kMaxBodyBytes = 3 * 8 + kMaxValidatorBytes + kMaxResumeRanges * kEntryBytes;

// Little-endian: the value 1 becomes 01 followed by seven zero bytes. Negative values keep their
// two's complement bits.
void PutInt64(std::string& out, int64_t value) {
  uint64_t v = static_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Reads 8 bytes from `in`, starting with the highest byte at in[7]. It undoes PutInt64, so
// GetInt64 of PutInt64(x) is x again.
int64_t GetInt64(const char* in) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[i]);
  return static_cast<int64_t>(v);
}

// Server digests are compared in upper case because ComputeFileMd5 writes upper-case hex.
std::string UpperAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Up to and including the last separator ('/' counts too on Windows).
// "Permission denied (error 13)".
std::string Because(int error) { return oru::FileErrorText(error) + " (error " + std::to_string(error) + ")"; }

// Cuts the last path level off and keeps its separator: "/x/a.bin" gives "/x/". A bare name gives
// "", which callers treat as the current folder.
std::string FolderOf(const std::string& path) {
  return path.substr(0, path.size() - oru::PathLastLevel(path).size());
}

// The errors that suggest another process holds the file, which makes ReportLockingProcesses worth
// calling.
bool IsHeldOrDenied(int error) {
  oru::FileErrorKind kind = oru::ClassifyFileError(error);
  return kind == oru::FileErrorKind::kSharingViolation || kind == oru::FileErrorKind::kAccessDenied;
}

// `error` is the open's error, or the size query's; either failure yields size 0.
int64_t FileSizeOrZero(const std::string& path, int& error) {
  oru::DownloadFile file;
  error = file.OpenReadOnly(path);
  if (error != 0) return 0;
  oru::FileIoResult size = file.Size();
  error = size.error;
  return size.ok() ? size.bytes : 0;
}

// Sorted, overlapping ranges merged: a byte listed by any entry stays listed.
std::map<int64_t, int64_t> MergeRanges(std::vector<ByteRange> ranges) {
  // Ranges are sorted by begin first, so each range can only extend the last merged one. (0,9),
  // (5,20), (30,40) give {0:20, 30:40}. Touching ranges such as (0,9) and (10,20) stay separate,
  // since 10 > 9.
  std::sort(ranges.begin(), ranges.end());
  std::map<int64_t, int64_t> merged;
  auto last = merged.end();
  for (const auto& [begin, end] : ranges) {
    if (last != merged.end() && begin <= last->second) {
      last->second = std::max(last->second, end);
      continue;
    }
    last = merged.emplace(begin, end).first;
  }
  return merged;
}

// Decodes and checks the entries of a record of `n` entries.
bool ParseEntries(const std::string& bytes, int64_t n, int64_t total_size, std::vector<ByteRange>& out) {
  int64_t sum = 0;
  for (int64_t k = 0; k < n; ++k) {
    const char* entry = bytes.data() + k * kEntryBytes;
    int64_t begin = GetInt64(entry);
    int64_t end = GetInt64(entry + 8);
    if (begin < 0 || begin > end || end >= total_size) return false;
    sum += end - begin + 1;  // each term <= total, at most 2^20 terms: no overflow
    if (sum > total_size) return false;
    out.emplace_back(begin, end);
  }
  return true;
}

// The check covers the frame's bytes up to `body_end`, that is magic, L and body, as 32 upper-case
// hex digits.
std::string FrameCheck(const std::string& frame, int64_t body_end) {
  oru::Md5Digest digest;
  digest.Update(frame.data(), static_cast<size_t>(body_end));
  return digest.FinishHex(oru::HexCase::kUpper);
}

bool IsMagic(const char* bytes) { return std::string(bytes, kMagicBytes) == std::string(kRecordMagic, kMagicBytes); }

// One record frame (layout in the header).
std::string EncodeFrame(const std::vector<ByteRange>& entries, int64_t total_size, const std::string& validators) {
  std::string body;
  PutInt64(body, total_size);
  PutInt64(body, static_cast<int64_t>(validators.size()));
  body += validators;
  PutInt64(body, static_cast<int64_t>(entries.size()));
  for (const auto& [begin, end] : entries) {
    PutInt64(body, begin);
    PutInt64(body, end);
  }
  const int64_t length = static_cast<int64_t>(body.size());
  std::string frame(kRecordMagic, kMagicBytes);
  PutInt64(frame, length);
  frame += body;
  frame += FrameCheck(frame, static_cast<int64_t>(frame.size()));
  PutInt64(frame, length);
  frame.append(kRecordMagic, kMagicBytes);
  return frame;
}

// Reads and checks the frame that starts at `at` and lies inside [at, limit).
bool ReadFrameAt(const oru::DownloadFile& file, int64_t at, int64_t limit, int64_t total_size,
                 std::vector<ByteRange>& entries, std::string& text) {
  // Reads magic and L first, so that L can bound the full read before any buffer of that size is
  // allocated.
  char head[kMagicBytes + 8];
  oru::FileIoResult read = file.ReadAt(at, head, sizeof head);
  if (!read.ok() || read.bytes != static_cast<int64_t>(sizeof head) || !IsMagic(head)) return false;
  const int64_t length = GetInt64(head + kMagicBytes);
  // L must leave room for total, P and N (24 bytes), stay within kMaxBodyBytes, and fit with the
  // 64 framing bytes before `limit`.
  if (length < 24 || length > kMaxBodyBytes || length + kFrameOverhead > limit - at) return false;
  std::string frame(static_cast<size_t>(length + kFrameOverhead), '\0');
  read = file.ReadAt(at, frame.data(), static_cast<int64_t>(frame.size()));
  if (!read.ok() || read.bytes != static_cast<int64_t>(frame.size())) return false;
  // body_end is the offset, within the frame, of the check; after it come the trailing L and the
  // trailing magic.
  const int64_t body_end = kMagicBytes + 8 + length;
  const char* tail = frame.data() + body_end + kCheckBytes;
  if (GetInt64(tail) != length || !IsMagic(tail + 8)) return false;
  if (frame.compare(static_cast<size_t>(body_end), kCheckBytes, FrameCheck(frame, body_end)) != 0) return false;
  const char* body = frame.data() + kMagicBytes + 8;
  if (GetInt64(body) != total_size) return false;  // a record of another size
  const int64_t text_length = GetInt64(body + 8);
  // P must fit inside the body together with the three 8-byte numbers.
  if (text_length < 0 || text_length > kMaxValidatorBytes || 3 * 8 + text_length > length) return false;
  const int64_t n = GetInt64(body + 16 + text_length);
  // The lengths must add up exactly: 24 + P + 16 N == L. A frame with stray bytes in its body is
  // refused even when its check matches.
  if (n < 1 || n > kMaxResumeRanges || 3 * 8 + text_length + n * kEntryBytes != length) return false;
  text.assign(body + 16, static_cast<size_t>(text_length));
  // Entries start after total, P, the text and N: 24 + P bytes into the body.
  const std::string raw(body + 24 + text_length, static_cast<size_t>(n * kEntryBytes));
  return ParseEntries(raw, n, total_size, entries);
}

// The old form: N entries and N end the file, the validator block before
// them is optional.
bool ReadOldRecord(const oru::DownloadFile& file, int64_t size, int64_t total_size, std::vector<ByteRange>& entries,
                   std::string& text) {
  // `tail` is everything behind the data. With total 1000 and N = 2, it must be 32 + 8 = 40, a
  // 1040-byte file.
  const int64_t tail = size - total_size;
  if (tail < kEntryBytes + kCountBytes) return false;
  char count_bytes[kCountBytes];
  oru::FileIoResult read = file.ReadAt(size - kCountBytes, count_bytes, kCountBytes);
  if (!read.ok() || read.bytes != kCountBytes) return false;
  const int64_t n = GetInt64(count_bytes);
  if (n < 1 || n > kMaxResumeRanges) return false;
  const int64_t entries_length = n * kEntryBytes + kCountBytes;
  // Any surplus beyond the entries and N must be a whole validator block: text, P, "ORUVALID".
  // With text "abc" and N = 2, the tail is 19 + 40 = 59.
  if (tail != entries_length) {
    // A validator block sits between the data and the entries.
    const int64_t block_tail = tail - entries_length;
    if (block_tail < 2 * kCountBytes) return false;
    char trailer[2 * kCountBytes];
    read = file.ReadAt(size - entries_length - 2 * kCountBytes, trailer, 2 * kCountBytes);
    if (!read.ok() || read.bytes != 2 * kCountBytes) return false;
    const int64_t text_length = GetInt64(trailer);
    if (std::string(trailer + kCountBytes, kCountBytes) != std::string(kValidatorMarker, kCountBytes)) return false;
    if (text_length < 0 || text_length > kMaxValidatorBytes || block_tail != text_length + 2 * kCountBytes) return false;
    text.resize(static_cast<size_t>(text_length));
    // The validator text starts right at `total`, at the beginning of the tail.
    read = file.ReadAt(total_size, text.data(), text_length);
    if (!read.ok() || read.bytes != text_length) return false;
  }
  std::string bytes(static_cast<size_t>(entries_length), '\0');
  read = file.ReadAt(size - entries_length, bytes.data(), entries_length);
  if (!read.ok() || read.bytes != entries_length) return false;
  return ParseEntries(bytes, n, total_size, entries);
}

}  // namespace

// "/x/a.bin" becomes "/x/a.bin.~P2S".
std::string TempPathFor(const std::string& final_path) { return final_path + kTempFileSuffix; }

std::string LockPathFor(const std::string& final_path) {
  constexpr size_t kMaxNameBytes = 255;
  constexpr char kLockSuffix[] = ".lock";
  const std::string plain = TempPathFor(final_path) + kLockSuffix;
  const std::string_view name = oru::PathLastLevel(final_path);
  // The hash is used only when the plain lock name's last level is longer than 255 bytes. The hash
  // is taken over the final name alone, without its folder.
  if (oru::PathLastLevel(plain).size() <= kMaxNameBytes) return plain;
  oru::Md5Digest digest;
  digest.Update(name.data(), name.size());
  return FolderOf(final_path) + kTempFileSuffix + "-" + digest.FinishHex(oru::HexCase::kLower).substr(0, 16) +
         kLockSuffix;
}

// A negative `length` reads until a read returns 0 bytes. With `length` >= 0, exactly that many
// bytes are read: a file that runs out first gives "", and `length` 0 gives the digest of no
// bytes.
std::string ComputeFileMd5(const std::string& path, int64_t length) {
  oru::DownloadFile file;
  if (file.OpenReadOnly(path) != 0) return {};
  oru::Md5Digest digest;
  std::vector<char> block(static_cast<size_t>(kMd5BlockSize));
  for (int64_t offset = 0; length < 0 || offset < length;) {
    const int64_t want = length < 0 ? kMd5BlockSize : std::min(kMd5BlockSize, length - offset);
    oru::FileIoResult r = file.ReadAt(offset, block.data(), want);
    if (!r.ok()) return {};
    if (r.bytes == 0) {
      if (length >= 0) return {};  // shorter than asked
      break;
    }
    if (!digest.Update(block.data(), static_cast<size_t>(r.bytes))) return {};
    offset += r.bytes;
  }
  return digest.FinishHex(oru::HexCase::kUpper);
}

// Events and results only go out through the two sinks; Send and SetResult skip an empty one.
CDownloadFileStore::CDownloadFileStore(oru::Clock& clock, EventSink send_event, ResultSink set_result)
    : clock_(clock), send_event_(std::move(send_event)), set_result_(std::move(set_result)) {}

CDownloadFileStore::~CDownloadFileStore() { CloseTempFile(); }

void CDownloadFileStore::Send(DownloadEvent event) const {
  if (send_event_) send_event_(std::move(event));
}

void CDownloadFileStore::SetResult(int32_t result) const {
  if (set_result_) set_result_(result);
}

bool CDownloadFileStore::CreateTempFile(const std::string& temp_path, int64_t total_size) {
  int error = 0;
  // CreateSizedFile has already closed the file again, on success or failure.
  int code = CreateSizedFile(temp_path, total_size, error);
  oru::Log(oru::kLogInfo, "[INFO] multi, create tmp file=[%s], ret=[%d][%d].", temp_path.c_str(), code, error);
  if (code == kCreateOk) {
    oru::SetFileHidden(temp_path, true);
    return true;
  }
  if (code == kCreateDiskFull) {
    // Keeps the more exact message CreateSizedFile left when its space check refused the size; the
    // generic text is used only when the disk ran full while pre-sizing.
    if (last_failure_.empty()) last_failure_ = "not enough space for " + temp_path + ": " + Because(error);
    oru::Log(oru::kLogError, "[ERROR] multi, disk space not enough! %s", last_failure_.c_str());
    SetResult(kResultInsufficientDiskSpace);
    Send(MakeValueEvent(DownloadEventType::FileError, kFileErrorDiskFull, error));
    return false;
  }
  // Also reached for kCreateEmptyPath, with error 0.
  last_failure_ = "cannot create " + temp_path + ": " + Because(error);
  oru::Log(oru::kLogError, "[ERROR] multi, create null file failed! %s", last_failure_.c_str());
  SetResult(kResultFileOperationFailed);
  Send(MakeValueEvent(DownloadEventType::FileError, kFileErrorCreateFailed, error));
  return false;
}

int CDownloadFileStore::CreateSizedFile(const std::string& path, int64_t total_size, int& error) {
  error = 0;
  // Nothing is deleted or created for an empty path.
  if (path.empty()) return kCreateEmptyPath;
  // Removes the old file first, so CreateAlways starts fresh. If the delete fails, OpenForCreate
  // falls back to opening the old file.
  PrepareReplace(path);
  std::string folder = FolderOf(path);
  if (!folder.empty() && !oru::DirectoryExists(folder)) oru::CreateDirectoryLevels(folder);
  // Cleared only after PrepareReplace, so a failure below names this create, not an earlier one.
  last_failure_.clear();
  if (total_size > 0) {
    // A size the disk cannot hold (a lie, or a disk too small) is refused
    // before a byte of it is taken, rather than briefly taking all there is.
    const std::optional<oru::DiskSpace> space = oru::GetDiskSpace(folder.empty() ? std::string(".") : folder);
    // When the free space cannot be queried, the check is skipped and PreSize decides.
    if (space && space->available_to_caller < static_cast<uint64_t>(total_size)) {
      error = oru::kDiskFullError;
      last_failure_ = "not enough space for " + path + ": needs " + std::to_string(total_size) + " bytes, " +
                      std::to_string(space->available_to_caller) + " available";
      return kCreateDiskFull;
    }
  }
  oru::DownloadFile file;
  int code = OpenForCreate(path, file, error);
  // A size of 0 or less leaves the new file empty and unsized.
  if (code != kCreateOk || total_size <= 0) return code;
  oru::PreSizeResult sized = file.PreSize(total_size);
  error = sized.error;
  // PreSize can succeed without reserving blocks. That is only logged, and the create still counts
  // as done.
  if (sized.ok() && !sized.space_reserved) {
    oru::Log(oru::kLogWarn, "[WARN] multi, space not reserved for file=[%s]; the disk may still run full.",
             path.c_str());
  }
  if (!sized.ok()) {
    code = oru::ClassifyFileError(error) == oru::FileErrorKind::kDiskFull ? kCreateDiskFull : kCreateFailed;
  }
  file.Close();
  // A failed pre-size deletes the half-made file, so no file of the wrong size remains.
  if (code != kCreateOk) oru::DeleteDownloadFile(path);
  return code;
}

// Clears and deletes whatever file is at `path` before it is created anew.
void CDownloadFileStore::PrepareReplace(const std::string& path) {
  if (!oru::PathExists(path)) return;
  oru::SetFileHidden(path, false);
  int error = oru::DeleteDownloadFile(path);
  if (error == 0) return;
  oru::Log(oru::kLogWarn, "[WARN] before create, delete file=[%s], error=[%d].", path.c_str(), error);
  if (IsHeldOrDenied(error)) ReportLockingProcesses(path);
}

int CDownloadFileStore::OpenForCreate(const std::string& path, oru::DownloadFile& file, int& error) {
  error = file.CreateAlways(path);
  oru::Log(oru::kLogInfo, "[INFO] create file=[%s], hFile=[%lld], error=[%d].", path.c_str(),
           static_cast<long long>(file.native_handle()), error);
  if (error == 0) return kCreateOk;
  oru::FileErrorKind kind = oru::ClassifyFileError(error);
  // Falls back to OpenReadWrite only when the file already exists or looks held or denied; any
  // other error fails at once.
  if (kind != oru::FileErrorKind::kAlreadyExists && !IsHeldOrDenied(error)) return kCreateFailed;
  error = file.OpenReadWrite(path);
  oru::Log(oru::kLogInfo, "[INFO] open file=[%s] for write, hFile=[%lld], error=[%d].", path.c_str(),
           static_cast<long long>(file.native_handle()), error);
  if (error == 0) return kCreateOk;
  // Both opens failed, so the processes holding the path are logged.
  ReportLockingProcesses(path);
  return kCreateFailed;
}

bool CDownloadFileStore::OpenTempFile(const std::string& temp_path) {
  oru::DownloadFile file;
  // Opening happens outside the lock; only the swap into file_ waits for running writes and
  // records.
  if (const int error = file.OpenReadWrite(temp_path); error != 0) {
    last_failure_ = "cannot open " + temp_path + ": " + Because(error);
    oru::Log(oru::kLogError, "[ERROR] multi, %s", last_failure_.c_str());
    return false;
  }
  std::unique_lock lock(file_lock_);
  file_ = std::move(file);
  return true;
}

bool CDownloadFileStore::CloseTempFile() {
  // Exclusive: waits for every WriteAt, frame write and flush holding the shared lock, so none of
  // them sees a half-closed file.
  std::unique_lock lock(file_lock_);
  if (!file_.is_open()) return false;
  oru::Clock::Ticks start = clock_.NowTicks();
  int error = file_.Flush();
  // Ticks of the clock, logged as milliseconds.
  int cost = static_cast<int>((clock_.NowTicks() - start).count());
  if (error == 0) {
    oru::Log(oru::kLogInfo, "[INFO] multi, flush file buffers ok, cost=[%d]ms.", cost);
  } else {
    oru::Log(oru::kLogError, "[ERROR] multi, flush file buffers failed! err=[%d], cost=[%d]ms.", error, cost);
  }
  file_.Close();
  // True even when the flush failed; the result only says that a file was open.
  return true;
}

bool CDownloadFileStore::IsTempFileOpen() const {
  std::shared_lock lock(file_lock_);
  return file_.is_open();
}

int64_t CDownloadFileStore::WriteAt(int64_t offset, int64_t length, const char* data, bool set_end) {
  // Positioned writes of different ranges run side by side; a write that
  // moves the end of the file runs alone.
  std::shared_lock shared(file_lock_, std::defer_lock);
  // Only one of the two guards is ever locked, and each one releases only what it locked.
  std::unique_lock exclusive(file_lock_, std::defer_lock);
  if (set_end) {
    exclusive.lock();
  } else {
    shared.lock();
  }
  // Nothing is written for a non-positive length, a null pointer or a missing file; all of these
  // return 0.
  if (!file_.is_open() || length <= 0 || data == nullptr) return 0;
  // Used only to choose the log text of a failed write.
  const bool bad_position = offset < 0 || length > std::numeric_limits<int64_t>::max() - offset;
  oru::FileIoResult written = file_.WriteAt(offset, data, length);
  if (!written.ok()) {
    if (bad_position) {
      oru::Log(oru::kLogError, "[ERROR] multi, write file data failed! seek failed, err=[%d].", written.error);
    } else {
      oru::Log(oru::kLogError, "[ERROR] multi, write file data failed! write size=[%lld], err=[%d].",
               static_cast<long long>(length), written.error);
    }
    return 0;
  }
  if (set_end) {
    // Cuts or extends the file to end right after these bytes, for instance behind the last
    // segment.
    int error = file_.SetEnd(offset + length);
    if (error != 0) oru::Log(oru::kLogError, "[ERROR] multi, write file data failed! set end, err=[%d].", error);
  }
  return length;
}

bool CDownloadFileStore::ReadResumeRecord(const std::string& temp_path, int64_t total_size,
                                          std::map<int64_t, int64_t>& ranges, std::string* validators,
                                          bool* checked) const {
  // Outputs are reset first, so every false return leaves them empty.
  ranges.clear();
  if (validators != nullptr) validators->clear();
  if (checked != nullptr) *checked = false;
  if (total_size <= 0) return false;
  oru::DownloadFile file;
  if (file.OpenReadOnly(temp_path) != 0) return false;
  oru::FileIoResult size = file.Size();
  // A file of `total_size` bytes or fewer has no room for a record behind the data.
  if (!size.ok() || size.bytes <= total_size) return false;
  std::vector<ByteRange> entries;
  std::string text;
  bool found = false;
  bool framed = false;
  // The newest record ends the file; when a kill tore it, the one before it
  // still starts at `total`.
  char trailer[8 + kMagicBytes];
  // The last 16 bytes of a framed file are L and the magic. When the magic matches, L locates the
  // frame that ends the file.
  oru::FileIoResult read = file.ReadAt(size.bytes - static_cast<int64_t>(sizeof trailer), trailer, sizeof trailer);
  if (read.ok() && read.bytes == static_cast<int64_t>(sizeof trailer) && IsMagic(trailer + 8)) {
    framed = true;
    const int64_t length = GetInt64(trailer);
    // The frame must fit behind the data: with total 1000 and L 40, the file must be at least 1104
    // bytes.
    if (length >= 0 && length <= kMaxBodyBytes && size.bytes - total_size >= length + kFrameOverhead) {
      found = ReadFrameAt(file, size.bytes - length - kFrameOverhead, size.bytes, total_size, entries, text);
    }
  }
  // The frame at the end is torn or invalid, so the frame at `total` is tried next: either the
  // older record, or the copy of the newer one.
  if (!found) {
    entries.clear();
    char head[kMagicBytes];
    read = file.ReadAt(total_size, head, kMagicBytes);
    if (read.ok() && read.bytes == kMagicBytes && IsMagic(head)) {
      framed = true;
      found = ReadFrameAt(file, total_size, size.bytes, total_size, entries, text);
    }
  }
  // The old form is read only when no magic was seen at either place. A torn new frame is
  // therefore never read as an old record.
  if (!found && !framed) {
    entries.clear();
    text.clear();
    if (!ReadOldRecord(file, size.bytes, total_size, entries, text)) return false;
  } else if (!found) {
    return false;
  }
  ranges = MergeRanges(std::move(entries));
  if (validators != nullptr) *validators = std::move(text);
  // `checked` is true only when the record was read from a frame, whose check matched.
  if (checked != nullptr) *checked = framed;
  return true;
}

bool CDownloadFileStore::WriteResumeRecord(const std::vector<ByteRange>& unfinished, int64_t total_size,
                                           const std::string& validators) {
  // The count limit applies before ranges that are already finished are dropped.
  if (total_size <= 0 || static_cast<int64_t>(unfinished.size()) > kMaxResumeRanges) return false;
  std::vector<ByteRange> entries;
  for (const auto& [begin, end] : unfinished) {
    // A range whose begin has passed its end is fully fetched, so it gets no entry.
    if (begin > end) continue;  // nothing left of this range
    if (begin < 0 || end >= total_size) return false;
    entries.emplace_back(begin, end);
  }
  if (entries.empty()) return false;
  // Text over 4096 bytes is dropped entirely rather than cut; the record then carries no
  // validators.
  const std::string text = static_cast<int64_t>(validators.size()) <= kMaxValidatorBytes ? validators : std::string();
  const std::string frame = EncodeFrame(entries, total_size, text);
  // Taken after encoding, so building the frame does not hold up other records.
  std::lock_guard record(record_lock_);
  if (!WriteRecordSteps(frame, total_size)) {
    oru::Log(oru::kLogError, "[ERROR] multi, write cache info failed! write count.");
    return false;
  }
  return true;
}

// Every state between two steps holds a whole record: the old one until the
// new frame is complete behind it, the new one from then on.
bool CDownloadFileStore::WriteRecordSteps(const std::string& frame, int64_t total_size) {
  // Steps, each followed by a fault-hook check: flush the data, append the frame at the end,
  // flush, copy it to `total`, flush, cut the file behind the copy. Any failure stops at that step
  // and returns false.
  const int64_t length = static_cast<int64_t>(frame.size());
  if (!MakeDurable(RecordStep::kDataDurable)) return false;
  int64_t end = 0;
  {
    std::shared_lock lock(file_lock_);
    if (!file_.is_open()) return false;
    oru::FileIoResult size = file_.Size();
    if (!size.ok()) return false;
    // The current end: the data, and behind it the last record's frame or frames.
    end = size.bytes;
  }
  // Behind everything, so that neither the old frame nor the copy at `total`
  // can overlap it.
  if (!PutFrame(std::max(end, total_size + length), frame, RecordStep::kAppendTorn, RecordStep::kAppended)) {
    return false;
  }
  if (!MakeDurable(RecordStep::kAppendDurable)) return false;
  if (!PutFrame(total_size, frame, RecordStep::kCopyTorn, RecordStep::kCopied)) return false;
  if (!MakeDurable(RecordStep::kCopyDurable)) return false;
  {
    std::unique_lock lock(file_lock_);
    if (!file_.is_open()) return false;
    // Removes the appended frame, leaving the copy at `total` as the frame that ends the file.
    const int error = file_.SetEnd(total_size + length);
    if (error != 0) {
      oru::Log(oru::kLogError, "[ERROR] multi, write file data failed! set end, err=[%d].", error);
      return false;
    }
  }
  return !StopAt(RecordStep::kCut);
}

bool CDownloadFileStore::PutFrame(int64_t offset, const std::string& frame, RecordStep torn, RecordStep done) {
  const int64_t length = static_cast<int64_t>(frame.size());
  // With a torn step, only the first half of the frame is written and false is returned, as a kill
  // during the write would leave it.
  const bool tear = StopAt(torn);
  const int64_t part = tear ? length / 2 : length;
  {
    std::shared_lock lock(file_lock_);
    if (!file_.is_open()) return false;
    oru::FileIoResult written = file_.WriteAt(offset, frame.data(), part);
    if (!written.ok()) {
      oru::Log(oru::kLogError, "[ERROR] multi, write file data failed! write size=[%lld], err=[%d].",
               static_cast<long long>(part), written.error);
      return false;
    }
  }
  // A torn write also returns false, so the record stops there.
  return !tear && !StopAt(done);
}

// The file's data, and every frame written so far, reach the disk. Segment
// writes go on meanwhile; what they add is claimed by a later record only.
bool CDownloadFileStore::MakeDurable(RecordStep done) {
  {
    std::shared_lock lock(file_lock_);
    if (!file_.is_open()) return false;
    // Runs under the shared lock, so segment writes go on during the flush.
    const int error = file_.FlushData();
    if (error != 0) {
      oru::Log(oru::kLogError, "[ERROR] multi, flush file data failed! err=[%d].", error);
      return false;
    }
  }
  return !StopAt(done);
}

// Called only from the record steps, which run under record_lock_, the lock that guards
// fault_hook_.
bool CDownloadFileStore::StopAt(RecordStep step) const { return fault_hook_ && fault_hook_(step); }

void CDownloadFileStore::SetRecordFaultHook(RecordFaultHook hook) {
  std::lock_guard record(record_lock_);
  fault_hook_ = std::move(hook);
}

// The record is only cut off; the data bytes before `total_size` stay as they are.
int CDownloadFileStore::RemoveResumeRecord(const std::string& temp_path, int64_t total_size) {
  oru::DownloadFile file;
  int error = file.OpenReadWrite(temp_path);
  if (error != 0) return error;
  oru::FileIoResult size = file.Size();
  if (!size.ok()) return size.error;
  // Never extend: a file shorter than the data must fail the size check.
  if (size.bytes <= total_size) return 0;
  return file.SetEnd(total_size);
}

bool CDownloadFileStore::CheckFileSize(const std::string& path, int64_t total_size, bool report) {
  int error = 0;
  int64_t size = FileSizeOrZero(path, error);
  // Kept even on failure: 0 when the file could not be opened.
  last_size_ = size;
  if (size == total_size) return true;
  if (report) {
    Send(MakeValueEvent(DownloadEventType::FileError, kFileErrorSizeMismatch, error));
    SetResult(kResultFileSizeError);
    oru::Log(oru::kLogError, "[ERROR] multi, check file size incorrect! local_size=[%lld], dst_size=[%lld]",
             static_cast<long long>(size), static_cast<long long>(total_size));
  }
  return false;
}

bool CDownloadFileStore::MatchesDigest(const std::string& path, const std::string& server_md5) {
  // Fewer than 3 characters, or no file, fails without reading; last_digest_ is then left
  // unchanged.
  if (server_md5.size() < 3 || !oru::PathExists(path)) return false;
  last_digest_ = ComputeFileMd5(path);
  return DigestMatches(last_digest_, UpperAscii(server_md5));
}

bool CDownloadFileStore::DigestMatches(const std::string& digest, const std::string& server_md5) const {
  // A match is any occurrence of the digest inside the server text, so a list of several digests
  // can match. An empty digest never matches.
  return !digest.empty() && server_md5.find(digest) != std::string::npos;
}

bool CDownloadFileStore::CheckFileMd5(const std::string& path, const std::string& server_md5, bool report,
                                      std::stop_token stop, const std::string& known_digest, int64_t length) {
  if (server_md5.size() < 3) return false;
  const std::string expected = UpperAscii(server_md5);
  // Try 0 runs at once; tries 1 to 4 wait 300, 600, 900 and 1200 ms first, through the clock and
  // `stop`.
  for (int r = 0; r < kMd5Tries; ++r) {
    if (r > 0) {
      oru::Log(oru::kLogInfo, "[INFO] multi, check md5 retry=[%d/%d], delay=[%d]ms.", r, kMd5Tries,
               kMd5DelaysMs[static_cast<size_t>(r)]);
      // A false return from SleepFor is treated as a stop request: the check ends with no result
      // set.
      if (!clock_.SleepFor(milliseconds(kMd5DelaysMs[static_cast<size_t>(r)]), stop)) return false;
    }
    // Only the first try may use `known_digest`; the later tries read the file, which may have
    // reached the disk since.
    std::string digest = r == 0 && !known_digest.empty() ? known_digest : ComputeFileMd5(path, length);
    last_digest_ = digest;
    // FileDigest goes out once, with the digest of the first try.
    if (r == 0 && report) Send(MakeTextEvent(DownloadEventType::FileDigest, digest));
    if (DigestMatches(digest, expected)) {
      oru::Log(oru::kLogInfo, "[INFO] multi, check md5 ok .  retry=[%d], file_md5=[%s].", r, digest.c_str());
      if (report) Send(MakeValueEvent(DownloadEventType::DigestMatched));
      return true;
    }
    oru::Log(oru::kLogWarn, "[WARN] multi, check md5 failed! retry=[%d/%d], file_md5=[%s], expected=[%s].", r,
             kMd5Tries, digest.c_str(), expected.c_str());
  }
  if (ReflushAndRetry(path, expected, stop, length)) {
    if (report) Send(MakeValueEvent(DownloadEventType::DigestMatched));
    return true;
  }
  // A check ended by a stop request sets no failure result.
  if (stop.stop_requested()) return false;
  oru::Log(oru::kLogError, "[ERROR] multi, check md5 failed after all retries!");
  SetResult(kResultMd5Failed);
  return false;
}

// The last chance of an MD5 check: flush the file once more, wait, re-read.
bool CDownloadFileStore::ReflushAndRetry(const std::string& path, const std::string& server_md5,
                                         std::stop_token stop, int64_t length) {
  oru::Log(oru::kLogWarn, "[WARN] multi, all retries failed, try flush file buffers again.");
  oru::DownloadFile file;
  // A file that cannot be opened for writing ends the last chance without a flush or a new read.
  if (file.OpenReadWrite(path) != 0) return false;
  oru::Clock::Ticks start = clock_.NowTicks();
  if (file.Flush() == 0) {
    oru::Log(oru::kLogInfo, "[INFO] multi, re-flush file buffers ok, cost=[%d]ms.",
             static_cast<int>((clock_.NowTicks() - start).count()));
  }
  file.Close();
  // Waits 1000 ms after the flush before reading the file once more.
  if (!clock_.SleepFor(kReflushWait, stop)) return false;
  std::string digest = ComputeFileMd5(path, length);
  last_digest_ = digest;
  if (DigestMatches(digest, server_md5)) {
    oru::Log(oru::kLogInfo, "[INFO] multi, check md5 ok after re-flush, file_md5=[%s].", digest.c_str());
    return true;
  }
  oru::Log(oru::kLogError, "[ERROR] multi, check md5 still failed after re-flush! file_md5=[%s].", digest.c_str());
  return false;
}

bool CDownloadFileStore::MoveToFinal(const std::string& temp_path, const std::string& final_path,
                                     std::stop_token stop) {
  // rename(2) replaces an existing file atomically, so the final path is not
  // deleted first: a failed move never loses the old file.
  for (int i = 1; i <= kMoveTries; ++i) {
    // On failure, the final path keeps its old file, and the temporary file stays for the next
    // try.
    int error = oru::RenameDownloadFile(temp_path, final_path);
    if (error == 0) {
      oru::SetFileHidden(final_path, false);
      return true;
    }
    last_failure_ = "cannot move " + temp_path + " to " + final_path + ": " + Because(error);
    oru::Log(oru::kLogError, "[ERROR] rename failed, try=%d, err=%d", i, error);
    // Holders are listed only for a sharing violation, not for other errors.
    if (oru::ClassifyFileError(error) == oru::FileErrorKind::kSharingViolation) ReportLockingProcesses(temp_path);
    // Try i waits i seconds; a stop request ends the loop with no result set.
    if (!clock_.SleepFor(std::chrono::seconds(i), stop)) return false;
  }
  // The system's errors are not kept across tries; the event always carries -1.
  const int rename_result = -1;
  oru::Log(oru::kLogError, "[ERROR] multi, revert file name failed! error=[%d].", rename_result);
  SetResult(kResultFileOperationFailed);
  Send(MakeValueEvent(DownloadEventType::FileError, kFileErrorMoveFailed, rename_result));
  return false;
}

void CDownloadFileStore::ReportLockingProcesses(const std::string& path) const {
  std::vector<oru::FileHolder> holders = oru::ListProcessesHoldingFile(path);
  // Like the system's query, a list longer than its room names nobody.
  if (holders.size() > kMaxListedHolders) return;
  const int self = oru::CurrentProcessId();
  for (const oru::FileHolder& holder : holders) {
    // The store's own process is left out of the log.
    if (holder.pid == self) continue;
    oru::Log(oru::kLogWarn, "[WARN] process=[%d][%s] locked the file=[%s] ", holder.pid, holder.name.c_str(),
             path.c_str());
  }
}

}  // namespace ns_PEM
