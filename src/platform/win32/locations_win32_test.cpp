/*
 * Tests BuildLocations and CheckLocationOverrides against a made-up environment. Defaults must be
 * existing Windows folders that end in a backslash. Each set variable must replace its folder,
 * with a separator added. Each unusable override must be reported with the reason for its
 * variable, and the write probe must leave no file behind.
 */
#include "platform/locations.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/file_util.h"
#include "platform/win32/test_dir.h"

namespace oru {
namespace {

using win32::TestDir;

// Builds a lookup from a map, where names absent from the map count as unset, so the code under
// test never reads the real environment. The map is copied into the lambda, which outlives the
// argument.
EnvironmentLookup Env(std::map<std::string, std::string> values) {
  return [values](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(LocationsWin32Test, DefaultsAreTheWindowsFolders) {
  const Locations loc = BuildLocations(Env({}), DesktopUser{});
  for (const std::string* folder : {&loc.temp_dir, &loc.program_files, &loc.program_files_x86, &loc.common_documents,
                                    &loc.local_app_data, &loc.windows_dir, &loc.system_dir}) {
    ASSERT_FALSE(folder->empty());
    EXPECT_EQ(folder->back(), '\\') << *folder;
    EXPECT_TRUE(DirectoryExists(*folder)) << *folder;
  }
  EXPECT_EQ(loc.system_root, loc.windows_dir.substr(0, 3));
  EXPECT_EQ(loc.system_root[1], ':');
  // With ORU_LOCK_DIR unset, the lock folder follows the temporary one.
  EXPECT_EQ(loc.lock_dir, loc.temp_dir);
  EXPECT_TRUE(loc.disk_roots.empty());
}

TEST(LocationsWin32Test, OverridesSandboxEveryFolder) {
  // Every value except the documents folder lacks a trailing backslash; the documents one already
  // has it, and it must not be doubled. ORU_DISK_ROOTS holds an empty item between two separators.
  const Locations loc = BuildLocations(Env({{"ORU_TEMP_DIR", "S:\\tmp"},
                                            {"ORU_PROGRAM_FILES", "S:\\pf"},
                                            {"ORU_COMMON_DOCUMENTS", "S:\\docs\\"},
                                            {"ORU_LOCAL_APP_DATA", "S:\\lad"},
                                            {"ORU_DESKTOP", "S:\\desk"},
                                            {"ORU_REGISTRY_DIR", "S:\\reg"},
                                            {"ORU_DISK_ROOTS", "S:\\d1;;T:\\"},
                                            {"ORU_RESOURCE_DIR", "S:\\res"}}),
                                       DesktopUser{});
  EXPECT_EQ(loc.temp_dir, "S:\\tmp\\");
  // ORU_LOCK_DIR is not set, so the lock folder takes the overridden temporary folder.
  EXPECT_EQ(loc.lock_dir, "S:\\tmp\\");
  EXPECT_EQ(loc.program_files, "S:\\pf\\");
  EXPECT_NE(loc.program_files_x86, "S:\\pf\\") << "the x86 folder has its own variable";
  EXPECT_EQ(loc.common_documents, "S:\\docs\\");
  EXPECT_EQ(loc.local_app_data, "S:\\lad\\");
  EXPECT_EQ(loc.desktop, "S:\\desk\\");
  EXPECT_EQ(loc.registry_dir, "S:\\reg\\");
  EXPECT_EQ(loc.disk_roots, (std::vector<std::string>{"S:\\d1\\", "T:\\"}));
  EXPECT_EQ(loc.resource_dir, "S:\\res\\");
}

TEST(LocationsWin32Test, UnusableOverridesAreNamed) {
  TestDir dir;
  win32::WriteForTesting(dir.Child("file"), "x");
  // The temporary folder is a real writable folder and must pass. The disk-roots list passes its
  // first item and fails on the missing second one, Q:\none.
  std::vector<LocationProblem> problems = CheckLocationOverrides(Env({{"ORU_TEMP_DIR", dir.path()},
                                                                      {"ORU_LOCK_DIR", dir.Child("file")},
                                                                      {"ORU_DESKTOP", dir.Child("missing")},
                                                                      {"ORU_CA_BUNDLE", dir.path()},
                                                                      {"ORU_DISK_ROOTS", dir.path() + ";Q:\\none"}}));
  std::map<std::string, std::string> reasons;
  // Keeps one reason per variable; a later problem for the same variable would replace an earlier
  // one.
  for (const LocationProblem& p : problems) reasons[p.variable] = p.reason;
  EXPECT_EQ(reasons, (std::map<std::string, std::string>{{"ORU_LOCK_DIR", "a file, not a folder"},
                                                         {"ORU_DESKTOP", "no such folder"},
                                                         {"ORU_CA_BUNDLE", "not a regular file"},
                                                         {"ORU_DISK_ROOTS", "no such folder"}}));
  // Only the written file remains, which shows that the probe made for ORU_TEMP_DIR was removed.
  EXPECT_EQ(ListFiles(dir.path()).size(), 1u) << "the write probe leaves nothing behind";
}

}  // namespace
}  // namespace oru
