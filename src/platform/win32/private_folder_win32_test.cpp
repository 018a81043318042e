/*
 * Tests MakePrivateTempFolder inside a temporary folder that everyone may write to. The first call
 * must create a private oru- folder there with no warning, and a later call must reuse it. When
 * that folder is replaced by one open to all, a new private folder with a random suffix must be
 * made, and the warning must say the fixed name was not private.
 */
#include "platform/private_folder.h"

#include <gtest/gtest.h>

#include "platform/file_util.h"
#include "platform/win32/test_dir.h"
#include "platform/win32/wide.h"

// After windows.h (wide.h), which it needs.
#include <sddl.h>

namespace oru {
namespace {

using win32::TestDir;

// A folder that everybody may write into, as C:\Windows\Temp is for users.
bool MakeSharedFolder(const std::string& path) {
  win32::ScopedLocal<void> sd;
  // WD is the Everyone group, and the P flag keeps the parent's entries out, so the folder grants
  // full access to all and nothing else.
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;WD)", SDDL_REVISION_1, sd.Receive(),
                                                              nullptr)) {
    return false;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, sd.get(), FALSE};
  return ::CreateDirectoryW(win32::WidePath(path).c_str(), &attributes) != 0;
}

TEST(PrivateFolderWin32Test, OwnFolderInASharedTemporaryFolder) {
  TestDir dir;
  const std::string shared = dir.Child("shared");
  ASSERT_TRUE(MakeSharedFolder(shared));
  // Where the file system keeps no access lists, the shared folder already passes as private and
  // the test would prove nothing.
  if (IsPrivateFolder(shared)) GTEST_SKIP() << "this file system keeps no access lists (Wine on a tmpfs)";

  std::optional<PrivateTempFolder> own = MakePrivateTempFolder(shared);
  ASSERT_TRUE(own.has_value());
  EXPECT_TRUE(own->note.empty()) << own->note;
  EXPECT_EQ(own->path.rfind(WithTrailingSeparator(shared) + "oru-", 0), 0u) << own->path;
  EXPECT_EQ(own->path.back(), '\\');
  EXPECT_TRUE(IsPrivateFolder(own->path));

  std::optional<PrivateTempFolder> again = MakePrivateTempFolder(shared);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->path, own->path) << "our own folder is reused";
}

TEST(PrivateFolderWin32Test, APlantedFolderIsRefused) {
  TestDir dir;
  const std::string shared = dir.Child("shared");
  ASSERT_TRUE(MakeSharedFolder(shared));
  if (IsPrivateFolder(shared)) GTEST_SKIP() << "this file system keeps no access lists (Wine on a tmpfs)";
  std::optional<PrivateTempFolder> first = MakePrivateTempFolder(shared);
  ASSERT_TRUE(first.has_value());
  // Someone else made the folder under our name, open to all.
  std::string planted = first->path;
  // Drops the trailing backslash so the folder itself is removed and made again.
  planted.pop_back();
  win32::RemoveTreeForTesting(win32::WidePath(planted));
  ASSERT_TRUE(MakeSharedFolder(planted));

  std::optional<PrivateTempFolder> fresh = MakePrivateTempFolder(shared);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(fresh->path, first->path);
  // The fresh name is the fixed name followed by a hyphen and a random suffix.
  EXPECT_EQ(fresh->path.rfind(planted + "-", 0), 0u) << fresh->path;
  EXPECT_NE(fresh->note.find("not a private folder"), std::string::npos) << fresh->note;
  EXPECT_TRUE(IsPrivateFolder(fresh->path));
  EXPECT_FALSE(IsPrivateFolder(dir.Child("missing")));
}

}  // namespace
}  // namespace oru
