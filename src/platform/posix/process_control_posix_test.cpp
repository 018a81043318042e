/*
 * Tests the POSIX process-control layer through its public calls: blocking runs with RunExe,
 * non-waiting starts, process listing and termination, captured runs, command-line joining and
 * desktop launchers. Most tests copy a system program into a ScopedTempDir so the test controls
 * its path, owner and mode. Each test then checks return values, errno-style start errors and
 * exact log lines gathered by LogCapture. The RunningPrograms fixture starts two sleep copies
 * before each of its tests. The DesktopShortcut fixture swaps the process locations in SetUp and
 * puts them back in TearDown. TestClock scaling lets the time-bound paths finish in milliseconds.
 */
#include "platform/process_control.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/locations.h"
#include "platform/process_util.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/scoped_temp_dir.h"
#include "support/test_clock.h"
#include "support/test_data.h"

namespace oru {
namespace {

namespace fs = std::filesystem;
using oru::testing::ChildOptions;
using oru::testing::ChildProcess;
using oru::testing::LogCapture;
using oru::testing::ReadFileForTesting;
using oru::testing::ScopedTempDir;
using oru::testing::TestClock;
using oru::testing::WaitUntil;

// A private copy of a system program: owned by us, writable by us only, so
// RunExe's checks pass, and with a path the test controls.
std::string CopyProgram(const std::string& from, const std::string& to) {
  // Parent folders are created so nested targets such as pkg/setup work, and overwrite_existing
  // lets a later copy replace an earlier one.
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  ::chmod(to.c_str(), 0755);
  return to;
}

// Every RunExe test gets its own pkg/setup copy, so no two tests share or change one executable.
std::string ShellCopy(const ScopedTempDir& dir) { return CopyProgram("/bin/sh", dir.Child("pkg/setup")); }

TEST(RunExe, ReturnsExitCodesAndLogsTheRun) {
  ScopedTempDir dir;
  std::string sh = ShellCopy(dir);
  struct Case {
    std::string script;
    int code;
  };
  // With kill -SEGV $$ the shell kills itself, and RunExe reports a signal death as 128 plus the
  // signal number; on Linux, where SIGSEGV is 11, that is 139.
  const Case cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 8", 8}, {"kill -SEGV $$", 128 + SIGSEGV}};
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_EQ(RunExe(sh, {"-c", c.script}), c.code) << c.script;
    // The log line shows the parameters joined with quoting, so the script, which holds a space,
    // is quoted while -c is not. Default options log as hide 0 and block 1, and a count of 1 means
    // each run logs its start only once.
    EXPECT_EQ(log.Count("[INFO] RunExe: \n path=[" + sh + "] \n param=[-c \"" + c.script + "\"] \n hide=[0], block=[1]."),
              1)
        << log.All();
    EXPECT_EQ(log.Count("[INFO] RunExe ret=[" + std::to_string(c.code) + "]."), 1) << log.All();
  }
}

TEST(RunExe, HandsEveryArgumentOverUnchanged) {
  ScopedTempDir dir;
  std::string sh = ShellCopy(dir);
  std::string out = dir.Child("args.txt");
  const std::vector<std::string> passed = {"a b", "\"quoted\"", "; rm -rf /", "$(id)", "", "/DIR=\"C:\\x y\""};
  // "sh" becomes $0, so "$@" holds only the passed list. Each argument is printed in brackets, so
  // an empty argument shows as [] and any split, merged, expanded or dropped argument changes the
  // file.
  std::vector<std::string> args = {"-c", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > " + out, "sh"};
  args.insert(args.end(), passed.begin(), passed.end());
  ASSERT_EQ(RunExe(sh, args), 0);
  std::string expected;
  for (const std::string& a : passed) expected += "[" + a + "]\n";
  EXPECT_EQ(ReadFileForTesting(out), expected);
}

TEST(RunExe, RefusesWhatItCannotStartOrTrust) {
  ScopedTempDir dir;
  std::string sh = ShellCopy(dir);
  std::string marker = dir.Child("ran");
  std::vector<std::string> args = {"-c", "touch " + marker};
  std::string link = dir.Child("link");
  // The link points at a program that runs fine on its own, yet the case below expects ELOOP, so
  // RunExe must refuse the link itself.
  fs::create_symlink(sh, link);
  // This second copy is made group-writable (0775), and its case carries its own correct digest,
  // so the EPERM refusal comes from the mode alone.
  std::string shared = CopyProgram("/bin/sh", dir.Child("shared/setup"));
  ::chmod(shared.c_str(), 0775);
  std::string md5 = oru::testing::Md5Hex(ReadFileForTesting(sh));

  struct Case {
    const char* name;
    std::string path;
    std::string expected_md5;
    int error;
  };
  // The digest cases show that expected_md5 is a comma-separated list whose entries must each
  // equal the whole digest. A digest wrapped in extra characters, or split across two entries,
  // does not match.
  const Case cases[] = {
      {"missing", dir.Child("nothing"), "", ENOENT},
      {"symlink", link, "", ELOOP},
      {"folder", dir.path(), "", EACCES},
      {"wrong digest", sh, std::string(32, '0'), EBADMSG},
      {"digest inside a longer entry", sh, "00" + md5 + "00", EBADMSG},
      {"digest made of two entries", sh, md5.substr(0, 16) + "," + md5.substr(16), EBADMSG},
      {"group-writable", shared, oru::testing::Md5Hex(ReadFileForTesting(shared)), EPERM},
  };
  for (const Case& c : cases) {
    LogCapture log;
    int error = 0;
    RunExeOptions options;
    options.expected_md5 = c.expected_md5;
    options.start_error = &error;
    EXPECT_EQ(RunExe(c.path, args, options), -1) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(log.Count("[ERROR] RunExe failed! err=[" + std::to_string(c.error) + "]"), 1) << c.name << log.All();
    // The marker is created only by the script, so its absence proves the program never started
    // for any refused case.
    EXPECT_FALSE(fs::exists(marker)) << c.name;
  }
}

TEST(RunExe, AcceptsAnyListedDigestInAnyCase) {
  ScopedTempDir dir;
  std::string sh = ShellCopy(dir);
  std::string md5 = oru::testing::Md5Hex(ReadFileForTesting(sh));  // upper case
  std::string lower = md5;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The lists cover one or two entries, a separator of comma or comma plus space, and both letter
  // cases. The 32 'a' entry is a non-matching digest placed before the real one.
  for (const std::string& list : {md5, lower, std::string(32, 'a') + "," + md5, std::string(32, 'a') + ", " + lower}) {
    RunExeOptions options;
    options.expected_md5 = list;
    EXPECT_EQ(RunExe(sh, {"-c", "exit 5"}, options), 5) << list;
  }
}

TEST(RunExe, RefusesAFileSomeoneHoldsOpenForWriting) {
  ScopedTempDir dir;
  std::string sh = ShellCopy(dir);
  std::string marker = dir.Child("ran");
  // Opening the copy for writing makes RunExe fail with ETXTBSY. After the writer closes, the same
  // options succeed, so the check runs at each call rather than being remembered.
  int writer = ::open(sh.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  int error = 0;
  RunExeOptions options;
  options.start_error = &error;
  EXPECT_EQ(RunExe(sh, {"-c", "touch " + marker}, options), -1);
  EXPECT_EQ(error, ETXTBSY);
  EXPECT_FALSE(fs::exists(marker));
  ::close(writer);
  EXPECT_EQ(RunExe(sh, {"-c", "touch " + marker}, options), 0);
  EXPECT_TRUE(fs::exists(marker));
}

// While the program runs, the kernel refuses to open the executing file for writing with ETXTBSY.
// A stop request then ends the run, and RunExe returns 128 plus SIGTERM.
TEST(RunExe, KeepsThePackageFromBeingOverwrittenWhileItRunsAndStopsOnRequest) {
  ScopedTempDir dir;
  std::string sh = ShellCopy(dir);
  std::string started = dir.Child("started");
  std::stop_source stop;
  int code = -2;
  std::thread runner([&] {
    RunExeOptions options;
    options.stop = stop.get_token();
    code = RunExe(sh, {"-c", "touch " + started + "; while :; do sleep 1; done"}, options);
  });
  // Waiting for the started marker makes sure the write attempt happens while the script is really
  // running.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(started); }));
  errno = 0;
  EXPECT_LT(::open(sh.c_str(), O_WRONLY | O_CLOEXEC), 0);
  EXPECT_EQ(errno, ETXTBSY);
  stop.request_stop();
  runner.join();
  EXPECT_EQ(code, 128 + SIGTERM);
}

// The orchestrator's fork install and product start do not wait: the
// program must run on its own, reaped by init, with our arguments.
TEST(StartDetached, StartsAProgramThatIsNotOurChild) {
  ScopedTempDir dir;
  std::string sh = ShellCopy(dir);
  std::string out = dir.Child("out.txt");
  // The script records its own pid, its parent pid, $1 and its working folder. It writes to .tmp
  // and then renames, so WaitUntil never sees a half-written file.
  std::string script = "echo \"$$ $PPID $1 $(pwd)\" > " + out + ".tmp; mv " + out + ".tmp " + out;
  DetachedStartOptions options;
  options.working_dir = dir.path();
  int pid = StartDetached(sh, {"-c", script, "sh", "x y"}, options);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(out); }));
  std::string text = ReadFileForTesting(out);
  // The first field is the script's own $$, so the returned pid belongs to the program itself.
  EXPECT_EQ(text.substr(0, text.find(' ')), std::to_string(pid));
  // The parent pid is not ours: the program was not left as this test's child.
  EXPECT_EQ(text.find(" " + std::to_string(::getpid()) + " "), std::string::npos) << text;
  EXPECT_NE(text.find(" x y " + dir.path()), std::string::npos) << text;

  int error = 0;
  // On failure StartDetached returns -1 and reports the errno through its fourth argument.
  EXPECT_EQ(StartDetached(dir.Child("missing"), {}, {}, &error), -1);
  EXPECT_EQ(error, ENOENT);
}

// The shell's numbers for starts that fail, taken from the failed start
// itself: above 32 only when the program started.
TEST(ShellStart, AnswersTheShellsNumbers) {
  ScopedTempDir dir;
  const std::string no_exec = dir.Child("plain.txt");
  oru::testing::WriteFileForTesting(no_exec, "text");
  ::chmod(no_exec.c_str(), 0644);
  const std::string sh = ShellCopy(dir);
  struct Case {
    const char* name;
    std::string path;
    int32_t number;
  };
  // A bare name such as "sh" gets 2, the same as a missing file, so ShellStart does not search
  // PATH. A file without execute permission gets 5.
  const Case cases[] = {
      {"started", sh, kShellStartSuccess},
      {"no such file", dir.Child("missing"), 2},
      {"no full path", "sh", 2},
      {"not executable", no_exec, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShellStart(c.path, {"-c", "exit 0"}, DetachedStartOptions{}), c.number);
  }
  // No opener on the PATH: "file not found", not a success.
  oru::testing::ScopedEnv path({{"PATH", dir.Child("empty").c_str()}});
  LogCapture log;
  EXPECT_EQ(ShellOpen("https://example.test/", DetachedStartOptions{}), 2);
  EXPECT_EQ(log.Count("[ERROR] StartDetached failed! path=[xdg-open] err=[2]"), 1) << log.All();
}

TEST(StartDetached, RunsAsTheDesktopUser) {
  // Switching uid and gid needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  ScopedTempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  std::string sh = CopyProgram("/bin/sh", dir.Child("pkg/setup"));
  ::chmod(dir.Child("pkg").c_str(), 0755);
  std::string out = dir.Child("who.txt");
  DesktopUser nobody{65534, 65534, "nobody", "/nonexistent"};
  DetachedStartOptions options;
  options.as_user = nobody;
  int pid = StartDetached(sh, {"-c", "echo \"$(id -u) $(id -g) $HOME $USER\" > " + out}, options);
  ASSERT_GT(pid, 0);
  // Waiting for a non-empty file matters because the shell creates the redirect target before echo
  // writes to it.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(out) && fs::file_size(out) > 0; }));
  EXPECT_EQ(ReadFileForTesting(out), "65534 65534 /nonexistent nobody\n");
}

class RunningPrograms : public ::testing::Test {
 protected:
  // Two copies of sleep: <dir>/Q/bin/sleeper and <dir>/Quorvane/sleeper.
  void SetUp() override {
    // The folders Q and Quorvane share the string prefix "Q", so a plain string-prefix match would
    // wrongly report both sleepers for the path Q.
    inside_ = CopyProgram("/usr/bin/sleep", dir_.Child("Q/bin/sleeper"));
    beside_ = CopyProgram("/usr/bin/sleep", dir_.Child("Quorvane/sleeper"));
    a_ = std::make_unique<ChildProcess>(ChildOptions{{inside_, "600"}, {}, {}, {}});
    b_ = std::make_unique<ChildProcess>(ChildOptions{{beside_, "600"}, {}, {}, {}});
    ASSERT_TRUE(a_->started() && b_->started());
    // ChildProcess may report started before the copy has exec'd, so the setup waits until both
    // paths appear as running.
    ASSERT_TRUE(WaitUntil([&] {
      std::vector<int> pids;
      return GetRunningProcesses(inside_, &pids) && GetRunningProcesses(beside_, &pids);
    }));
  }

  ScopedTempDir dir_;
  std::string inside_;
  std::string beside_;
  std::unique_ptr<ChildProcess> a_;
  std::unique_ptr<ChildProcess> b_;
};

TEST_F(RunningPrograms, MatchWholePathComponentsOnly) {
  struct Case {
    std::string path;
    std::vector<int> pids;
  };
  std::string upper = dir_.Child("q/bin/sleeper");
  // Paths match by whole components and case-sensitively. Q, with or without a trailing slash,
  // finds only the inner sleeper. Q/bin/sleep is a string prefix of sleeper but not a component,
  // so it finds nothing, and neither does q. The parent folder finds both sleepers in ascending
  // pid order.
  const Case cases[] = {
      {inside_, {a_->pid()}},
      {dir_.Child("Q"), {a_->pid()}},
      {dir_.Child("Q/"), {a_->pid()}},
      {dir_.Child("Quorvane"), {b_->pid()}},
      {dir_.path(), {std::min(a_->pid(), b_->pid()), std::max(a_->pid(), b_->pid())}},
      {dir_.Child("Q/bin/sleep"), {}},
      {upper, {}},
  };
  for (const Case& c : cases) {
    LogCapture log;
    // The list is prefilled with 12345 to show that GetRunningProcesses replaces the output rather
    // than appending to it.
    std::vector<int> pids = {12345};
    EXPECT_EQ(GetRunningProcesses(c.path, &pids), !c.pids.empty()) << c.path;
    EXPECT_EQ(pids, c.pids) << c.path;
    EXPECT_EQ(log.Count("[INFO] GetRunningProcesses, exePath=[" + c.path + "]"), 1);
    EXPECT_EQ(log.Count("[INFO] GetRunningProcesses, found [" + std::to_string(c.pids.size()) +
                        "] matching processes."),
              1);
  }
  LogCapture log;
  std::vector<int> pids;
  GetRunningProcesses(inside_, &pids);
  // Besides the summary, each match gets its own log line with its pid and path.
  EXPECT_EQ(log.Count("[INFO] GetRunningProcesses, found PID=[" + std::to_string(a_->pid()) + "], path=[" + inside_ +
                      "]"),
            1);
}

TEST_F(RunningPrograms, NeverListTheCaller) {
  std::vector<int> pids;
  // Both the test's own executable and "/", which every path lies under, must leave out the
  // calling process. The root query still finds at least the two sleepers.
  GetRunningProcesses(OwnExecutablePath(), &pids);
  EXPECT_EQ(std::count(pids.begin(), pids.end(), ::getpid()), 0);
  GetRunningProcesses("/", &pids);
  EXPECT_EQ(std::count(pids.begin(), pids.end(), ::getpid()), 0);
  EXPECT_GE(pids.size(), 2u);
}

TEST_F(RunningPrograms, ListProcessesReportsPathNameAndWorkingSet) {
  std::vector<ProcessInfo> all = ListProcesses();
  // The sleeper entry must report the copy's full path, its base name as the name and a non-zero
  // working set. The whole list must be sorted by pid.
  auto it = std::find_if(all.begin(), all.end(), [&](const ProcessInfo& p) { return p.pid == a_->pid(); });
  ASSERT_NE(it, all.end());
  EXPECT_EQ(it->exe_path, inside_);
  EXPECT_EQ(it->name, "sleeper");
  EXPECT_GT(it->working_set_bytes, 0u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](auto& x, auto& y) { return x.pid < y.pid; }));
}

TEST_F(RunningPrograms, TerminateEndsEveryoneAndSkipsTheGone) {
  // A program that ignores SIGTERM is killed within the bound.
  ChildProcess stubborn(ChildOptions{{"/bin/sh", "-c", "trap '' TERM; while :; do sleep 1; done"}, {}, {}, {}});
  ASSERT_TRUE(stubborn.started());
  ChildProcess gone(ChildOptions{{"/bin/true"}, {}, {}, {}});
  // Once gone has been reaped its pid no longer exists, and the call below must log an open error
  // for it and carry on.
  ASSERT_TRUE(gone.Wait().has_value());  // reaped: its pid no longer exists
  // The clock runs 100 times faster, so the termination wait bound passes quickly.
  TestClock clock(TestClock::Scaled{100.0});
  LogCapture log;
  ::usleep(50000);  // let the shell install its trap
  TerminateAllRunningProcesses({a_->pid(), gone.pid(), stubborn.pid(), b_->pid()}, clock);
  EXPECT_EQ(log.Count("[ERROR] TerminateAllRunningProcesses: failed to open PID=[" + std::to_string(gone.pid()) +
                      "], error=[3]."),
            1)
      << log.All();
  for (int pid : {a_->pid(), stubborn.pid(), b_->pid()}) {
    EXPECT_EQ(log.Count("[INFO] TerminateAllRunningProcesses: terminated PID=[" + std::to_string(pid) + "]."), 1);
  }
  // Wait reports death by signal as the negative signal number. The plain sleepers end on SIGTERM,
  // while the stubborn shell ends on SIGKILL.
  EXPECT_EQ(a_->Wait(std::chrono::seconds(2)), -SIGTERM);
  EXPECT_EQ(b_->Wait(std::chrono::seconds(2)), -SIGTERM);
  EXPECT_EQ(stubborn.Wait(std::chrono::seconds(2)), -SIGKILL);
}

TEST(RunAndCapture, CapturesBothStreamsAndTheExitCode) {
  std::string output = "old";
  int code = 0;
  // Unlike ShellStart, a bare "sh" works here. stdout and stderr land in one string in the order
  // they were written, and the exit code is returned as is.
  ASSERT_TRUE(RunAndCapture("sh", {"-c", "echo out; echo err >&2; exit 4"}, &output, &code));
  EXPECT_EQ(output, "out\nerr\n");
  EXPECT_EQ(code, 4);

  // A start that fails returns false, empties the previous output and sets the code to -1.
  EXPECT_FALSE(RunAndCapture("/nonexistent/tool", {}, &output, &code));
  EXPECT_EQ(output, "");
  EXPECT_EQ(code, -1);
}

TEST(RunAndCapture, EndsEndlessOutputAtTheLimit) {
  std::string output;
  int code = 0;
  // yes never stops, so reading is cut once the output passes the limit. It may overshoot by at
  // most 4095 bytes, and a run cut off this way reports code 1.
  ASSERT_TRUE(RunAndCapture("yes", {}, &output, &code));
  EXPECT_GT(output.size(), kCaptureOutputLimit);
  EXPECT_LE(output.size(), kCaptureOutputLimit + 4095);
  EXPECT_EQ(code, 1);
}

TEST(RunAndCapture, EndsASilentHangAfterTheTimeLimit) {
  TestClock clock(TestClock::Scaled{1000.0});  // 60 s of clock time in 60 ms
  std::string output;
  int code = 0;
  auto start = std::chrono::steady_clock::now();
  // sleep 600 prints nothing. The scaled clock's time limit ends it within real seconds, with
  // empty output and the same code 1.
  ASSERT_TRUE(RunAndCapture("sleep", {"600"}, &output, &code, clock));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(code, 1);
  EXPECT_EQ(output, "");
}

TEST(JoinCommandLine, QuotesWhatWouldSplit) {
  EXPECT_EQ(JoinCommandLine({}), "");
  EXPECT_EQ(JoinCommandLine({"/VERYSILENT", "/LANG=en"}), "/VERYSILENT /LANG=en");
  // Arguments that are empty or contain a space are wrapped in double quotes, and inner quotes are
  // escaped with a backslash. Plain arguments are left as they are.
  EXPECT_EQ(JoinCommandLine({"/DIR=/opt/a b", "", "say \"hi\""}), "\"/DIR=/opt/a b\" \"\" \"say \\\"hi\\\"\"");
}

class DesktopShortcut : public ::testing::Test {
 protected:
  void SetUp() override {
    // The real locations are saved so that TearDown can restore them for later tests.
    saved_ = ProcessLocations();
    Locations l = saved_;
    l.desktop = dir_.Child("Desktop/");
    // The desktop user is given this process's own ids, so writing the launcher needs no user
    // switch and no root.
    l.desktop_user = DesktopUser{::geteuid(), ::getegid(), "me", dir_.path()};
    fs::create_directories(l.desktop);
    SetProcessLocationsForTesting(l);
  }
  void TearDown() override { SetProcessLocationsForTesting(saved_); }

  Locations saved_;
  ScopedTempDir dir_;
};

TEST_F(DesktopShortcut, WritesOneLauncherAndRemovesIt) {
  std::string own = OwnExecutablePath();
  std::string name = own.substr(own.find_last_of('/') + 1);
  std::string folder = own.substr(0, own.find_last_of('/'));
  std::string launcher = dir_.Child("Desktop/" + name + ".desktop");
  EXPECT_TRUE(CreateDesktopShortcut(name, folder));
  // A second call still leaves one file in Desktop, so creating again overwrites the launcher
  // rather than adding one.
  EXPECT_TRUE(CreateDesktopShortcut(name, folder));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.Child("Desktop")), fs::directory_iterator()), 1);
  std::string text = ReadFileForTesting(launcher);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\nName=" + name + "\nExec=\"" + own + "\"\nPath=" + folder),
            std::string::npos)
      << text;
  EXPECT_EQ(fs::status(launcher).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  EXPECT_TRUE(RemoveSelfDesktopShortcut());
  EXPECT_FALSE(fs::exists(launcher));
  // Removing a launcher that is already gone still counts as success.
  EXPECT_TRUE(RemoveSelfDesktopShortcut());
}

TEST_F(DesktopShortcut, QuotesTheTargetAndNeverWritesThroughALink) {
  std::string victim = dir_.Child("victim");
  oru::testing::WriteFileForTesting(victim, "keep");
  // A link placed at the launcher's name must be replaced by a regular file, leaving its target
  // unchanged.
  fs::create_symlink(victim, dir_.Child("Desktop/Setup $x.desktop"));
  EXPECT_TRUE(CreateDesktopShortcut("Setup $x", "/opt/My \"Apps\"/"));
  EXPECT_EQ(ReadFileForTesting(victim), "keep");
  std::string launcher = dir_.Child("Desktop/Setup $x.desktop");
  EXPECT_FALSE(fs::is_symlink(launcher));
  // In Exec, each quote becomes \\" and $ becomes \\$, following the Desktop Entry rule of string
  // escaping over argument quoting. The folder's trailing slash collapses into a single separator.
  // Path keeps the folder as written, without escaping and without the trailing slash.
  EXPECT_NE(ReadFileForTesting(launcher).find("Exec=\"/opt/My \\\\\"Apps\\\\\"/Setup \\\\$x\"\nPath=/opt/My \"Apps\"\n"),
            std::string::npos)
      << ReadFileForTesting(launcher);
}

TEST_F(DesktopShortcut, NeedsADesktopFolderThatIsNotALink) {
  // With no Desktop folder, creating fails, yet removing still reports success.
  fs::remove_all(dir_.Child("Desktop"));
  EXPECT_FALSE(CreateDesktopShortcut("x", "/opt"));
  EXPECT_TRUE(RemoveSelfDesktopShortcut());
  fs::create_directories(dir_.Child("elsewhere"));
  // A Desktop that is a link to another folder is refused, and nothing is written into its target.
  fs::create_directory_symlink(dir_.Child("elsewhere"), dir_.Child("Desktop"));
  EXPECT_FALSE(CreateDesktopShortcut("x", "/opt"));
  EXPECT_TRUE(fs::is_empty(dir_.Child("elsewhere")));
}

}  // namespace
}  // namespace oru
