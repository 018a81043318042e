/*
 * Test helpers that give one win32 test a uniquely named folder under the temporary folder and
 * delete the whole tree when the TestDir is destroyed. WriteForTesting and ReadForTesting take
 * UTF-8 paths, usually from Child, and go through WidePath, so '/' works as a separator too.
 */
#pragma once
// A fresh folder in the temporary folder for one win32 test, removed with
// everything in it afterwards. Tests only.

#include <gtest/gtest.h>

#include <string>

#include "platform/win32/wide.h"

namespace oru::win32 {

// Walks the folder depth first and removes the folder itself last, once it is empty; each removal
// is best effort and its result is ignored.
inline void RemoveTreeForTesting(const std::wstring& dir) {
  WIN32_FIND_DATAW found{};
  HANDLE find = ::FindFirstFileW((dir + L"\\*").c_str(), &found);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = dir + L"\\" + name;
      ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      // A folder that is a reparse point (a junction or link) is removed as the link itself and
      // never entered, so the walk cannot reach files outside the tree.
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
          (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        RemoveTreeForTesting(path);
      } else if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        ::RemoveDirectoryW(path.c_str());
      } else {
        ::DeleteFileW(path.c_str());
      }
    } while (::FindNextFileW(find, &found));
    ::FindClose(find);
  }
  ::RemoveDirectoryW(dir.c_str());
}

class TestDir {
 public:
  TestDir() {
    wchar_t temp[MAX_PATH + 2] = {};
    ::GetTempPathW(MAX_PATH + 2, temp);
    // Names join process id, tick count and attempt number, e.g. "oru-test-4120-987654-0".
    // CreateDirectoryW fails on an existing name, so a taken name moves on to the next i, for up
    // to 100 tries.
    for (int i = 0; path_.empty() && i < 100; ++i) {
      std::wstring candidate = std::wstring(temp) + L"oru-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                               std::to_wstring(::GetTickCount64()) + L"-" + std::to_wstring(i);
      if (::CreateDirectoryW(candidate.c_str(), nullptr)) path_ = Narrow(candidate);
    }
    EXPECT_FALSE(path_.empty()) << "no test folder";
  }
  ~TestDir() { RemoveTreeForTesting(Widen(path_)); }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  // Without a trailing separator.
  const std::string& path() const { return path_; }
  std::string Child(const std::string& relative) const { return path_ + "\\" + relative; }

 private:
  std::string path_;
};

inline void WriteForTesting(const std::string& path, const std::string& data) {
  // CREATE_ALWAYS truncates an existing file, and share mode 0 keeps it to this one handle while
  // writing.
  ScopedHandle h(::CreateFileW(WidePath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(h.valid()) << LastErrorText(path);
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(h.get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr));
}

inline std::string ReadForTesting(const std::string& path) {
  ScopedHandle h(::CreateFileW(WidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  // A fixed marker rather than an empty string, so a test can tell a missing file from an empty
  // one.
  if (!h) return "<missing>";
  std::string data;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(h.get(), buf, sizeof buf, &n, nullptr) && n > 0) data.append(buf, n);
  return data;
}

}  // namespace oru::win32
