/*
 * Exercises the Windows file helpers. Table-driven cases cover path text: normalising, roots, last
 * levels, joining, name checks and case-insensitive comparison. Inside a TestDir, the tests cover
 * folder creation, replacing renames blocked by open handles, atomic writes that leave no
 * temporary files, the refusal of folders and symbolic links by the NoFollow functions, file
 * identity across spellings and hard links, free space, and file listing with write times. Each
 * table test names the failing input in its streamed message.
 */
#include "platform/file_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/test_dir.h"
#include "platform/win32/wide.h"

namespace oru {
namespace {

using win32::ReadForTesting;
using win32::TestDir;
using win32::WriteForTesting;

TEST(FileUtilWin32Test, PathTextUsesBackslashesAndKeepsRoots) {
  struct Case {
    const char* in;
    const char* normalized;
  };
  // The rows trace NormalizePath's rules: ".." cancels a segment, is kept on a relative path and
  // is dropped at an absolute root, while "C:" stays a drive-relative root with no segments.
  const Case cases[] = {
      {"C:\\a\\..\\b", "C:\\b"},
      {"C:\\..\\..\\x", "C:\\x"},          // nothing above the drive root
      {"C:/a/./b//c/", "C:\\a\\b\\c\\"},   // forward slashes become backslashes
      {"\\\\server\\share\\a\\..\\b", "\\\\server\\share\\b"},
      {"\\\\server\\share\\..", "\\\\server\\share\\"},  // the share is the root
      {"a\\..\\..\\b", "..\\b"},
      {"C:", "C:"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizePath(c.in), c.normalized) << c.in;
  EXPECT_EQ(WithTrailingSeparator("C:\\tmp"), "C:\\tmp\\");
  EXPECT_EQ(WithTrailingSeparator("C:/tmp/"), "C:/tmp/") << "a forward slash already ends it";
  // JoinPath drops the name's leading separator, so the two do not double up.
  EXPECT_EQ(JoinPath("C:\\a\\", "\\b"), "C:\\a\\b");
}

TEST(FileUtilWin32Test, RootsAndLastLevelsOfEitherSlash) {
  struct Case {
    const char* path;
    bool absolute;
    const char* last;
  };
  // Each row checks IsAbsolutePath and PathLastLevel together. A trailing separator is expected to
  // give an empty last level, and "C:x.exe" is expected whole because ':' is not a separator.
  const Case cases[] = {
      {"C:\\Program Files\\x.exe", true, "x.exe"},
      {"c:/tools/x.exe", true, "x.exe"},
      {"C:\\a/b", true, "b"},  // mixed: the last of either
      {"\\\\server\\share\\x", true, "x"},
      {"C:x.exe", false, "C:x.exe"},  // relative to the drive's current folder
      {"\\x.exe", false, "x.exe"},  // the current drive's root
      {"x.exe", false, "x.exe"},
      {"C:\\dir\\", true, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsAbsolutePath(c.path), c.absolute) << c.path;
    EXPECT_EQ(PathLastLevel(c.path), c.last) << c.path;
  }
}

TEST(FileUtilWin32Test, PathTextsCompareAsNtfsComparesNames) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // The slash row shows that only case is folded, since SamePathText compares text, not what the
  // paths name. Two empty strings match through the early byte comparison.
  const Case cases[] = {
      {"C:\\Program Files", "c:\\PROGRAM FILES", true},
      {"Quorvane Studio", "quorvane studio", true},
      {"\xc3\x84rger", "\xc3\xa4RGER", true},  // letters beyond ASCII fold too
      {"Quorvane", "Quorvane2", false},
      {"C:\\a", "C:/a", false},  // only the case is ignored, not the spelling
      {"", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(SamePathText(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(FileUtilWin32Test, PlainFileNamesAreThoseWindowsKeepsAsGiven) {
  // "console.exe" and "COM10" pass because only a bare device name before the first dot, or
  // COM/LPT followed by a single digit, is reserved. "AUX .x" fails because spaces before the dot
  // are trimmed.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Setup_1.2.3.exe", true}, {"my file \xc3\xa9.bin", true}, {"console.exe", true}, {"COM10", true},
      {"", false},  {".", false},  {"..", false}, {"a\\b", false}, {"a/b", false},
      {"setup.exe:stream", false},  // an alternate data stream
      {"a<b", false}, {"a|b", false}, {"a?b", false}, {"a*b", false}, {"a\"b", false}, {"a\tb", false},
      {"CON", false}, {"con.exe", false}, {"Nul.txt", false}, {"COM1.log", false}, {"lpt9", false}, {"AUX .x", false},
      {"setup.exe.", false}, {"setup.exe ", false},
  };
  for (const auto& [name, plain] : cases) EXPECT_EQ(IsPlainFileName(name), plain) << name;
}

TEST(FileUtilWin32Test, CreatesLevelsBelowADriveRoot) {
  TestDir dir;
  // The path mixes both slashes and ends in a separator; the deepest level is checked without it.
  const std::string deep = dir.Child("Quorvane\\ORU/deeper\\");
  EXPECT_TRUE(CreateDirectoryLevels(deep));
  EXPECT_TRUE(DirectoryExists(dir.Child("Quorvane\\ORU\\deeper")));
  WriteForTesting(dir.Child("file"), "x");
  // A level that exists as a file makes the call fail, and that file stays untouched rather than
  // being replaced by a folder.
  EXPECT_FALSE(CreateDirectoryLevels(dir.Child("file\\sub"))) << "a level that is a file";
  EXPECT_TRUE(PathExists(dir.Child("file")));
  EXPECT_FALSE(DirectoryExists(dir.Child("file")));
}

TEST(FileUtilWin32Test, RenameWaitsForEveryHolderOfTheTarget) {
  TestDir dir;
  const std::string target = dir.Child("target.bin");
  WriteForTesting(target, "old");
  WriteForTesting(dir.Child("new"), "new");
  // Each share mode opens its own holder, which closes at the end of its loop pass, so the rename
  // after the loop finds the target free.
  for (DWORD share : {DWORD{FILE_SHARE_READ}, DWORD{FILE_SHARE_READ | FILE_SHARE_DELETE}}) {
    // Even a holder that allows deletion (as a scanner does) keeps an open
    // file from being replaced by a rename.
    win32::ScopedHandle holder(
        ::CreateFileW(win32::WidePath(target).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(holder.valid());
    EXPECT_FALSE(RenameFile(dir.Child("new"), target)) << "share " << share;
    EXPECT_EQ(ReadForTesting(target), "old");
    EXPECT_EQ(ReadForTesting(dir.Child("new")), "new") << "the source stays when the move fails";
  }
  EXPECT_TRUE(RenameFile(dir.Child("new"), target)) << "once nobody holds it";
  EXPECT_EQ(ReadForTesting(target), "new");
  EXPECT_FALSE(PathExists(dir.Child("new")));
}

TEST(FileUtilWin32Test, AtomicWritesLeaveNoTemporaryFiles) {
  TestDir dir;
  const std::string path = dir.Child("state.xml");
  WriteForTesting(path, "old");
  EXPECT_TRUE(WriteFileAtomically(path, "one"));
  EXPECT_TRUE(WritePrivateFileAtomically(path, "two"));
  EXPECT_EQ(ReadForTesting(path), "two");
  // Only state.xml remains after both atomic writes, so each one renamed its temporary file away.
  // The "rep-" files are made only after this listing.
  std::vector<FileEntry> files = ListFiles(dir.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "state.xml");

  // Two calls with the same prefix must get distinct random suffixes.
  std::optional<std::string> unique = CreateUniqueTempFile(dir.path(), "rep-", "body");
  std::optional<std::string> other = CreateUniqueTempFile(dir.path(), "rep-", "body");
  ASSERT_TRUE(unique && other);
  EXPECT_NE(*unique, *other);
  EXPECT_EQ(ReadForTesting(*unique), "body");
}

TEST(FileUtilWin32Test, PrivateFileFunctionsActOnPlainFilesOnly) {
  TestDir dir;
  const std::string log = dir.Child("qvORU.log");
  EXPECT_TRUE(AppendToFileNoFollow(log, "a\r\n"));
  EXPECT_TRUE(AppendToFileNoFollow(log, "b\r\n"));
  std::string data;
  EXPECT_TRUE(ReadFileNoFollow(log, data));
  EXPECT_EQ(data, "a\r\nb\r\n");
  // The file holds 6 bytes, so a limit of 3 fails at the size check before any read.
  EXPECT_FALSE(ReadFileNoFollow(log, data, 3)) << "larger than the limit";

  ASSERT_TRUE(CreateDirectoryLevels(dir.Child("folder")));
  // A folder fails the plain-file check, so both reading and appending refuse it.
  EXPECT_FALSE(ReadFileNoFollow(dir.Child("folder"), data));
  EXPECT_FALSE(AppendToFileNoFollow(dir.Child("folder"), "x"));
  EXPECT_FALSE(CreateNewFile(log, "x")) << "the name exists";
  EXPECT_EQ(ReadForTesting(log), "a\r\nb\r\n");
  EXPECT_TRUE(CreateNewFile(dir.Child("fresh"), "y"));

  // A symbolic link planted under the name is refused, not followed. Wine 8
  // makes links it cannot show as reparse points; Windows (needing the
  // privilege) and later Wine can.
  const std::wstring link = win32::WidePath(dir.Child("link.log"));
  const bool made = ::CreateSymbolicLinkW(link.c_str(), win32::WidePath(log).c_str(), 0) != 0;
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  // The link checks run only when a link was made and shows as a reparse point, so the test still
  // passes where links cannot be made.
  if (made && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    EXPECT_FALSE(ReadFileNoFollow(dir.Child("link.log"), data));
    EXPECT_FALSE(AppendToFileNoFollow(dir.Child("link.log"), "evil"));
    EXPECT_EQ(ReadForTesting(log), "a\r\nb\r\n");
  }
}

TEST(FileUtilWin32Test, IdentityIsTheSameForEverySpellingOfAFile) {
  TestDir dir;
  const std::string file = dir.Child("Data.bin");
  WriteForTesting(file, "x");
  WriteForTesting(dir.Child("other.bin"), "x");
  ASSERT_TRUE(CreateDirectoryLevels(dir.Child("sub")));
  std::optional<FileIdentity> id = GetFileIdentity(file);
  ASSERT_TRUE(id.has_value());
  std::string lower = file;
  // Turning every 'D' into 'd' changes at least the file name's first letter, giving a second
  // spelling of the same file.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return c == 'D' ? 'd' : c; });
  std::string slashed = file;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  // A spelling through a subfolder and ".." also resolves to the same file, since the identity
  // comes from the opened file, not from the text.
  for (const std::string& spelling : {lower, slashed, dir.Child("sub\\..\\Data.bin")}) {
    EXPECT_EQ(GetFileIdentity(spelling), id) << spelling;
  }
  ASSERT_TRUE(::CreateHardLinkW(win32::WidePath(dir.Child("hard.bin")).c_str(), win32::WidePath(file).c_str(),
                                nullptr));
  // A hard link shares the file index and so the identity, while a different file with the same
  // contents does not.
  EXPECT_EQ(GetFileIdentity(dir.Child("hard.bin")), id);
  EXPECT_NE(GetFileIdentity(dir.Child("other.bin")), id);
  EXPECT_FALSE(GetFileIdentity(dir.Child("missing")).has_value());
  // A file held exclusively still has an identity.
  win32::ScopedHandle exclusive(
      ::CreateFileW(win32::WidePath(file).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(exclusive.valid());
  // GetFileIdentity asks for no access rights and shares everything, so the exclusive read handle
  // above does not block it.
  EXPECT_EQ(GetFileIdentity(file), id);
}

TEST(FileUtilWin32Test, FreeSpaceOfTheTemporaryDrive) {
  TestDir dir;
  std::optional<DiskSpace> space = GetDiskSpace(dir.path());
  ASSERT_TRUE(space.has_value());
  EXPECT_GT(space->total, 0u);
  // available_to_caller can fall below free when quotas apply; the test only bounds both by the
  // total.
  EXPECT_LE(space->free, space->total);
  EXPECT_LE(space->available_to_caller, space->total);
  // A folder that does not exist makes the query fail, giving nullopt.
  EXPECT_FALSE(GetDiskSpace(dir.Child("no\\such\\folder")).has_value());
}

TEST(FileUtilWin32Test, ListsPlainFilesWithTheirTimes) {
  TestDir dir;
  WriteForTesting(dir.Child("a.bin"), "1");
  ASSERT_TRUE(CreateDirectoryLevels(dir.Child("folder")));
  FILETIME when{};
  // The fields in order are year, month, day of week (ignored by the conversion), day, hour,
  // minute, second and millisecond; 890 ms becomes 890000000 ns in the listing.
  SYSTEMTIME utc{2021, 3, 0, 4, 5, 6, 7, 890};
  ASSERT_TRUE(::SystemTimeToFileTime(&utc, &when));
  {
    win32::ScopedHandle h(::CreateFileW(win32::WidePath(dir.Child("a.bin")).c_str(), FILE_WRITE_ATTRIBUTES, 0,
                                        nullptr, OPEN_EXISTING, 0, nullptr));
    // The handle has only FILE_WRITE_ATTRIBUTES, which is enough to set the times, and it closes
    // at the end of the block, before the listing.
    ASSERT_TRUE(::SetFileTime(h.get(), nullptr, nullptr, &when));
  }
  std::vector<FileEntry> files = ListFiles(dir.path());
  ASSERT_EQ(files.size(), 1u) << "the folder is left out";
  EXPECT_EQ(files[0].path, dir.Child("a.bin"));
  EXPECT_EQ(files[0].mtime_seconds, 1614834367);  // 2021-03-04 05:06:07 UTC
  EXPECT_EQ(files[0].mtime_nanoseconds, 890000000);
}

}  // namespace
}  // namespace oru
