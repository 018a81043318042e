#include "platform/download_file.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>
#include <utility>

#include "platform/win32/file_open.h"
#include "platform/win32/wide.h"

// After windows.h (wide.h), which it needs.
#include <restartmanager.h>

namespace oru {
namespace {

using win32::ScopedHandle;
using win32::WidePath;

// One ReadFile/WriteFile moves at most this much.
constexpr int64_t kMaxChunk = int64_t{1} << 30;

HANDLE H(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
intptr_t Native(HANDLE h) { return reinterpret_cast<intptr_t>(h); }

bool ValidSpan(int64_t offset, const void* data, int64_t length) {
  if (offset < 0 || length < 0 || (data == nullptr && length > 0)) return false;
  return length <= std::numeric_limits<int64_t>::max() - offset;
}

OVERLAPPED At(int64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
  o.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  return o;
}

int SetEndAt(HANDLE h, int64_t length) {
  LARGE_INTEGER to{};
  to.QuadPart = length;
  if (!::SetFilePointerEx(h, to, nullptr, FILE_BEGIN)) return static_cast<int>(::GetLastError());
  if (!::SetEndOfFile(h)) return static_cast<int>(::GetLastError());
  return 0;
}

}  // namespace

const int kDiskFullError = ERROR_DISK_FULL;

std::string FileErrorText(int system_error) {
  std::string text = win32::SystemMessage(static_cast<DWORD>(system_error));
  return text.empty() ? "error " + std::to_string(system_error) : text;
}

FileErrorKind ClassifyFileError(int system_error) {
  switch (static_cast<DWORD>(system_error)) {
    case 0:
      return FileErrorKind::kNone;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return FileErrorKind::kDiskFull;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
      return FileErrorKind::kSharingViolation;
    case ERROR_ACCESS_DENIED:
      return FileErrorKind::kAccessDenied;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return FileErrorKind::kAlreadyExists;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return FileErrorKind::kNotFound;
    default:
      return FileErrorKind::kOther;
  }
}

DownloadFile::~DownloadFile() { Close(); }

DownloadFile::DownloadFile(DownloadFile&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}

DownloadFile& DownloadFile::operator=(DownloadFile&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

namespace {
enum OpenMode { kCreateAlways, kReadWrite, kReadOnly };
}  // namespace

int DownloadFile::Open(const std::string& path, int mode) {
  Close();
  DWORD access = GENERIC_READ | GENERIC_WRITE;
  // The new temporary file is not shared; reopening an existing one lets
  // others read and write beside us, as a resumed download must.
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  DWORD disposition = OPEN_EXISTING;
  if (mode == kCreateAlways) {
    share = 0;
    disposition = CREATE_ALWAYS;
  } else if (mode == kReadOnly) {
    // Write sharing too: our own write handle may still be open.
    access = GENERIC_READ;
  }
  DWORD error = 0;
  ScopedHandle h = win32::OpenPlainFile(path, access, share, disposition, FILE_ATTRIBUTE_NORMAL, &error);
  if (!h) return static_cast<int>(error);
  handle_ = Native(h.release());
  return 0;
}

int DownloadFile::CreateAlways(const std::string& path) { return Open(path, kCreateAlways); }

int DownloadFile::OpenReadWrite(const std::string& path) { return Open(path, kReadWrite); }

int DownloadFile::OpenReadOnly(const std::string& path) { return Open(path, kReadOnly); }

PreSizeResult DownloadFile::PreSize(int64_t length) {
  if (!is_open()) return {ERROR_INVALID_HANDLE, false};
  if (length < 0) return {ERROR_INVALID_PARAMETER, false};
  // Setting the end of file allocates the clusters on NTFS, so a full disk
  // answers here rather than in the middle of a download.
  const int error = SetEndAt(H(handle_), length);
  return {error, error == 0};
}

FileIoResult DownloadFile::WriteAt(int64_t offset, const void* data, int64_t length) {
  FileIoResult result;
  if (!is_open()) return {0, ERROR_INVALID_HANDLE};
  if (!ValidSpan(offset, data, length)) return {0, ERROR_INVALID_PARAMETER};
  const char* p = static_cast<const char*>(data);
  while (result.bytes < length) {
    const DWORD chunk = static_cast<DWORD>(std::min(length - result.bytes, kMaxChunk));
    OVERLAPPED at = At(offset + result.bytes);
    DWORD n = 0;
    if (!::WriteFile(H(handle_), p + result.bytes, chunk, &n, &at)) {
      result.error = static_cast<int>(::GetLastError());
      return result;
    }
    if (n == 0) {
      result.error = ERROR_WRITE_FAULT;  // no progress at all: never loop forever
      return result;
    }
    result.bytes += n;
  }
  return result;
}

FileIoResult DownloadFile::ReadAt(int64_t offset, void* data, int64_t length) const {
  FileIoResult result;
  if (!is_open()) return {0, ERROR_INVALID_HANDLE};
  if (!ValidSpan(offset, data, length)) return {0, ERROR_INVALID_PARAMETER};
  char* p = static_cast<char*>(data);
  while (result.bytes < length) {
    const DWORD chunk = static_cast<DWORD>(std::min(length - result.bytes, kMaxChunk));
    OVERLAPPED at = At(offset + result.bytes);
    DWORD n = 0;
    if (!::ReadFile(H(handle_), p + result.bytes, chunk, &n, &at)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_HANDLE_EOF) break;
      result.error = static_cast<int>(error);
      return result;
    }
    if (n == 0) break;  // end of file
    result.bytes += n;
  }
  return result;
}

int DownloadFile::SetEnd(int64_t length) {
  if (!is_open()) return ERROR_INVALID_HANDLE;
  if (length < 0) return ERROR_INVALID_PARAMETER;
  return SetEndAt(H(handle_), length);
}

int DownloadFile::Flush() {
  if (!is_open()) return ERROR_INVALID_HANDLE;
  return ::FlushFileBuffers(H(handle_)) ? 0 : static_cast<int>(::GetLastError());
}

// Windows has no data-only flush for a plain handle.
int DownloadFile::FlushData() { return Flush(); }

FileIoResult DownloadFile::Size() const {
  if (!is_open()) return {0, ERROR_INVALID_HANDLE};
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(H(handle_), &size)) return {0, static_cast<int>(::GetLastError())};
  return {size.QuadPart, 0};
}

int DownloadFile::Close() {
  if (!is_open()) return 0;
  HANDLE h = H(std::exchange(handle_, kNoHandle));
  return ::CloseHandle(h) ? 0 : static_cast<int>(::GetLastError());
}

int DeleteDownloadFile(const std::string& path) {
  return ::DeleteFileW(WidePath(path).c_str()) ? 0 : static_cast<int>(::GetLastError());
}

int RenameDownloadFile(const std::string& from, const std::string& to) {
  return ::MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? 0
             : static_cast<int>(::GetLastError());
}

bool SetFileHidden(const std::string& path, bool hidden) {
  const std::wstring wide = WidePath(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  DWORD wanted = hidden ? (attributes | FILE_ATTRIBUTE_HIDDEN) : (attributes & ~DWORD{FILE_ATTRIBUTE_HIDDEN});
  if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
  return ::SetFileAttributesW(wide.c_str(), wanted) != 0;
}

bool IsFileHidden(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(WidePath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
}

std::vector<FileHolder> ListProcessesHoldingFile(const std::string& path) {
  std::vector<FileHolder> holders;
  if (::GetFileAttributesW(WidePath(path).c_str()) == INVALID_FILE_ATTRIBUTES) return holders;
  DWORD session = 0;
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  if (::RmStartSession(&session, 0, key) != ERROR_SUCCESS) return holders;
  const std::wstring wide = WidePath(path);
  LPCWSTR files[] = {wide.c_str()};
  if (::RmRegisterResources(session, 1, files, 0, nullptr, 0, nullptr) == ERROR_SUCCESS) {
    std::vector<RM_PROCESS_INFO> infos(10);
    for (int tries = 0; tries < 5; ++tries) {
      UINT needed = 0;
      UINT count = static_cast<UINT>(infos.size());
      DWORD reasons = 0;
      const DWORD rc = ::RmGetList(session, &needed, &count, infos.data(), &reasons);
      if (rc == ERROR_MORE_DATA) {
        infos.resize(needed + 4);  // the list may grow between the calls
        continue;
      }
      if (rc == ERROR_SUCCESS) {
        for (UINT i = 0; i < count; ++i) {
          holders.push_back({static_cast<int>(infos[i].Process.dwProcessId), win32::Narrow(infos[i].strAppName)});
        }
      }
      break;
    }
  }
  ::RmEndSession(session);
  std::sort(holders.begin(), holders.end(), [](const FileHolder& a, const FileHolder& b) { return a.pid < b.pid; });
  return holders;
}

// ------------------------------------------------------------ target lock

namespace {

// The byte range that is locked: far beyond the pid text at the start, so
// that others can still read who holds it.
constexpr DWORD kLockOffsetHigh = 0x40000000;

// Byte-range locks belong to the handle; the tasks of this process are
// told apart here, as on every platform.
std::mutex& HeldTargetsMutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<std::string>& HeldTargets() {
  static std::set<std::string> held;
  return held;
}

// The pid the holder wrote into the lock file, 0 when none can be read.
int WrittenHolder(HANDLE h) {
  char text[32] = {};
  OVERLAPPED at{};
  DWORD n = 0;
  if (!::ReadFile(h, text, sizeof text - 1, &n, &at)) return 0;
  text[n] = '\0';
  return std::atoi(text);
}

bool SameFile(HANDLE h, const std::string& path) {
  ScopedHandle now(::CreateFileW(WidePath(path).c_str(), 0, win32::kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION a{}, b{};
  return now && ::GetFileInformationByHandle(h, &a) && ::GetFileInformationByHandle(now.get(), &b) &&
         a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace

struct DownloadTargetLockAccess {
  static std::unique_ptr<DownloadTargetLock> Make(intptr_t handle, std::string path) {
    return std::unique_ptr<DownloadTargetLock>(new DownloadTargetLock(handle, std::move(path)));
  }
};

DownloadTargetLock::DownloadTargetLock(intptr_t handle, std::string path)
    : handle_(handle), path_(std::move(path)) {}

DownloadTargetLock::~DownloadTargetLock() {
  // Deleted while still locked: a process that opened the old file before
  // sees that its file is no longer the one at the path.
  ::DeleteFileW(WidePath(path_).c_str());
  ::CloseHandle(H(handle_));
  std::lock_guard lock(HeldTargetsMutex());
  HeldTargets().erase(path_);
}

TargetLockResult LockDownloadTarget(const std::string& lock_path) {
  TargetLockResult result;
  {
    std::lock_guard lock(HeldTargetsMutex());
    if (!HeldTargets().insert(lock_path).second) {
      result.holder_pid = static_cast<int>(::GetCurrentProcessId());
      return result;
    }
  }
  for (int tries = 0; tries < 10; ++tries) {
    DWORD error = 0;
    ScopedHandle h = win32::OpenPlainFile(lock_path, GENERIC_READ | GENERIC_WRITE, win32::kShareAll, OPEN_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, &error);
    if (!h) {
      // A holder that just finished leaves the name pending deletion.
      if (error == ERROR_ACCESS_DENIED && tries < 9) {
        ::Sleep(10);
        continue;
      }
      result.error = static_cast<int>(error);
      break;
    }
    OVERLAPPED range{};
    range.OffsetHigh = kLockOffsetHigh;
    if (!::LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
      error = ::GetLastError();
      if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
        result.error = static_cast<int>(error);
        break;
      }
      result.holder_pid = WrittenHolder(h.get());
      // The holder has not written its id yet: look again.
      if (result.holder_pid == 0 && tries < 9) {
        ::Sleep(10);
        continue;
      }
      break;
    }
    // The file we locked must still be the one at the path (a holder that
    // just finished deletes it).
    if (!SameFile(h.get(), lock_path)) continue;
    const std::string pid = std::to_string(::GetCurrentProcessId()) + "\r\n";
    OVERLAPPED at{};
    DWORD written = 0;
    // The id in the file is for people and for the next claimant's message;
    // the lock itself holds either way.
    if (SetEndAt(h.get(), 0) == 0) {
      ::WriteFile(h.get(), pid.data(), static_cast<DWORD>(pid.size()), &written, &at);
    }
    result.lock = DownloadTargetLockAccess::Make(Native(h.release()), lock_path);
    return result;
  }
  std::lock_guard lock(HeldTargetsMutex());
  HeldTargets().erase(lock_path);
  return result;
}

}  // namespace oru
