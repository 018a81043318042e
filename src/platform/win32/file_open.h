#pragma once
// Opening files in folders another user might reach: never through a
// reparse point (symbolic link, junction, mount point) at the last
// component, and only plain disk files. Only win32/*.cpp include this.

#include <cstdint>
#include <string>

#include "platform/win32/wide.h"

namespace oru::win32 {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Why the file open on `h` is not a plain file: 0 when it is one, else a
// Win32 error code (ERROR_ACCESS_DENIED for a folder, ERROR_CANT_ACCESS_FILE
// for a reparse point, ERROR_INVALID_PARAMETER for a pipe or a device).
inline DWORD NotAPlainFile(HANDLE h) {
  if (::GetFileType(h) != FILE_TYPE_DISK) return ERROR_INVALID_PARAMETER;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return ::GetLastError();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return ERROR_CANT_ACCESS_FILE;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return ERROR_ACCESS_DENIED;
  return 0;
}

// CreateFileW on the reparse point itself (never its target), then the
// plain-file check. On failure the handle is empty and `*error` (optional)
// holds the reason.
inline ScopedHandle OpenPlainFile(const std::string& path, DWORD access, DWORD share, DWORD disposition,
                                  DWORD attributes, DWORD* error) {
  const std::wstring wide = WidePath(path);
  // Checked before the open as well: not every file system honours
  // FILE_FLAG_OPEN_REPARSE_POINT when a file may be created (Wine follows
  // a link then), and the check after the open covers a swap in between.
  const DWORD before = ::GetFileAttributesW(wide.c_str());
  if (before != INVALID_FILE_ATTRIBUTES && (before & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    if (error != nullptr) *error = ERROR_CANT_ACCESS_FILE;
    return ScopedHandle();
  }
  ScopedHandle h(::CreateFileW(wide.c_str(), access, share, nullptr, disposition,
                               attributes | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  DWORD err = h ? 0 : ::GetLastError();
  if (h) {
    err = NotAPlainFile(h.get());
    if (err != 0) h.Reset();
  }
  if (error != nullptr) *error = err;
  return h;
}

// Writes all of `size` bytes at the current position.
inline bool WriteAllTo(HANDLE h, const char* data, size_t size) {
  while (size > 0) {
    const DWORD chunk = size > (DWORD{1} << 30) ? (DWORD{1} << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!::WriteFile(h, data, chunk, &written, nullptr) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

// FILETIME (100 ns since 1601) -> Unix seconds and the sub-second part.
inline void FileTimeToUnix(const FILETIME& ft, int64_t* seconds, int64_t* nanoseconds) {
  const uint64_t ticks = (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
  constexpr uint64_t kEpochDelta = 116444736000000000ULL;  // 1601 -> 1970 in 100 ns
  const int64_t since = static_cast<int64_t>(ticks) - static_cast<int64_t>(kEpochDelta);
  int64_t s = since / 10000000;
  int64_t rest = since % 10000000;
  if (rest < 0) {
    rest += 10000000;
    --s;
  }
  *seconds = s;
  *nanoseconds = rest * 100;
}

}  // namespace oru::win32
