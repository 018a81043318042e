/*
 * UTF-8/UTF-16 conversion and Win32 error text for the platform layer. Each conversion calls the
 * system converter twice, once to size the result and once to fill it. ErrorText builds on
 * SystemMessage. LoadSystemLibrary and WidePath turn names and paths into the forms Windows calls
 * take.
 */
#include "platform/win32/wide.h"

#include <string>

namespace oru::win32 {

std::wstring Widen(std::string_view utf8) {
  // An empty input returns early, because the converter treats a zero length as an error.
  if (utf8.empty()) return {};
  // With an explicit length and no output buffer, the call returns the needed number of UTF-16
  // units, with no terminating NUL counted.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                      nullptr, 0);
  // A zero or negative result means the conversion failed, and the caller gets an empty string.
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                      nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

// A null pointer gives an empty string instead of building a view from it.
std::string Narrow(const wchar_t* utf16) {
  return utf16 == nullptr ? std::string() : Narrow(std::wstring_view(utf16));
}

std::string SystemMessage(DWORD error) {
  wchar_t* buffer = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the call LocalAlloc the text and store its address
  // through &buffer. The ScopedLocal below frees it on every return.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  ScopedLocal<wchar_t> owned(buffer);
  if (n == 0 || buffer == nullptr) return "error " + std::to_string(error);
  std::string text = Narrow(std::wstring_view(buffer, n));
  // Trims trailing line breaks, spaces and periods, so "Some message.\r\n" becomes "Some message".
  // If nothing is left, the numeric form is used.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '.')) {
    text.pop_back();
  }
  return text.empty() ? "error " + std::to_string(error) : text;
}

std::string ErrorText(std::string_view what, DWORD error) {
  std::string text(what);
  text += ": ";
  text += SystemMessage(error);
  // Example: ErrorText("open", 2) gives "open: <message> (error 2)".
  text += " (error " + std::to_string(error) + ")";
  return text;
}

ScopedModule LoadSystemLibrary(const wchar_t* name) {
  // A full path works on every Windows version; LOAD_LIBRARY_SEARCH_SYSTEM32
  // needs an update on Windows 7.
  wchar_t dir[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  // Zero means the call failed. A value of MAX_PATH or more is the size the path would need, so
  // the buffer holds no complete path.
  if (n == 0 || n >= MAX_PATH) return ScopedModule();
  std::wstring path(dir, n);
  path += L'\\';
  path += name;
  return ScopedModule(::LoadLibraryW(path.c_str()));
}

std::wstring WidePath(std::string_view utf8_path) {
  std::wstring w = Widen(utf8_path);
  for (wchar_t& c : w) {
    // Only separators change, so "a/b\\c" becomes "a\\b\\c".
    if (c == L'/') c = L'\\';
  }
  return w;
}

}  // namespace oru::win32
