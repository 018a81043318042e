/*
 * Win32 versions of the process helpers: thread and process ids, the running executable's path,
 * resources built into the executable, environment variables, and conversion of Unix seconds to
 * local calendar fields. Wide Windows results are turned into UTF-8 with win32::Narrow, and UTF-8
 * inputs are widened with win32::Widen.
 */
#include "platform/process_util.h"

#include <cstring>
#include <ctime>
#include <vector>

#include "platform/win32/wide.h"

// windows.h renames this to its W form; ours is a function of its own.
#undef GetEnvironmentVariable

namespace oru {

uint64_t CurrentThreadId() { return ::GetCurrentThreadId(); }

int CurrentProcessId() { return static_cast<int>(::GetCurrentProcessId()); }

std::string OwnExecutablePath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    // A result equal to the buffer size means the path may have been cut, so the buffer doubles:
    // 260, 520 and so on up to 33280 units. A failing call, or a result that still fills 33280
    // units, gives an empty string.
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return win32::Narrow(std::wstring_view(buffer.data(), n));
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

namespace {

std::optional<std::string> ResourceBytes(const wchar_t* type, WORD id) {
  HRSRC found = ::FindResourceW(nullptr, MAKEINTRESOURCEW(id), type);
  if (found == nullptr) return std::nullopt;
  HGLOBAL loaded = ::LoadResource(nullptr, found);
  const void* data = loaded != nullptr ? ::LockResource(loaded) : nullptr;
  if (data == nullptr) return std::nullopt;
  return std::string(static_cast<const char*>(data), ::SizeofResource(nullptr, found));
}

#pragma pack(push, 2)
// Packed to 2 so the structs match the layout stored in a group resource: a 6-byte header followed
// by 14-byte entries.
struct IconGroupHeader {
  WORD reserved;
  WORD type;
  WORD count;
};
struct IconGroupEntry {
  BYTE width;
  BYTE height;
  BYTE colors;
  BYTE reserved;
  WORD planes;
  WORD bit_count;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

}  // namespace

std::optional<std::string> ReadOwnResource(std::string_view type, int id) {
  // Resource ids are 16-bit, so only 1 through 65535 can be looked up; zero, negative and larger
  // ids give nullopt.
  if (id <= 0 || id > 0xFFFF) return std::nullopt;
  const WORD number = static_cast<WORD>(id);
  if (type == "ICON") {
    // The icon group names its images; the first one is the icon's file
    // data (a PNG for the program's icon).
    std::optional<std::string> group = ResourceBytes(RT_GROUP_ICON, number);
    if (!group || group->size() < sizeof(IconGroupHeader) + sizeof(IconGroupEntry)) return std::nullopt;
    IconGroupEntry first;
    // Copied out rather than cast, because the entry starts at byte 6 of the resource data and
    // need not be aligned.
    std::memcpy(&first, group->data() + sizeof(IconGroupHeader), sizeof first);
    return ResourceBytes(RT_ICON, first.id);
  }
  return ResourceBytes(win32::Widen(type).c_str(), number);
}

std::optional<std::string> GetEnvironmentVariable(const char* name) {
  const std::wstring wide_name = win32::Widen(name);
  std::vector<wchar_t> buffer(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set, but empty
    }
    if (n < buffer.size()) return win32::Narrow(std::wstring_view(buffer.data(), n));
    // When the buffer is too small, the call returns the size it needs including the terminator.
    // For a 300-character value it returns 301, and the next round fits with n = 300 < 301.
    buffer.resize(n);
  }
}

LocalDateTime ToLocalDateTime(int64_t unix_seconds) {
  __time64_t t = static_cast<__time64_t>(unix_seconds);
  struct tm tm_local{};
  _localtime64_s(&tm_local, &t);
  LocalDateTime out;
  // struct tm counts years from 1900 and months from 0, while its day of the month already starts
  // at 1.
  out.year = tm_local.tm_year + 1900;
  out.month = tm_local.tm_mon + 1;
  out.day = tm_local.tm_mday;
  out.hour = tm_local.tm_hour;
  out.minute = tm_local.tm_min;
  out.second = tm_local.tm_sec;
  return out;
}

}  // namespace oru
