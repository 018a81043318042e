#include "platform/process_util.h"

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
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return win32::Narrow(std::wstring_view(buffer.data(), n));
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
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
    buffer.resize(n);
  }
}

LocalDateTime ToLocalDateTime(int64_t unix_seconds) {
  __time64_t t = static_cast<__time64_t>(unix_seconds);
  struct tm tm_local{};
  _localtime64_s(&tm_local, &t);
  LocalDateTime out;
  out.year = tm_local.tm_year + 1900;
  out.month = tm_local.tm_mon + 1;
  out.day = tm_local.tm_mday;
  out.hour = tm_local.tm_hour;
  out.minute = tm_local.tm_min;
  out.second = tm_local.tm_sec;
  return out;
}

}  // namespace oru
