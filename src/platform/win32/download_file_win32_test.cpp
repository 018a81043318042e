/*
 * Exercises the Windows download-file layer. It checks how Win32 error codes map to FileErrorKind
 * and how a freshly created DownloadFile shares differently from a reopened one. It also covers
 * positioned reads and writes on a pre-sized file, the hidden attribute with the replacing rename
 * and delete, the list of processes holding a file, and the exclusive target lock. Tests that
 * touch the disk each work inside their own TestDir. Several rely on call order: the creator must
 * close before other handles can open the file, and releasing a lock removes its file.
 */
#include "platform/download_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/file_util.h"
#include "platform/win32/test_dir.h"
#include "platform/win32/wide.h"

namespace oru {
namespace {

using win32::ReadForTesting;
using win32::TestDir;
using win32::WriteForTesting;

// The table pairs raw system error codes with the kind ClassifyFileError must give. Several codes
// share one kind, e.g. both disk-full codes give kDiskFull, and ERROR_INVALID_PARAMETER stands for
// a code with no group of its own, expected as kOther.
TEST(DownloadFileWin32Test, SystemErrorsSortIntoTheEngineCases) {
  struct Case {
    int error;
    FileErrorKind kind;
  };
  const Case cases[] = {
      {0, FileErrorKind::kNone},
      {ERROR_DISK_FULL, FileErrorKind::kDiskFull},
      {ERROR_HANDLE_DISK_FULL, FileErrorKind::kDiskFull},
      {ERROR_SHARING_VIOLATION, FileErrorKind::kSharingViolation},
      {ERROR_LOCK_VIOLATION, FileErrorKind::kSharingViolation},
      {ERROR_USER_MAPPED_FILE, FileErrorKind::kSharingViolation},
      {ERROR_ACCESS_DENIED, FileErrorKind::kAccessDenied},
      {ERROR_ALREADY_EXISTS, FileErrorKind::kAlreadyExists},
      {ERROR_FILE_EXISTS, FileErrorKind::kAlreadyExists},
      {ERROR_FILE_NOT_FOUND, FileErrorKind::kNotFound},
      {ERROR_PATH_NOT_FOUND, FileErrorKind::kNotFound},
      {ERROR_INVALID_PARAMETER, FileErrorKind::kOther},
  };
  // Streaming the code into the failure message names the failing row, since the kinds alone would
  // not say which code broke.
  for (const Case& c : cases) EXPECT_EQ(ClassifyFileError(c.error), c.kind) << c.error;
}

TEST(DownloadFileWin32Test, NewFileIsNotSharedAndAReopenedOneIs) {
  TestDir dir;
  const std::string path = dir.Child("pkg.exe.~P2S");
  DownloadFile created;
  // CreateAlways opens without sharing. While `created` is open, both a read-write and a read-only
  // open from another DownloadFile fail as sharing violations and leave that object's handle at
  // -1.
  ASSERT_EQ(created.CreateAlways(path), 0);
  EXPECT_NE(created.native_handle(), -1);
  DownloadFile other;
  const int busy = other.OpenReadWrite(path);
  EXPECT_EQ(ClassifyFileError(busy), FileErrorKind::kSharingViolation) << busy;
  EXPECT_EQ(other.native_handle(), -1);
  EXPECT_EQ(ClassifyFileError(other.OpenReadOnly(path)), FileErrorKind::kSharingViolation);
  // Closing the creator is what lets the reopens below succeed; without it the first OpenReadWrite
  // would hit the same sharing violation.
  ASSERT_EQ(created.Close(), 0);

  DownloadFile writer;
  DownloadFile second_writer;
  DownloadFile reader;
  ASSERT_EQ(writer.OpenReadWrite(path), 0);
  // Two read-write opens coexist, so OpenReadWrite must share both reading and writing with other
  // handles.
  EXPECT_EQ(second_writer.OpenReadWrite(path), 0) << "read and write sharing";
  EXPECT_EQ(reader.OpenReadOnly(path), 0) << "a reader beside our own writer";
  DownloadFile again;
  // CreateAlways still asks for no sharing, so the three handles opened above make it fail as a
  // sharing violation rather than truncate the file under them.
  EXPECT_EQ(ClassifyFileError(again.CreateAlways(path)), FileErrorKind::kSharingViolation)
      << "replacing needs the file to be unshared";
}

TEST(DownloadFileWin32Test, PositionedWritesAndReadsAtAnyOffset) {
  TestDir dir;
  const std::string path = dir.Child("data.bin");
  DownloadFile file;
  ASSERT_EQ(file.CreateAlways(path), 0);
  // PreSize(1 << 20) grows the file to 1048576 bytes before any data lands, so writes at far
  // offsets such as 700000 fall inside it.
  PreSizeResult sized = file.PreSize(1 << 20);
  ASSERT_TRUE(sized.ok()) << sized.error;
  EXPECT_EQ(file.Size().bytes, 1 << 20);
  // Segments land out of order, as the segment threads write them.
  EXPECT_TRUE(file.WriteAt(700000, "tail", 4).ok());
  EXPECT_TRUE(file.WriteAt(0, "head", 4).ok());
  // A negative size is rejected, reported as ERROR_INVALID_PARAMETER in the result's error field.
  EXPECT_EQ(file.PreSize(-1).error, ERROR_INVALID_PARAMETER);
  char buf[8] = {};
  FileIoResult read = file.ReadAt(700000, buf, 4);
  EXPECT_TRUE(read.ok());
  EXPECT_EQ(std::string(buf, 4), "tail");
  // Asking for 8 bytes at 1048574 leaves only 2 before the end (1048576 - 1048574), so the read
  // succeeds with a short count rather than an error.
  FileIoResult at_end = file.ReadAt((1 << 20) - 2, buf, 8);
  EXPECT_TRUE(at_end.ok());
  EXPECT_EQ(at_end.bytes, 2) << "fewer bytes only at the end";
  // A read that starts past the end succeeds with 0 bytes.
  EXPECT_EQ(file.ReadAt((1 << 20) + 10, buf, 8).bytes, 0);
  // SetEnd(6) cuts the file to "head" plus two zero bytes from the pre-sized area, which is what
  // the read-back after Close expects; the "tail" at 700000 is gone.
  ASSERT_EQ(file.SetEnd(6), 0);
  EXPECT_EQ(file.Flush(), 0);
  EXPECT_EQ(file.FlushData(), 0);
  EXPECT_EQ(file.Close(), 0);
  EXPECT_EQ(ReadForTesting(path), std::string("head\0\0", 6));
  // After Close the object holds no handle, so a write reports ERROR_INVALID_HANDLE instead of
  // touching the file.
  EXPECT_EQ(file.WriteAt(0, "x", 1).error, ERROR_INVALID_HANDLE) << "closed";
}

TEST(DownloadFileWin32Test, HiddenMarkerAndReplacingRename) {
  TestDir dir;
  const std::string temp = dir.Child("pkg.exe.~P2S");
  const std::string final_path = dir.Child("pkg.exe");
  WriteForTesting(temp, "new");
  WriteForTesting(final_path, "old");
  EXPECT_TRUE(SetFileHidden(temp, true));
  EXPECT_TRUE(IsFileHidden(temp));
  EXPECT_FALSE(IsFileHidden(final_path));
  {
    // A read handle on the target that shares only reading blocks the replace. The exact code may
    // be access or sharing, so the test only demands that it is not classed kOther.
    win32::ScopedHandle holder(::CreateFileW(win32::WidePath(final_path).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                             nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(holder.valid());
    const int held = RenameDownloadFile(temp, final_path);
    EXPECT_NE(held, 0);
    EXPECT_NE(ClassifyFileError(held), FileErrorKind::kOther) << held << ": a holder is access or sharing";
  }
  // Once the holder's scope ends its handle is closed, and the same rename now succeeds over
  // "old".
  ASSERT_EQ(RenameDownloadFile(temp, final_path), 0);
  EXPECT_TRUE(IsFileHidden(final_path)) << "the attribute moves with the file";
  EXPECT_TRUE(SetFileHidden(final_path, false));
  EXPECT_FALSE(IsFileHidden(final_path));
  EXPECT_EQ(ReadForTesting(final_path), "new");
  // After the rename the temp name no longer exists, so setting its attribute fails and deleting
  // it classifies as kNotFound.
  EXPECT_FALSE(SetFileHidden(temp, true)) << "missing";
  EXPECT_EQ(ClassifyFileError(DeleteDownloadFile(temp)), FileErrorKind::kNotFound);
  EXPECT_EQ(DeleteDownloadFile(final_path), 0);
}

TEST(DownloadFileWin32Test, HoldersOfAFileAreOurselvesOrNone) {
  TestDir dir;
  const std::string path = dir.Child("held.bin");
  DownloadFile file;
  ASSERT_EQ(file.CreateAlways(path), 0);
  // The Restart Manager names us on Windows; Wine's answers no process.
  for (const FileHolder& holder : ListProcessesHoldingFile(path)) {
    EXPECT_EQ(holder.pid, static_cast<int>(::GetCurrentProcessId())) << holder.name;
  }
  // A path that does not exist has no holders, so the list comes back empty rather than failing.
  EXPECT_TRUE(ListProcessesHoldingFile(dir.Child("missing")).empty());
}

TEST(DownloadFileWin32Test, TargetLockIsExclusiveAndRemovedWhenReleased) {
  TestDir dir;
  const std::string lock_path = dir.Child("pkg.exe.lock");
  // LockDownloadTarget takes an exclusive lock on a byte range of the lock file and writes the
  // holder's process id into it. A second attempt, even from this same process, fails and reports
  // that id in holder_pid.
  TargetLockResult first = LockDownloadTarget(lock_path);
  ASSERT_TRUE(first.lock) << first.error;
  TargetLockResult second = LockDownloadTarget(lock_path);
  EXPECT_FALSE(second.lock);
  EXPECT_EQ(second.holder_pid, static_cast<int>(::GetCurrentProcessId()));
  // Another handle on the file (another process's view) finds the byte
  // range taken and our id in the file.
  win32::ScopedHandle other(::CreateFileW(win32::WidePath(lock_path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(other.valid());
  OVERLAPPED range{};
  range.OffsetHigh = 0x40000000;
  // LOCKFILE_FAIL_IMMEDIATELY makes the call return false at once instead of waiting, since the
  // byte at that offset is already locked through the first lock's handle.
  EXPECT_FALSE(::LockFileEx(other.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range));
  // The file's text parses with atoi to the holder's process id.
  EXPECT_EQ(std::atoi(ReadForTesting(lock_path).c_str()), static_cast<int>(::GetCurrentProcessId()));
  // The extra handle is closed before the release, so only the lock's own handle is open when its
  // file is removed.
  other.Reset();

  // Resetting the held lock releases it and deletes the lock file, after which a new
  // LockDownloadTarget on the same path succeeds.
  first.lock.reset();
  EXPECT_FALSE(PathExists(lock_path));
  TargetLockResult third = LockDownloadTarget(lock_path);
  EXPECT_TRUE(third.lock) << third.error;
}

}  // namespace
}  // namespace oru
