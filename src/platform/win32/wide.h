#pragma once
// The Win32 edge of the platform layer: the program speaks UTF-8, Windows
// speaks UTF-16, and every handle is owned by a small RAII type so no path
// leaks one into a child process or past an error return. Only win32/*.cpp
// include this header.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

namespace oru::win32 {

// UTF-8 -> UTF-16. Invalid UTF-8 sequences become U+FFFD.
std::wstring Widen(std::string_view utf8);
// UTF-16 -> UTF-8. Unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view utf16);
// A NUL-terminated UTF-16 buffer (e.g. from a Windows call) -> UTF-8.
std::string Narrow(const wchar_t* utf16);

// "<what>: <system message> (error N)" for a Win32 error code.
std::string ErrorText(std::string_view what, DWORD error);
// The system message for `error`, without a trailing newline or period;
// "error N" when the system has none.
std::string SystemMessage(DWORD error);
// ErrorText for GetLastError(); call it right after the failing call.
inline std::string LastErrorText(std::string_view what) {
  return ErrorText(what, ::GetLastError());
}

// A kernel HANDLE. Both NULL and INVALID_HANDLE_VALUE count as "none", since
// CreateFileW reports failure with one and most other calls with the other.
class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE h) : h_(h) {}
  ScopedHandle(ScopedHandle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.h_, nullptr));
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() { Reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  explicit operator bool() const { return valid(); }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void Reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }
  // For out-parameters: closes the held handle and returns its slot.
  HANDLE* Receive() {
    Reset();
    return &h_;
  }

 private:
  HANDLE h_ = nullptr;
};

// An open registry key. Predefined roots (HKEY_LOCAL_MACHINE...) may be held
// too: RegCloseKey on them is harmless.
class ScopedRegKey {
 public:
  ScopedRegKey() = default;
  explicit ScopedRegKey(HKEY k) : k_(k) {}
  ScopedRegKey(ScopedRegKey&& other) noexcept : k_(std::exchange(other.k_, nullptr)) {}
  ScopedRegKey& operator=(ScopedRegKey&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.k_, nullptr));
    return *this;
  }
  ScopedRegKey(const ScopedRegKey&) = delete;
  ScopedRegKey& operator=(const ScopedRegKey&) = delete;
  ~ScopedRegKey() { Reset(); }

  HKEY get() const { return k_; }
  bool valid() const { return k_ != nullptr; }
  explicit operator bool() const { return valid(); }
  HKEY release() { return std::exchange(k_, nullptr); }
  void Reset(HKEY k = nullptr) {
    if (k_ != nullptr) ::RegCloseKey(k_);
    k_ = k;
  }
  HKEY* Receive() {
    Reset();
    return &k_;
  }

 private:
  HKEY k_ = nullptr;
};

// Memory from LocalAlloc (FormatMessageW, ConvertSidToStringSidW,
// security descriptors...).
template <typename T>
class ScopedLocal {
 public:
  ScopedLocal() = default;
  explicit ScopedLocal(T* p) : p_(p) {}
  ScopedLocal(ScopedLocal&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ScopedLocal& operator=(ScopedLocal&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.p_, nullptr));
    return *this;
  }
  ScopedLocal(const ScopedLocal&) = delete;
  ScopedLocal& operator=(const ScopedLocal&) = delete;
  ~ScopedLocal() { Reset(); }

  T* get() const { return p_; }
  void Reset(T* p = nullptr) {
    if (p_ != nullptr) ::LocalFree(reinterpret_cast<HLOCAL>(p_));
    p_ = p;
  }
  T** Receive() {
    Reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

// A module loaded with LoadLibraryW (optional system DLLs looked up with
// GetProcAddress).
class ScopedModule {
 public:
  ScopedModule() = default;
  explicit ScopedModule(HMODULE m) : m_(m) {}
  ScopedModule(ScopedModule&& other) noexcept : m_(std::exchange(other.m_, nullptr)) {}
  ScopedModule& operator=(ScopedModule&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.m_, nullptr));
    return *this;
  }
  ScopedModule(const ScopedModule&) = delete;
  ScopedModule& operator=(const ScopedModule&) = delete;
  ~ScopedModule() { Reset(); }

  HMODULE get() const { return m_; }
  bool valid() const { return m_ != nullptr; }
  void Reset(HMODULE m = nullptr) {
    if (m_ != nullptr) ::FreeLibrary(m_);
    m_ = m;
  }

 private:
  HMODULE m_ = nullptr;
};

// Loads a DLL from the system folder only (never the current or the
// application folder, which another user might control).
ScopedModule LoadSystemLibrary(const wchar_t* name);

// GetProcAddress cast to the function type, nullptr when absent.
template <typename Fn>
Fn GetProc(HMODULE module, const char* name) {
  if (module == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

// A Win32 path from a UTF-8 one, with '/' turned into '\\'.
std::wstring WidePath(std::string_view utf8_path);

}  // namespace oru::win32
