#pragma once
// The win32 tests start their own test program again as a second process:
// the parent sets ORU_TEST_CHILD to a role and runs one test of the child
// program (--gtest_filter), which reads its arguments after "--" and ends
// the process with its own exit code. Only win32 tests include this.

// First: it defines WIN32_LEAN_AND_MEAN and NOMINMAX before windows.h.
#include "platform/win32/wide.h"

#include <shellapi.h>
// windows.h renames this to its W form; ours is declared in process_util.h.
#undef GetEnvironmentVariable

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_control.h"
#include "platform/process_util.h"

namespace oru::testing {

inline constexpr char kChildRoleVariable[] = "ORU_TEST_CHILD";

// The role this process was started for; nullopt in the parent.
inline std::optional<std::string> ChildRole() { return GetEnvironmentVariable(kChildRoleVariable); }

// The arguments after "--" on this process's command line.
inline std::vector<std::string> ChildArguments() {
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> out;
  bool after = false;
  for (int i = 0; argv != nullptr && i < count; ++i) {
    if (after) out.push_back(win32::Narrow(argv[i]));
    if (std::wstring_view(argv[i]) == L"--") after = true;
  }
  if (argv != nullptr) ::LocalFree(argv);
  return out;
}

// Runs the test `filter` of this program as a child in `role` with
// `arguments`, waits and returns its exit code (-1: not started).
inline int RunChild(const std::string& filter, const std::string& role, const std::vector<std::string>& arguments) {
  ::SetEnvironmentVariableW(win32::Widen(kChildRoleVariable).c_str(), win32::Widen(role).c_str());
  std::vector<std::string> argv = {"--gtest_filter=" + filter, "--"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  RunExeOptions options;
  options.skip_lock = true;
  int code = RunExe(OwnExecutablePath(), argv, options);
  ::SetEnvironmentVariableW(win32::Widen(kChildRoleVariable).c_str(), nullptr);
  return code;
}

// A fresh folder under the temporary folder, removed with its contents.
class TempFolder {
 public:
  TempFolder() {
    std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int i = 0; i < 1000 && path_.empty(); ++i) {
      std::filesystem::path candidate =
          base / ("oru-w32-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(::GetTickCount()) + "-" +
                  std::to_string(i));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) path_ = candidate.string();
    }
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Ends the child at once with `code`, whatever gtest would say.
[[noreturn]] inline void EndChild(int code) {
  std::fflush(nullptr);
  ::ExitProcess(static_cast<UINT>(code));
}

}  // namespace oru::testing
