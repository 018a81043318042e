/*
 * Checks the win32 system info against live system calls and fixed tables. Machine facts must
 * agree with IsWow64Process and the user LCID, POSIX locale names must map to the listed LCIDs,
 * and two random fills must differ. Mount lookup must find the system drive, and with injected
 * mounts it must pick the longest matching point.
 */
#include "platform/system_info.h"

#include <gtest/gtest.h>

#include "platform/win32/wide.h"

namespace oru {
namespace {

TEST(SystemInfoWin32Test, FactsOfThisWindows) {
  const MachineFacts facts = ReadMachineFacts();
  BOOL wow64 = FALSE;
  ASSERT_TRUE(::IsWow64Process(::GetCurrentProcess(), &wow64));
  EXPECT_EQ(facts.wow64, wow64 != FALSE);
  // Expects a native x86 machine exactly when the process is not under WOW64.
  EXPECT_EQ(facts.native == CpuArchitecture::kX86, !facts.wow64) << "a 32-bit program on a 64-bit machine";
  // The real version, not the one GetVersionEx tells unmanifested programs.
  EXPECT_GE(facts.os_major, 10);
  EXPECT_GT(facts.os_build, 0);
  EXPECT_EQ(facts.user_default_lcid, ::GetUserDefaultLCID());
  EXPECT_FALSE(facts.ui_languages.empty());
  // Every tag must contain a hyphen, as in "en-US".
  for (const std::string& tag : facts.ui_languages) EXPECT_NE(tag.find('-'), std::string::npos) << tag;
}

TEST(SystemInfoWin32Test, PosixLocaleNamesMapToWindowsIdentifiers) {
  struct Case {
    const char* name;
    std::optional<uint32_t> lcid;
  };
  // "es_ES" and "es_ES@tradnl" expect different LCIDs, showing that the modifier is honored. The
  // encoding suffix is dropped whether written ".UTF-8" or ".utf8".
  const Case cases[] = {
      {"en_US.UTF-8", 0x0409}, {"es_ES", 0x0C0A},    {"es_ES@tradnl", 0x040A}, {"pt_BR.utf8", 0x0416},
      {"zh_TW", 0x0404},       {"de_CH", 0x0807},    {"fr", 0x040C},           {"C", std::nullopt},
      {"POSIX", std::nullopt}, {"", std::nullopt},   {"C.UTF-8", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(LcidFromPosixLocale(c.name), c.lcid) << c.name;
}

TEST(SystemInfoWin32Test, RandomBytesDiffer) {
  unsigned char a[32] = {};
  unsigned char b[32] = {};
  ASSERT_TRUE(FillRandomBytes(a, sizeof a));
  ASSERT_TRUE(FillRandomBytes(b, sizeof b));
  // The test fails only if two 32-byte draws come out equal.
  EXPECT_NE(std::string(a, a + 32), std::string(b, b + 32));
  // A zero size never reaches the generator, so a null buffer is accepted.
  EXPECT_TRUE(FillRandomBytes(nullptr, 0));
}

TEST(SystemInfoWin32Test, TheSystemDriveIsALocalDisk) {
  wchar_t windows[MAX_PATH] = {};
  ASSERT_GT(::GetSystemWindowsDirectoryW(windows, MAX_PATH), 0u);
  // The first three characters of the Windows folder form its drive root, e.g. "C:\".
  const std::string system_drive = win32::Narrow(windows).substr(0, 3);
  std::optional<MountInfo> mount = FindMount(win32::Narrow(windows));
  ASSERT_TRUE(mount.has_value());
  EXPECT_EQ(mount->mount_point, system_drive);
  EXPECT_TRUE(mount->block_backed);
  EXPECT_FALSE(mount->removable);
  EXPECT_FALSE(mount->fs_type.empty());
  // The path is resolved through "..", and its last component need not exist.
  EXPECT_EQ(MountPointOf(win32::Narrow(windows) + "\\System32\\..\\x"), system_drive);
}

TEST(SystemInfoWin32Test, LongestDriveOrFolderMountWinsWhateverTheCase) {
  // Injected mounts replace the system list until the reset below. The nested "C:\Mnt\Usb\" entry
  // must win over "C:\" for paths inside it.
  SetMountsForTesting(std::vector<MountInfo>{{"C:\\", "NTFS", "", true, false, false},
                                             {"C:\\Mnt\\Usb\\", "FAT32", "", true, true, true},
                                             {"D:\\", "NTFS", "", true, false, false}});
  struct Case {
    const char* path;
    const char* mount;
  };
  const Case cases[] = {
      {"c:\\mnt\\usb\\pkg", "C:\\Mnt\\Usb\\"},
      {"C:/Mnt/Usb", "C:\\Mnt\\Usb\\"},
      {"C:\\Mnt\\UsbDisk", "C:\\"},  // a whole component, not a text prefix
      {"d:\\x\\..\\y", "D:\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(MountPointOf(c.path), c.mount) << c.path;
  EXPECT_TRUE(FindMount("C:\\Mnt\\Usb\\a")->external_bus);
  // No injected point is a prefix of "e:\a\", so no mount is found.
  EXPECT_FALSE(FindMount("E:\\a").has_value());
  // Resets the override so later tests see the real drives.
  SetMountsForTesting(std::nullopt);
}

}  // namespace
}  // namespace oru
