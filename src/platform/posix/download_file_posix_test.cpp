/*
 * Tests the POSIX DownloadFile handle and the free functions beside it against real files,
 * folders, links, FIFOs and child processes. They cover how the handle opens files, pre-sizes
 * them, does positioned reads and writes past 4 GiB and reports errors. The disk-full tests run on
 * a small tmpfs mount and are skipped where none can be mounted. The hidden-marker tests are
 * skipped where user extended attributes are not available. Other tests cover moving a handle,
 * rename and delete errors, the processes that hold a file, and how error codes map to kinds and
 * text.
 */
#include "platform/download_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_util.h"
#include "support/child_process.h"
#include "support/scoped_temp_dir.h"
#include "support/tmpfs_fixture.h"

namespace oru {
namespace {

using testing::ChildOptions;
using testing::ChildProcess;
using testing::ReadFileForTesting;
using testing::ScopedTempDir;
using testing::TmpfsMount;
using testing::WaitUntil;
using testing::WriteFileForTesting;

constexpr int64_t kMiB = 1 << 20;
// The 64-bit one is needed here: 1 << 30 would fit in an int, but 5 * kGiB would then overflow int
// arithmetic.
constexpr int64_t kGiB = int64_t{1} << 30;

// Uses lstat so a link is described rather than its target. A failure is recorded as a test
// failure but still returns the zeroed struct, so the caller keeps running.
struct stat StatOf(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// An empty name matches any process name, so only the pid is compared.
bool ListsPid(const std::vector<FileHolder>& holders, int pid, const std::string& name = {}) {
  for (const FileHolder& h : holders) {
    if (h.pid == pid && (name.empty() || h.name == name)) return true;
  }
  return false;
}

TEST(DownloadFileTest, CreateAlwaysTruncatesWithPrivateDescriptor) {
  ScopedTempDir dir;
  std::string path = dir.Child("pkg.bin");
  WriteFileForTesting(path, "old contents");

  DownloadFile file;
  ASSERT_EQ(file.CreateAlways(path), 0);
  ASSERT_TRUE(file.is_open());
  EXPECT_GE(file.native_handle(), 0);
  EXPECT_EQ(file.Size().bytes, 0) << "an existing file is truncated";
  // Tests the FD_CLOEXEC bit: a child started by exec must not inherit the download's descriptor.
  EXPECT_NE(::fcntl(file.native_handle(), F_GETFD) & FD_CLOEXEC, 0) << "not inherited by packages we start";
  // The descriptor must be blocking, so WriteAt and ReadAt are not cut short by EAGAIN.
  EXPECT_EQ(::fcntl(file.native_handle(), F_GETFL) & O_NONBLOCK, 0);
  // Only the execute bits and the owner's read and write bits are checked; group and other bits
  // are left to the umask.
  mode_t mode = StatOf(path).st_mode & 0777;
  EXPECT_EQ(mode & 0111, 0u);
  EXPECT_EQ(mode & 0600, 0600u);

  ASSERT_EQ(file.WriteAt(0, "new", 3).error, 0);
  EXPECT_EQ(file.Close(), 0);
  EXPECT_FALSE(file.is_open());
  // The second Close finds no descriptor and must still return 0.
  EXPECT_EQ(file.Close(), 0) << "closing twice is harmless";
  EXPECT_EQ(ReadFileForTesting(path), "new");
}

// Each opening method must fail with an errno that names why, and must leave the handle closed
// with native_handle() at -1.
TEST(DownloadFileTest, OpensRefuseLinksFoldersFifosAndMissingFiles) {
  ScopedTempDir dir;
  std::string victim = dir.Child("victim");
  WriteFileForTesting(victim, "keep me");
  ASSERT_EQ(::symlink(victim.c_str(), dir.Child("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.Child("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir(dir.Child("folder").c_str(), 0755), 0);

  struct Case {
    const char* name;
    int expected;
  };
  // The expected codes per kind of path: a link gives ELOOP, a folder EISDIR, a FIFO EINVAL and a
  // missing path ENOENT.
  const Case cases[] = {{"link", ELOOP}, {"folder", EISDIR}, {"fifo", EINVAL}, {"missing", ENOENT}};
  for (const Case& c : cases) {
    std::string path = dir.Child(c.name);
    DownloadFile file;
    EXPECT_EQ(file.OpenReadOnly(path), c.expected) << c.name;
    EXPECT_EQ(file.OpenReadWrite(path), c.expected) << c.name;
    // CreateAlways would succeed in creating the missing path, so that case skips it.
    if (c.expected != ENOENT) {
      EXPECT_EQ(file.CreateAlways(path), c.expected) << c.name;
    }
    EXPECT_FALSE(file.is_open()) << c.name;
    EXPECT_EQ(file.native_handle(), -1);
  }
  EXPECT_EQ(ReadFileForTesting(victim), "keep me") << "a link is never followed, so never truncated";
  DownloadFile file;
  // CreateAlways does not create missing parent folders.
  EXPECT_EQ(file.CreateAlways(dir.Child("no/such/folder/file")), ENOENT);
}

TEST(DownloadFileTest, PreSizeReservesExactLengthAndShrinksLongerFiles) {
  ScopedTempDir dir;
  std::string path = dir.Child("pkg.bin");
  DownloadFile file;
  ASSERT_EQ(file.CreateAlways(path), 0);

  // 3 MiB + 5 is 3145733 bytes, which is not a whole number of blocks, so the exact length is
  // tested rather than a rounded one.
  PreSizeResult sized = file.PreSize(3 * kMiB + 5);
  ASSERT_TRUE(sized.ok()) << sized.error;
  EXPECT_TRUE(sized.space_reserved);
  EXPECT_EQ(file.Size().bytes, 3 * kMiB + 5);
  struct stat st = StatOf(path);
  // st_blocks counts 512-byte units, so blocks * 512 is the space really allocated; a sparse file
  // would show less.
  EXPECT_GE(static_cast<int64_t>(st.st_blocks) * 512, 3 * kMiB + 5) << "blocks are claimed, not sparse";

  // Growing to 10 MiB first lets the next PreSize show that it also shrinks the file.
  ASSERT_EQ(file.SetEnd(10 * kMiB), 0);
  ASSERT_TRUE(file.PreSize(kMiB).ok());
  EXPECT_EQ(file.Size().bytes, kMiB) << "a longer file (an old record behind the data) is cut";

  EXPECT_EQ(file.PreSize(-1).error, EINVAL);
  EXPECT_EQ(file.SetEnd(-1), EINVAL);
  // After Close, every operation must return EBADF rather than use a stale descriptor.
  file.Close();
  EXPECT_EQ(file.PreSize(10).error, EBADF);
  EXPECT_EQ(file.WriteAt(0, "x", 1).error, EBADF);
  EXPECT_EQ(file.Flush(), EBADF);
  EXPECT_EQ(file.FlushData(), EBADF);
  EXPECT_EQ(file.Size().error, EBADF);
}

TEST(DownloadFileTest, PositionedIoBeyondFourGiBInSparseFile) {
  ScopedTempDir dir;
  std::string path = dir.Child("big.bin");
  DownloadFile file;
  ASSERT_EQ(file.CreateAlways(path), 0);
  // SetEnd makes a 5 GiB file without writing data, so it stays sparse and the test needs little
  // disk.
  ASSERT_EQ(file.SetEnd(5 * kGiB), 0);

  // This offset is past 4 GiB, so a 32-bit offset would wrap and the data would land at the wrong
  // place.
  const int64_t offset = 4 * kGiB + 123;
  FileIoResult w = file.WriteAt(offset, "hello", 5);
  ASSERT_TRUE(w.ok()) << w.error;
  EXPECT_EQ(w.bytes, 5);
  EXPECT_EQ(file.Flush(), 0);
  EXPECT_EQ(file.FlushData(), 0);

  char buf[8] = {};
  // Reading 7 bytes from offset - 1 covers one hole byte, "hello" and one more hole byte. Holes
  // read back as zeros, so the result is "\0hello\0".
  FileIoResult r = file.ReadAt(offset - 1, buf, 7);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.bytes, 7);
  EXPECT_EQ(std::string(buf, 7), std::string("\0hello\0", 7));

  // Only 2 bytes remain between 5 GiB - 2 and the end, so 2 of the 8 bytes asked for come back,
  // with no error.
  r = file.ReadAt(5 * kGiB - 2, buf, 8);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.bytes, 2) << "a read stops at the end of the file";
  EXPECT_EQ(file.Size().bytes, 5 * kGiB);

  EXPECT_EQ(file.WriteAt(-1, "x", 1).error, EINVAL);
  // INT64_MAX - 1 + 2 exceeds INT64_MAX, so the range check must reject it before any I/O.
  EXPECT_EQ(file.WriteAt(INT64_MAX - 1, "xx", 2).error, EINVAL) << "offset + length overflow";
  EXPECT_EQ(file.ReadAt(-1, buf, 1).error, EINVAL);
}

TEST(DownloadFileTest, WriteToReadOnlyFileFails) {
  ScopedTempDir dir;
  std::string path = dir.Child("ro.bin");
  WriteFileForTesting(path, "abc");
  DownloadFile file;
  ASSERT_EQ(file.OpenReadOnly(path), 0);
  FileIoResult w = file.WriteAt(0, "xyz", 3);
  // A read-only descriptor refuses writes with EBADF, and the result reports 0 bytes written.
  EXPECT_EQ(w.error, EBADF);
  EXPECT_EQ(w.bytes, 0);
  char buf[3];
  EXPECT_EQ(file.ReadAt(0, buf, 3).bytes, 3);
  EXPECT_EQ(ReadFileForTesting(path), "abc");
}

TEST(DownloadFileTest, DiskFullIsReportedForPreSizeAndPartialWrites) {
  // The mount holds 4 MiB, so each size below is chosen relative to that limit.
  TmpfsMount disk(4 * kMiB);
  if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();

  DownloadFile first;
  ASSERT_EQ(first.CreateAlways(disk.path() + "/first.bin"), 0);
  // 8 MiB cannot fit on a 4 MiB disk, so PreSize must fail with a code that classifies as disk
  // full.
  PreSizeResult too_big = first.PreSize(8 * kMiB);
  EXPECT_EQ(ClassifyFileError(too_big.error), FileErrorKind::kDiskFull) << too_big.error;
  ASSERT_TRUE(first.PreSize(3 * kMiB).ok());

  DownloadFile second;
  ASSERT_EQ(second.CreateAlways(disk.path() + "/second.bin"), 0);
  // 3 of the 4 MiB are already claimed by the first file, so 2 MiB more cannot fit.
  EXPECT_EQ(ClassifyFileError(second.PreSize(2 * kMiB).error), FileErrorKind::kDiskFull)
      << "the first file's space is really claimed";

  // A sparse file runs full while written: the write reports it, not a
  // silently short count.
  ASSERT_EQ(second.SetEnd(8 * kMiB), 0);
  // The file's end is at 8 MiB but it is sparse, so this 6 MiB write runs out of space partway.
  // About 1 MiB is left.
  std::string data(static_cast<size_t>(6 * kMiB), 'd');
  FileIoResult w = second.WriteAt(0, data.data(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(ClassifyFileError(w.error), FileErrorKind::kDiskFull) << w.error;
  // Some bytes may have been written before space ran out, but never the full 6 MiB.
  EXPECT_LT(w.bytes, static_cast<int64_t>(data.size()));
}

TEST(DownloadFileTest, MoveTransfersOwnership) {
  ScopedTempDir dir;
  DownloadFile a;
  ASSERT_EQ(a.CreateAlways(dir.Child("a")), 0);
  int fd = a.native_handle();
  // Move construction hands over the same descriptor number and leaves the source closed.
  DownloadFile b(std::move(a));
  EXPECT_FALSE(a.is_open());
  EXPECT_EQ(b.native_handle(), fd);
  DownloadFile c;
  ASSERT_EQ(c.CreateAlways(dir.Child("c")), 0);
  int old_fd = c.native_handle();
  // Move assignment must close the descriptor c held before taking b's.
  c = std::move(b);
  EXPECT_EQ(c.native_handle(), fd);
  // fcntl on a closed descriptor returns -1, which shows old_fd was closed rather than leaked.
  EXPECT_EQ(::fcntl(old_fd, F_GETFD), -1) << "the replaced descriptor was closed";
}

TEST(DownloadFileTest, DeleteAndRenameReportErrors) {
  ScopedTempDir dir;
  WriteFileForTesting(dir.Child("from"), "new");
  WriteFileForTesting(dir.Child("to"), "old");
  EXPECT_EQ(RenameDownloadFile(dir.Child("from"), dir.Child("to")), 0);
  EXPECT_EQ(ReadFileForTesting(dir.Child("to")), "new") << "an existing target is replaced";
  // The first rename consumed "from", so a second attempt reports ENOENT.
  EXPECT_EQ(RenameDownloadFile(dir.Child("from"), dir.Child("to")), ENOENT);

  ASSERT_EQ(::mkdir(dir.Child("busy").c_str(), 0755), 0);
  WriteFileForTesting(dir.Child("busy/inside"), "x");
  // Renaming a file onto a non-empty folder gives EISDIR, and so does deleting a folder.
  EXPECT_EQ(RenameDownloadFile(dir.Child("to"), dir.Child("busy")), EISDIR);
  EXPECT_EQ(DeleteDownloadFile(dir.Child("busy")), EISDIR);
  EXPECT_EQ(DeleteDownloadFile(dir.Child("to")), 0);
  EXPECT_EQ(DeleteDownloadFile(dir.Child("to")), ENOENT);
}

TEST(DownloadFileTest, HiddenMarkerIsBestEffort) {
  ScopedTempDir dir;
  std::string path = dir.Child("pkg.bin.~P2S");
  WriteFileForTesting(path, "x");
  EXPECT_FALSE(IsFileHidden(path));
  EXPECT_TRUE(SetFileHidden(path, false)) << "clearing an unmarked file is fine";
  // Setting the marker needs user extended attributes on the temp folder's file system; without
  // them the rest is skipped.
  if (!SetFileHidden(path, true)) GTEST_SKIP() << "no user extended attributes on " << dir.path();
  EXPECT_TRUE(IsFileHidden(path));
  EXPECT_TRUE(SetFileHidden(path, false));
  EXPECT_FALSE(IsFileHidden(path));

  // For a missing file, setting and clearing both report false, and the query reports not hidden.
  EXPECT_FALSE(SetFileHidden(dir.Child("missing"), true));
  EXPECT_FALSE(SetFileHidden(dir.Child("missing"), false));
  EXPECT_FALSE(IsFileHidden(dir.Child("missing")));

  ASSERT_EQ(::symlink(path.c_str(), dir.Child("link").c_str()), 0);
  // The result is ignored; only what happens to the target matters.
  SetFileHidden(dir.Child("link"), true);
  EXPECT_FALSE(IsFileHidden(path)) << "a link's target is never marked";
}

// tmpfs may or may not accept user extended attributes, so the test only requires that the query
// agrees with whatever SetFileHidden reported.
TEST(DownloadFileTest, HiddenMarkerOnTmpfsNeverFailsTheCaller) {
  TmpfsMount disk(kMiB);
  if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
  std::string path = disk.path() + "/pkg.bin";
  WriteFileForTesting(path, "x");
  bool marked = SetFileHidden(path, true);
  EXPECT_EQ(IsFileHidden(path), marked) << "the query agrees with what could be set";
}

TEST(DownloadFileTest, ListsProcessesHoldingTheSameFile) {
  ScopedTempDir dir;
  std::string path = dir.Child("held.bin");
  WriteFileForTesting(path, "payload");
  ASSERT_EQ(::link(path.c_str(), dir.Child("alias.bin").c_str()), 0);
  WriteFileForTesting(dir.Child("other.bin"), "payload");

  ChildOptions options;
  // The shell opens path as standard input, then exec replaces the shell with sleep in the same
  // process. The child therefore keeps its pid and takes the name "sleep". Here "sh" becomes $0
  // and path becomes $1.
  options.argv = {"/bin/sh", "-c", "exec sleep 60 < \"$1\"", "sh", path};
  ChildProcess child(options);
  ASSERT_TRUE(child.started());
  // The child opens the file after it starts, so the list is polled until the child appears in it.
  ASSERT_TRUE(WaitUntil([&] { return ListsPid(ListProcessesHoldingFile(path), child.pid(), "sleep"); }));

  std::vector<FileHolder> holders = ListProcessesHoldingFile(dir.Child("alias.bin"));
  // A hard link shares the inode, so the alias finds the same holder. This process holds nothing
  // yet, so the child is the only holder.
  ASSERT_EQ(holders.size(), 1u) << "a hard link is the same file";
  EXPECT_EQ(holders[0].pid, child.pid());
  EXPECT_EQ(holders[0].name, "sleep");
  // The match is by inode, not by name or contents, so a copy has no holders.
  EXPECT_TRUE(ListProcessesHoldingFile(dir.Child("other.bin")).empty()) << "same name and contents, other inode";
  EXPECT_TRUE(ListProcessesHoldingFile(dir.Child("missing")).empty());

  DownloadFile own;
  ASSERT_EQ(own.OpenReadOnly(path), 0);
  holders = ListProcessesHoldingFile(path);
  // Once this process opens the file itself, it is listed alongside the child.
  EXPECT_TRUE(ListsPid(holders, CurrentProcessId())) << "the caller filters itself out";
  EXPECT_TRUE(ListsPid(holders, child.pid()));
  // Holders come back sorted by ascending pid.
  for (size_t i = 1; i < holders.size(); ++i) EXPECT_LT(holders[i - 1].pid, holders[i].pid);
  own.Close();

  child.Signal(SIGKILL);
  ASSERT_TRUE(child.Wait().has_value());
  // After the child is killed and reaped, nothing holds the file.
  EXPECT_TRUE(ListProcessesHoldingFile(path).empty());
}

TEST(DownloadFileTest, ClassifiesErrorCodes) {
  struct Case {
    int error;
    FileErrorKind kind;
  };
  // Both ENOSPC and EDQUOT count as disk full. Both EBUSY and ETXTBSY count as a sharing
  // violation, and both EACCES and EPERM as access denied. Any unlisted code, such as EIO or
  // EISDIR, falls to kOther.
  const Case cases[] = {
      {0, FileErrorKind::kNone},
      {ENOSPC, FileErrorKind::kDiskFull},
      {EDQUOT, FileErrorKind::kDiskFull},
      {EBUSY, FileErrorKind::kSharingViolation},
      {ETXTBSY, FileErrorKind::kSharingViolation},
      {EACCES, FileErrorKind::kAccessDenied},
      {EPERM, FileErrorKind::kAccessDenied},
      {EEXIST, FileErrorKind::kAlreadyExists},
      {ENOENT, FileErrorKind::kNotFound},
      {EIO, FileErrorKind::kOther},
      {EISDIR, FileErrorKind::kOther},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyFileError(c.error), c.kind) << c.error;
}

// Causes carry the system's words; a code it has none for still says something.
TEST(DownloadFileTest, ErrorTextIsTheSystemsOwn) {
  EXPECT_EQ(FileErrorText(EROFS), "Read-only file system");
  // kDiskFullError must yield the same text as ENOSPC.
  EXPECT_EQ(FileErrorText(kDiskFullError), "No space left on device");
  // A code with no system text still gets a non-empty description.
  EXPECT_FALSE(FileErrorText(987654).empty());
}

}  // namespace
}  // namespace oru
