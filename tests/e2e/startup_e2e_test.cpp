// Whole starts of the built installer in a sandbox folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>

#include "e2e/e2e_sandbox.h"
#include "platform/file_util.h"
#include "platform/private_folder.h"
#include "support/child_process.h"
#include "support/scoped_temp_dir.h"

namespace oru {
namespace {

using testing::ChildOptions;
using testing::ChildProcess;
using testing::ReadFileForTesting;
using testing::ScopedTempDir;
using testing::WaitUntil;

// The uid the tests switch to when they need a non-administrator run and are themselves root.
constexpr unsigned kNobody = 65534;

class StartupE2eTest : public testing::SandboxE2eTest {
 protected:
  // The sticky bit keeps users from removing or renaming each other's entries in the shared
  // folder.
  void SetUp() override {
    // Shared like /tmp: a refused run as another user writes its log here,
    // and every user keeps their files in a folder of their own below it.
    chmod(dir_.path().c_str(), 01777);
    SandboxE2eTest::SetUp();
    // No product server listens on port 1: announcements fail at once.
    ASSERT_TRUE(WriteFileAtomically(resources_ + "/XML_106", testing::DemoProductXmlForPort(1)));
  }

  // `as_non_admin` changes the uid only when the test runs as root; otherwise the child already
  // runs as the same non-root user.
  ChildOptions Options(std::vector<std::string> args, bool as_non_admin = false) {
    ChildOptions o = InstallerOptions(std::move(args));
    if (as_non_admin && geteuid() == 0) o.run_as_uid = kNobody;
    return o;
  }

  // The user's own folder in the shared temporary folder.
  std::string OwnFolder(bool as_non_admin = false) {
    // Uses the same uid choice as Options, so the folder read here is the one the child wrote to.
    unsigned uid = as_non_admin && geteuid() == 0 ? kNobody : geteuid();
    return dir_.Child(PrivateFolderName(uid));
  }
  std::string LogFolder(bool as_non_admin = false) { return OwnFolder(as_non_admin) + "/Quorvane/ORU"; }
  std::string LogPath(const char* name = "qvORU.log", bool as_non_admin = false) {
    return LogFolder(as_non_admin) + "/" + name;
  }

  // Gives an empty string while the log is missing, so polling does not read a file that is not
  // there.
  std::string Log(const char* name = "qvORU.log", bool as_non_admin = false) {
    std::error_code ec;
    if (!std::filesystem::exists(LogPath(name, as_non_admin), ec)) return {};
    return ReadFileForTesting(LogPath(name, as_non_admin));
  }

  bool LogHas(const std::string& text, const char* name = "qvORU.log", bool as_non_admin = false) {
    return Log(name, as_non_admin).find(text) != std::string::npos;
  }

  // Starts a copy and waits until its message loop runs (the main thread's
  // id in the line prefix is the process id).
  std::unique_ptr<ChildProcess> StartRunning(std::vector<std::string> args = {}, const char* log = "qvORU.log") {
    auto child = std::make_unique<ChildProcess>(Options(std::move(args)));
    // The process id in the line ties the match to this child, so a MessageLoop line from an
    // earlier copy in the same log does not end the wait early.
    std::string line = "] " + std::to_string(child->pid()) + " - [INFO] MessageLoop\n";
    // EXPECT, not ASSERT, because this helper returns a value; a timeout is recorded and the child
    // is still returned.
    EXPECT_TRUE(WaitUntil([&] { return LogHas(line, log); })) << Log(log);
    return child;
  }

};

// A normal start shows its refusal on stderr. The fork-mode copy writes its own log,
// qvForkORU.log, and leaves stdout and stderr empty.
TEST_F(StartupE2eTest, NonAdministratorIsRefused) {
  struct Case {
    std::vector<std::string> args;
    const char* log;
    bool box;
  };
  const Case cases[] = {{{}, "qvORU.log", true}, {{"OnlyForkInstallDependent=1"}, "qvForkORU.log", false}};
  for (const Case& c : cases) {
    ChildProcess child(Options(c.args, /*as_non_admin=*/true));
    EXPECT_EQ(child.Wait(), 255);
    EXPECT_TRUE(LogHas("[ERROR] You must be logged in as administrator when installing this program.", c.log, true))
        << Log(c.log, true);
    EXPECT_EQ(child.Stderr().find("You must be logged in") != std::string::npos, c.box) << child.Stderr();
    if (!c.box) {
      EXPECT_EQ(child.Stdout() + child.Stderr(), "") << "a fork-mode copy shows nothing";
    }
  }
}

// Each start moves the earlier live log to a dated copy, with a suffix _1 to _9 when that date is
// taken. After seven starts, six earlier logs exist, but only five copies stay beside the live
// log: six names in all.
TEST_F(StartupE2eTest, SevenStartsKeepTheLiveLogAndFiveCopies) {
  for (int i = 0; i < 7; ++i) {
    ChildProcess child(Options({}, /*as_non_admin=*/true));
    ASSERT_EQ(child.Wait(), 255);
  }
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(LogFolder(true))) {
    names.insert(e.path().filename().string());
  }
  EXPECT_EQ(names.size(), 6u);
  EXPECT_TRUE(names.count("qvORU.log"));
  for (const std::string& n : names) {
    EXPECT_TRUE(n == "qvORU.log" || std::regex_match(n, std::regex(R"(qvORU_\d{4}-\d{2}-\d{2}(_[1-9])?\.log)"))) << n;
  }
}

TEST_F(StartupE2eTest, SignalClosesTheWindowAndExitsInOrder) {
  if (geteuid() != 0) GTEST_SKIP() << "a full run needs administrator rights (root)";
  for (int signo : {SIGINT, SIGTERM}) {
    auto child = StartRunning();
    child->Signal(signo);
    EXPECT_EQ(child->Wait(), 0);
    std::string log = Log();
    // "exit!" is searched from the end of the message loop, so it must come after it.
    size_t loop_end = log.find("[INFO] MessageLoop end");
    EXPECT_NE(loop_end, std::string::npos) << log;
    EXPECT_NE(log.find("[INFO] exit!", loop_end), std::string::npos) << log;
  }
}

// A second normal start exits with 255 and makes the first copy log its activation. A fork-mode
// copy runs beside it, and a killed first copy must not stop the next start.
TEST_F(StartupE2eTest, SecondStartActivatesTheFirstAndForkRunsBeside) {
  if (geteuid() != 0) GTEST_SKIP() << "a full run needs administrator rights (root)";
  auto first = StartRunning();

  ChildProcess second(Options({}));
  EXPECT_EQ(second.Wait(), 255);
  EXPECT_NE(second.Stderr().find("is running already"), std::string::npos) << second.Stderr();
  EXPECT_TRUE(WaitUntil([&] { return LogHas("[INFO] activated by a second start."); })) << Log();
  // The warning is searched across every file in the log folder, because the rotation moved it out
  // of the live log.
  std::string rotated;  // the second start rotated the first copy's live log away
  for (const auto& e : std::filesystem::directory_iterator(LogFolder())) {
    rotated += ReadFileForTesting(e.path().string());
  }
  EXPECT_NE(rotated.find("[WARN] Already exist PreInstance."), std::string::npos) << rotated;

  auto fork = StartRunning({"OnlyForkInstallDependent=1"}, "qvForkORU.log");
  EXPECT_FALSE(fork->Wait(std::chrono::milliseconds(200))) << "the fork copy keeps running";
  fork->Signal(SIGTERM);
  EXPECT_EQ(fork->Wait(), 0);

  first->Signal(SIGKILL);
  // Wait gives the negated signal number for a child that was ended by a signal.
  EXPECT_EQ(first->Wait(), -SIGKILL);
  auto next = StartRunning();
  next->Signal(SIGTERM);
  EXPECT_EQ(next->Wait(), 0) << "a killed copy never blocks the next start";
}

// Another user prepared the shared temporary folder before root's run:
// links at every name the installer writes there and a folder of their own
// at its log folder. Nothing is written through them and the run works,
// logging into a fresh private folder.
TEST_F(StartupE2eTest, WhatAnotherUserPlantedInTheTemporaryFolderIsNeverWrittenThrough) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as root and plant as uid 65534";
  ScopedTempDir victim;
  // The victim folder and file are writable by everyone, so a root run that followed a link could
  // change them; the checks below show that it did not.
  ASSERT_EQ(chmod(victim.path().c_str(), 0777), 0);
  const std::string precious = victim.Child("precious");
  testing::WriteFileForTesting(precious, "keep");
  ASSERT_EQ(chmod(precious.c_str(), 0666), 0);
  // Computed before planting, so that the link sits exactly where root's run looks for its private
  // folder.
  const std::string own = OwnFolder();
  pid_t planter = fork();
  ASSERT_GE(planter, 0);
  if (planter == 0) {
    // The group ids are dropped before the user ids, because after setresuid the process can no
    // longer change them. Exit 3 means the drop failed, exit 1 means planting failed.
    if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) _exit(3);
    bool ok = symlink(victim.path().c_str(), own.c_str()) == 0 &&
              mkdir(dir_.Child("Quorvane").c_str(), 0777) == 0 && mkdir(dir_.Child("Quorvane/ORU").c_str(), 0777) == 0;
    for (const char* name : {"Quorvane/ORU/qvORU.log", "oru_analytics", "oru_crash.rec", "oru_crash.rec.tmp"}) {
      ok = ok && symlink(precious.c_str(), dir_.Child(name).c_str()) == 0;
    }
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(planter, &status, 0), planter);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  ChildProcess child(Options({}));
  std::string fresh;
  // Scans the folder on each call, because the fresh folder, named with the root folder's name and
  // a "-" suffix, only appears once the run has refused the planted one.
  auto log = [&] {
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename().string();
      if (name.rfind(PrivateFolderName(0) + "-", 0) == 0) fresh = e.path().string();
    }
    std::string path = fresh + "/Quorvane/ORU/qvORU.log";
    return !fresh.empty() && PathExists(path) ? ReadFileForTesting(path) : std::string();
  };
  ASSERT_TRUE(WaitUntil([&] { return log().find("[INFO] MessageLoop\n") != std::string::npos; })) << log();
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0) << log();
  EXPECT_NE(log().find("[INFO] exit!"), std::string::npos) << log();
  // The warning names the refused path and says why it was refused.
  EXPECT_NE(log().find("[WARN] " + own + " is not a private folder (a link, owner 65534"), std::string::npos)
      << log();
  EXPECT_TRUE(IsPrivateFolder(fresh));
  EXPECT_EQ(testing::ReadFileForTesting(precious), "keep");
  std::set<std::string> in_victim;
  for (const auto& e : std::filesystem::directory_iterator(victim.path())) {
    in_victim.insert(e.path().filename().string());
  }
  // Only the original file is left, so nothing was created through the linked folder.
  EXPECT_EQ(in_victim, std::set<std::string>{"precious"});
  std::set<std::string> in_foreign;
  for (const auto& e : std::filesystem::directory_iterator(dir_.Child("Quorvane/ORU"))) {
    in_foreign.insert(e.path().filename().string());
  }
  // The planted log folder holds only the planted link: no rotated copy or new log was written
  // there.
  EXPECT_EQ(in_foreign, std::set<std::string>{"qvORU.log"});
}

}  // namespace
}  // namespace oru
