/*
 * Tests the Windows process helpers: running an executable with exact arguments and its exit code,
 * refusing files that are missing, fail a digest or are held open for writing, capturing both
 * output streams, finding and ending processes by path, and writing a crash record and minidump.
 * The test executable is its own child. ProcessChild.Run is skipped in a normal run and acts out a
 * role only when ChildRole gives one. The other tests start the executable through RunChild, or
 * set ORU_TEST_CHILD just around a direct start and clear it right after.
 */
#include "platform/process_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/crash_signals.h"
#include "platform/process_util.h"
#include "platform/win32/test_child.h"

namespace oru {
namespace {

using oru::testing::ChildArguments;
using oru::testing::ChildRole;
using oru::testing::EndChild;
using oru::testing::RunChild;
using oru::testing::TempFolder;

// Reads the file as raw bytes. The path goes through WidePath so non-ASCII folder names still
// open.
std::string ReadFile(const std::string& path) {
  std::ifstream in(std::filesystem::path(win32::WidePath(path)), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The second process. Roles:
//   echo <file> <code> <args...>  writes the arguments it got, one a line, exits <code>
//   print                         writes to standard output and error, exits 3
//   sleep                         sleeps for a minute
//   crash <record> <dump>         installs the crash capture and writes through null
TEST(ProcessChild, Run) {
  std::optional<std::string> role = ChildRole();
  // In an ordinary test run there is no role, so this test is skipped rather than acting as a
  // child.
  if (!role) GTEST_SKIP() << "only as a child process";
  std::vector<std::string> args = ChildArguments();
  // Argument layout: args[0] is the output file, args[1] the exit code, and every argument after
  // those is echoed.
  if (*role == "echo" && args.size() >= 2) {
    std::ofstream out(std::filesystem::path(win32::WidePath(args[0])), std::ios::binary);
    for (size_t i = 2; i < args.size(); ++i) out << args[i] << '\n';
    out.close();
    EndChild(std::stoi(args[1]));
  }
  if (*role == "print") {
    std::fputs("to stdout\n", stdout);
    // Stdout is flushed so its line leaves the buffer before the stderr line is written.
    std::fflush(stdout);
    std::fputs("to stderr\n", stderr);
    EndChild(3);
  }
  if (*role == "sleep") {
    ::Sleep(60000);
    EndChild(0);
  }
  if (*role == "crash" && args.size() == 2) {
    CrashSignalSetup setup;
    setup.record_path = args[0];
    setup.dump_path = args[1];
    // Exit code 100 separates a failed install from the fault itself.
    if (!InstallCrashSignals(setup)) EndChild(100);
    // This state must show up in the record; the crash test below checks for it.
    PublishCrashState("value.step=crash\n");
    // volatile keeps the null write from being optimised away. EndChild(101) is reached only if
    // the fault did not end the process.
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    EndChild(101);
  }
  // An unknown role, or a role given the wrong number of arguments, falls through to here.
  EndChild(99);
}

TEST(RunExeWin32, ArgumentsArriveExactlyAndTheExitCodeComesBack) {
  TempFolder dir;
  // Every case reuses this one file, and each child run rewrites it.
  const std::string out = dir.path() + "\\args.txt";
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  // The cases cover an empty argument, embedded quotes, backslashes before quotes and at the end,
  // shell metacharacters, and UTF-8 text. Exit codes run up to 0x7FFF (32767).
  const std::vector<Case> cases = {
      {{"plain", "two words", ""}, 0},
      {{"quote\"inside", "\"", "a\\\"b"}, 7},
      {{"trailing\\", "two\\\\", "with space\\", "\\\\server\\share"}, 255},
      {{"tab\there", "new\nline", "percent %PATH%", "caret^&|<>"}, 1},
      {{"\xC3\xBCnic\xC3\xB6" "de", "\xE6\x97\xA5\xE6\x9C\xAC"}, 0x7FFF},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {out, std::to_string(c.code)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(RunChild("ProcessChild.Run", "echo", argv), c.code);
    std::string expected;
    for (const std::string& a : c.args) expected += a + "\n";
    // On a mismatch, the joined command line is printed to show how the arguments were quoted.
    EXPECT_EQ(ReadFile(out), expected) << JoinCommandLine(c.args);
  }
}

TEST(RunExeWin32, RefusesWhatCannotBeRunSafely) {
  TempFolder dir;
  int err = 0;
  RunExeOptions options;
  options.start_error = &err;
  EXPECT_EQ(RunExe(dir.path() + "\\missing.exe", {}, options), -1);
  EXPECT_EQ(err, ERROR_FILE_NOT_FOUND);

  // A digest that does not match: nothing starts.
  options.expected_md5 = "00000000000000000000000000000000";
  // The filter matches no tests, so even a wrongly started child would do nothing.
  EXPECT_EQ(RunExe(OwnExecutablePath(), {"--gtest_filter=None"}, options), -1);
  EXPECT_NE(err, 0);

  // A file someone holds open for writing is refused before the start.
  const std::string held = dir.path() + "\\held.exe";
  std::filesystem::copy_file(std::filesystem::path(win32::WidePath(OwnExecutablePath())),
                             std::filesystem::path(win32::WidePath(held)));
  win32::ScopedHandle writer(::CreateFileW(win32::WidePath(held).c_str(), GENERIC_WRITE, FILE_SHARE_READ |
                                           FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(writer.valid());
  // These options carry no digest, so the open write handle is the only reason left for a refusal.
  RunExeOptions plain;
  plain.start_error = &err;
  EXPECT_EQ(RunExe(held, {"--gtest_filter=None"}, plain), -1);
  EXPECT_EQ(err, ERROR_SHARING_VIOLATION);
}

TEST(RunAndCaptureWin32, CapturesBothStreamsAndTheExitCode) {
  ::SetEnvironmentVariableW(L"ORU_TEST_CHILD", L"print");
  std::string output;
  int code = -1;
  bool started = RunAndCapture(OwnExecutablePath(), {"--gtest_filter=ProcessChild.Run"}, &output, &code);
  ::SetEnvironmentVariableW(L"ORU_TEST_CHILD", nullptr);
  ASSERT_TRUE(started);
  EXPECT_EQ(code, 3);
  EXPECT_NE(output.find("to stdout"), std::string::npos) << output;
  EXPECT_NE(output.find("to stderr"), std::string::npos) << output;

  // code still held 3 from the first call, so seeing -1 here shows that a failed start resets it.
  EXPECT_FALSE(RunAndCapture("no-such-tool-here", {}, &output, &code));
  EXPECT_EQ(code, -1);
}

TEST(ProcessListWin32, FindsAndEndsRunningCopiesButNeverItself) {
  TempFolder dir;
  // The copy runs under a different path, so a lookup by this path cannot match the test process
  // itself.
  const std::string copy = dir.path() + "\\sleeper.exe";
  std::filesystem::copy_file(std::filesystem::path(win32::WidePath(OwnExecutablePath())),
                             std::filesystem::path(win32::WidePath(copy)));
  ::SetEnvironmentVariableW(L"ORU_TEST_CHILD", L"sleep");
  DetachedStartOptions options;
  int pid = StartDetached(copy, {"--gtest_filter=ProcessChild.Run"}, options);
  ::SetEnvironmentVariableW(L"ORU_TEST_CHILD", nullptr);
  ASSERT_GT(pid, 0);

  std::vector<int> pids;
  // Polls up to 100 times at 50 ms each, about 5 s, for the detached child to show up.
  for (int i = 0; i < 100 && !GetRunningProcesses(copy, &pids); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pids, std::vector<int>{pid});
  // The folder matches what is inside it; another letter case does not.
  EXPECT_TRUE(GetRunningProcesses(dir.path() + "\\", &pids));
  std::string upper = copy;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(GetRunningProcesses(upper, &pids));
  // The test process runs from this path, so false shows the caller is left out of the list.
  EXPECT_FALSE(GetRunningProcesses(OwnExecutablePath(), &pids));

  TerminateAllRunningProcesses({0x7FFFFFF0, pid});
  EXPECT_FALSE(GetRunningProcesses(copy, &pids));
}

TEST(CrashCaptureWin32, AFaultWritesTheRecordAndAMinidump) {
  TempFolder dir;
  const std::string record = dir.path() + "\\crash.rec";
  const std::string dump = dir.path() + "\\crash.dmp";
  int code = RunChild("ProcessChild.Run", "crash", {record, dump});
  // The signed exit code is compared as unsigned. The record below holds the same status in
  // decimal: 0xC0000005 = 3221225477.
  EXPECT_EQ(static_cast<unsigned>(code), 0xC0000005u);
  std::string text = ReadFile(record);
  // rfind at position 0 checks only that the text starts with this header.
  EXPECT_EQ(text.rfind("oru-crash-record 1\n", 0), 0u) << text;
  EXPECT_NE(text.find("\ncode=3221225477\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nvalue.step=crash\nvalue.closetype=5\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nmodule="), std::string::npos) << text;
  // A minidump file begins with the four-byte signature "MDMP".
  EXPECT_EQ(ReadFile(dump).substr(0, 4), "MDMP");
}

}  // namespace
}  // namespace oru
