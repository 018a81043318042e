/*
 * Exercises the private temporary folder logic and the no-follow file helpers in real folders. A
 * fixture makes a /tmp-like shared folder with mode 01777. The tests check that a private folder
 * is used as given, that a shared folder gets a 0700 per-user subfolder reused across calls, and
 * that a subfolder open to others is replaced by a fresh one with a note naming its mode. As root,
 * a child switched to uid 65534 plants a folder or a link in place of the subfolder, to show that
 * neither is used or changed. A further root test shows that a folder whose parent belongs to that
 * user is refused.
 */
#include "platform/private_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "platform/file_util.h"
#include "support/scoped_temp_dir.h"

namespace oru {
namespace {

using testing::ReadFileForTesting;
using testing::ScopedTempDir;
using testing::WriteFileForTesting;

constexpr unsigned kNobody = 65534;

// Runs `plant` in a child process as uid/gid 65534: what another local user
// can do in a shared folder.
void AsNobody(const std::function<bool()>& plant) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Group ids are changed first, because after setresuid drops root the process could no longer
    // change them. Exit code 3 marks a failed drop and 1 a failed plant.
    if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) _exit(3);
    _exit(plant() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

struct stat Lstat(const std::string& path) {
  struct stat st {};
  // Uses EXPECT rather than ASSERT, so a failed call records the failure and still returns a
  // zeroed stat.
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A folder shaped like /tmp: world-writable and sticky.
class PrivateFolderTest : public ::testing::Test {
 protected:
  // Mode 01777 is world-writable with the sticky bit, the shape of /tmp.
  void SetUp() override { ASSERT_EQ(chmod(shared_.path().c_str(), 01777), 0); }
  std::string Own() { return shared_.Child(PrivateFolderName(geteuid())); }

  ScopedTempDir shared_;
  ScopedTempDir victim_;  // what a planted link points at
};

TEST_F(PrivateFolderTest, APrivateTemporaryFolderIsUsedAsItIs) {
  ScopedTempDir sandbox;  // 0700, ours
  std::optional<PrivateTempFolder> own = MakePrivateTempFolder(sandbox.path());
  ASSERT_TRUE(own);
  EXPECT_EQ(own->path, sandbox.path() + "/");
  EXPECT_EQ(own->note, "");
  EXPECT_TRUE(IsPrivateFolder(sandbox.path()));
  EXPECT_FALSE(IsPrivateFolder(shared_.path()));
  EXPECT_FALSE(IsPrivateFolder("relative/folder"));
}

TEST_F(PrivateFolderTest, ASharedFolderGetsOneOwnFolderKeptAcrossRuns) {
  // Passed with a trailing separator here and without one in the second call, so matching paths
  // show that the separator makes no difference.
  std::optional<PrivateTempFolder> first = MakePrivateTempFolder(shared_.path() + "/");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, Own() + "/");
  EXPECT_EQ(first->note, "");
  struct stat st = Lstat(Own());
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  std::optional<PrivateTempFolder> second = MakePrivateTempFolder(shared_.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->path, first->path);
}

TEST_F(PrivateFolderTest, AnOwnFolderOpenToOthersIsNotUsed) {
  ASSERT_EQ(mkdir(Own().c_str(), 0700), 0);
  // chmod comes after mkdir because the mode given to mkdir is reduced by the umask.
  ASSERT_EQ(chmod(Own().c_str(), 0777), 0);
  std::optional<PrivateTempFolder> own = MakePrivateTempFolder(shared_.path());
  ASSERT_TRUE(own);
  EXPECT_NE(own->path, Own() + "/");
  // The fresh folder comes from mkdtemp, named as the own folder plus "-" and a random suffix.
  EXPECT_EQ(own->path.rfind(Own() + "-", 0), 0u) << own->path;
  EXPECT_NE(own->note.find("mode 0777"), std::string::npos) << own->note;
}

// Another user got there first: with a folder of their own, or a link to a
// folder they want written. Neither is used nor changed.
TEST_F(PrivateFolderTest, WhatAnotherUserPlantedIsLeftAloneAndAFreshFolderUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as uid 65534";
  // The victim folder is opened to everyone, so a write through the planted link would succeed if
  // the link were followed.
  ASSERT_EQ(chmod(victim_.path().c_str(), 0777), 0);
  struct Case {
    const char* what;
    std::function<bool(const std::string& own, const std::string& victim)> plant;
    const char* note;
  };
  const Case cases[] = {
      {"a foreign folder", [](const std::string& own, const std::string&) { return mkdir(own.c_str(), 0700) == 0; },
       "owner 65534"},
      {"a link to a folder",
       [](const std::string& own, const std::string& victim) { return symlink(victim.c_str(), own.c_str()) == 0; },
       "a link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir shared;
    ASSERT_EQ(chmod(shared.path().c_str(), 01777), 0);
    const std::string planted = shared.Child(PrivateFolderName(geteuid()));
    AsNobody([&] { return c.plant(planted, victim_.path()); });
    std::optional<PrivateTempFolder> own = MakePrivateTempFolder(shared.path());
    ASSERT_TRUE(own);
    EXPECT_EQ(own->path.rfind(planted + "-", 0), 0u) << own->path;
    EXPECT_NE(own->note.find(c.note), std::string::npos) << own->note;
    EXPECT_NE(own->note.find(own->path), std::string::npos) << own->note;
    EXPECT_TRUE(IsPrivateFolder(own->path));
    // Writing there touches neither what was planted nor what it points at.
    ASSERT_TRUE(AppendToFileNoFollow(own->path + "qvORU.log", "line\n"));
    // The planted entry still belongs to uid 65534.
    EXPECT_EQ(Lstat(planted).st_uid, kNobody);
    EXPECT_FALSE(PathExists(victim_.Child("qvORU.log")));
  }
}

TEST_F(PrivateFolderTest, AFolderBelowAnotherUsersFolderIsNotPrivate) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to uid 65534";
  ScopedTempDir parent;
  const std::string mine = parent.Child("mine");
  ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
  EXPECT_TRUE(IsPrivateFolder(mine));
  // Its owner could rename "mine" away and put their own in its place.
  ASSERT_EQ(chown(parent.path().c_str(), kNobody, kNobody), 0);
  EXPECT_FALSE(IsPrivateFolder(mine));
}

// The file functions of the private folder never follow a link at the name.
TEST(NoFollowFileTest, ALinkAtTheNameIsRefusedAndItsTargetUntouched) {
  ScopedTempDir dir;
  const std::string target = dir.Child("target");
  WriteFileForTesting(target, "precious");
  const std::string link = dir.Child("link");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  std::string data;
  EXPECT_FALSE(AppendToFileNoFollow(link, "x"));
  EXPECT_FALSE(ReadFileNoFollow(link, data));
  EXPECT_FALSE(CreateNewFile(link, "x"));
  EXPECT_EQ(ReadFileForTesting(target), "precious");
  // The atomic write replaces the link itself.
  EXPECT_TRUE(WritePrivateFileAtomically(link, "new"));
  EXPECT_EQ(ReadFileForTesting(target), "precious");
  EXPECT_TRUE(S_ISREG(Lstat(link).st_mode));
  EXPECT_EQ(Lstat(link).st_mode & 0777, 0600u);
  // A dangling link is not created through either.
  const std::string dangling = dir.Child("dangling");
  ASSERT_EQ(symlink(dir.Child("made").c_str(), dangling.c_str()), 0);
  EXPECT_FALSE(AppendToFileNoFollow(dangling, "x"));
  EXPECT_FALSE(CreateNewFile(dangling, "x"));
  EXPECT_FALSE(PathExists(dir.Child("made")));
}

TEST(NoFollowFileTest, FilesAreCreatedPrivateAndReadWithinABound) {
  ScopedTempDir dir;
  const std::string log = dir.Child("qvORU.log");
  ASSERT_TRUE(AppendToFileNoFollow(log, "one\n"));
  ASSERT_TRUE(AppendToFileNoFollow(log, "two\n"));
  EXPECT_EQ(Lstat(log).st_mode & 0777, 0600u);
  std::string data;
  ASSERT_TRUE(ReadFileNoFollow(log, data));
  EXPECT_EQ(data, "one\ntwo\n");
  // A bound of 7 bytes is below the 8-byte file, so the read is refused.
  EXPECT_FALSE(ReadFileNoFollow(log, data, 7));
  EXPECT_FALSE(ReadFileNoFollow(dir.path(), data));  // a folder
  // CreateNewFile refuses an existing name and leaves its content as it was.
  EXPECT_FALSE(CreateNewFile(log, "again"));
  EXPECT_EQ(ReadFileForTesting(log), "one\ntwo\n");
}

TEST(NormalizePathTest, ResolvesDotsByText) {
  // The cases show purely textual resolution: "/.." stays at "/", "a/.." becomes ".", a leading
  // ".." in a relative path is kept, and a trailing separator survives.
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/../c", "/a/c"}, {"/a/./b/", "/a/b/"}, {"a//b", "a/b"}, {"/..", "/"},
      {"a/..", "."},         {"/a/b/..", "/a/"},   {"../x", "../x"}, {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(NormalizePath(in), out) << in;
}

}  // namespace
}  // namespace oru
