/*
 * Checks the package format end to end. A package written from the built setup and product
 * programs must read back to the same payload and note, and the file-version lookup must find its
 * version. Packages that differ only in architecture must differ in content but not in size. A
 * second test feeds files that are not packages and notes with an unknown kind, an unknown key or
 * a malformed number, and each must be refused. The last test covers exit-behaviour parsing and
 * the JSON event line used for reports.
 */
#include "demo_setup/package_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "demo_setup/demo_install.h"
#include "probes/platform_facts.h"
#include "support/demo_package_fixture.h"
#include "support/scoped_temp_dir.h"

namespace oru::demo {
namespace {

using oru::testing::ReadFileForTesting;
using oru::testing::ScopedTempDir;
using oru::testing::WriteFileForTesting;

// The note every test here writes; kind keeps its default "product", and launch_after_install is
// set so that flag round-trips too.
PackageNote StudioNote() {
  PackageNote note;
  note.product_id = 1001;
  note.brand = "Quorvane";
  note.product_name = "Quorvane Studio";
  note.exe_name = "QuorvaneStudio.exe";
  note.version = "5.2.0.0";
  note.arch = "arm64";
  note.launch_after_install = true;
  return note;
}

TEST(PackageFile, CarriesPayloadNoteAndVersion) {
  ScopedTempDir dir;
  std::string package = dir.Child("p.exe");
  std::string error;
  ASSERT_TRUE(WritePackage(oru::testing::DemoSetupProgram(), oru::testing::DemoProductProgram(), StudioNote(),
                           package, &error))
      << error;
  std::optional<PackageContents> read = ReadPackage(package, &error);
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(read->payload, ReadFileForTesting(oru::testing::DemoProductProgram()));
  // Compared as formatted text, so every field of the note must survive writing and reading.
  EXPECT_EQ(FormatNote(read->note), FormatNote(StudioNote()));
  // The version lookup of package files meets the note first, not some
  // text inside the programs.
  EXPECT_EQ(GetFileVersionText(package), "5.2.0.0");
  // Packages of different architectures differ, so their digests do.
  PackageNote x64 = StudioNote();
  // "x64" is two characters shorter than "arm64", so the equal sizes checked below require the
  // writer to give notes of different lengths the same file size.
  x64.arch = "x64";
  ASSERT_TRUE(WritePackage(oru::testing::DemoSetupProgram(), oru::testing::DemoProductProgram(), x64,
                           dir.Child("q.exe"), &error));
  EXPECT_NE(oru::testing::FileMd5(package), oru::testing::FileMd5(dir.Child("q.exe")));
  // ... but not their sizes: the runtime document gives one size for all.
  EXPECT_EQ(std::filesystem::file_size(package), std::filesystem::file_size(dir.Child("q.exe")));
}

TEST(PackageFile, RefusesFilesThatAreNoPackage) {
  ScopedTempDir dir;
  std::string footer_magic = "ORUDEMOPACKAGE1\n";
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each case must fail and leave a message in error: an empty file, a program with nothing
  // appended, a footer whose numbers point outside the file, and a footer whose number fields hold
  // no digits.
  const Case cases[] = {
      {"empty", ""},
      {"plain program", ReadFileForTesting(oru::testing::DemoProductProgram())},
      {"footer pointing outside", "x" + footer_magic + std::string(15, '0') + "9" + std::string(48, '0')},
      {"bad digits", footer_magic + std::string(64, 'z')},
  };
  for (const Case& c : cases) {
    WriteFileForTesting(dir.Child("bad"), c.bytes);
    std::string error;
    EXPECT_FALSE(ReadPackage(dir.Child("bad"), &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
  EXPECT_FALSE(ParseNote("kind=other\n"));
  EXPECT_FALSE(ParseNote("surprise=1\n"));
  EXPECT_FALSE(ParseNote("product_id=12a\n"));
}

TEST(ExitBehaviour, ReadsEveryForm) {
  struct Case {
    std::string text;
    bool valid;
    ExitBehaviour::Kind kind;
    int code;
    bool install;
  };
  using K = ExitBehaviour::Kind;
  // A bare code installs only for 0, "+installed" installs with any code, and "crash" and "hang"
  // install. Out-of-range codes, an empty text, a suffix without a code and a capitalised word are
  // rejected.
  const Case cases[] = {
      {"0", true, K::kCode, 0, true},          {"3", true, K::kCode, 3, false},
      {"8+installed", true, K::kCode, 8, true}, {"255", true, K::kCode, 255, false},
      {"crash", true, K::kCrash, 0, true},     {"hang", true, K::kHang, 0, true},
      {"256", false, K::kCode, 0, false},      {"-1", false, K::kCode, 0, false},
      {"", false, K::kCode, 0, false},         {"+installed", false, K::kCode, 0, false},
      {"Crash", false, K::kCode, 0, false},
  };
  for (const Case& c : cases) {
    std::optional<ExitBehaviour> b = ParseExitBehaviour(c.text);
    ASSERT_EQ(b.has_value(), c.valid) << c.text;
    if (!b) continue;
    EXPECT_EQ(b->kind, c.kind) << c.text;
    EXPECT_EQ(b->code, c.code) << c.text;
    EXPECT_EQ(b->install_anyway, c.install) << c.text;
  }
  // The time goes out as a JSON string, and a double quote inside data is escaped with a
  // backslash.
  EXPECT_EQ(EventText(7, "install_start", 123, "a\"b"),
            "{\"pid\":7,\"event\":\"install_start\",\"time\":\"123\",\"data\":\"a\\\"b\"}");
}

}  // namespace
}  // namespace oru::demo
