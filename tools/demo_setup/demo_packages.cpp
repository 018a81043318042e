/*
 * Builds the fixed list of demo packages once and writes each of them into a folder. A private
 * helper fills one package note with the shared brand. The list builder pairs file names with
 * notes: the main product in three architectures plus a full variant, two dependent products with
 * one plain and three per-architecture files each, and one dotnet-kind package. The list lives in
 * a function-local static, so writing and any later listing by the caller see the same entries in
 * the same order.
 */
#include "demo_setup/demo_packages.h"

#include "platform/file_util.h"

namespace oru::demo {
namespace {

// Fills every note field except kind, which keeps the note type's default; the dotnet entry below
// is the only one that sets kind.
PackageNote Note(int32_t id, const std::string& name, const std::string& exe, const std::string& version,
                 const std::string& arch, bool launch) {
  PackageNote note;
  note.product_id = id;
  note.brand = "Quorvane";
  note.product_name = name;
  note.exe_name = exe;
  note.version = version;
  note.arch = arch;
  note.launch_after_install = launch;
  return note;
}

std::vector<DemoPackage> BuildList() {
  std::vector<DemoPackage> list;
  for (const char* arch : {"x86", "x64", "arm64"}) {
    list.push_back({std::string("QuorvaneStudioSetup_") + arch + ".exe",
                    Note(1001, "Quorvane Studio", "QuorvaneStudio.exe", "5.2.0.0", arch, false)});
  }
  // The _full file carries exactly the same note as the x64 one; only its file name differs.
  list.push_back({"QuorvaneStudioSetup_full.exe",
                  Note(1001, "Quorvane Studio", "QuorvaneStudio.exe", "5.2.0.0", "x64", false)});
  struct Dependent {
    int32_t id;
    const char* name;
    const char* stem;
    bool launch;
  };
  // Each dependent gets an unsuffixed setup file noted as x64, then x86, x64 and arm64 files, so 4
  // packages per dependent.
  for (const Dependent& d : {Dependent{1002, "Quorvane Launch Deck", "QuorvaneLaunchDeck", true},
                             Dependent{1003, "Quorvane Helper", "QuorvaneHelper", false}}) {
    std::string exe = std::string(d.stem) + ".exe";
    list.push_back({std::string(d.stem) + "Setup.exe", Note(d.id, d.name, exe, "1.4.0.0", "x64", d.launch)});
    for (const char* arch : {"x86", "x64", "arm64"}) {
      list.push_back({std::string(d.stem) + "Setup_" + arch + ".exe", Note(d.id, d.name, exe, "1.4.0.0", arch, d.launch)});
    }
  }
  // With an empty exe_name and kind set just after, this entry brings the list to 4 + 8 + 1 = 13
  // packages.
  PackageNote dotnet = Note(9876, ".NET Framework", "", "4.8.09037", "x64", false);
  dotnet.kind = "dotnet";
  list.push_back({"DotNetFrameworkSetup.exe", dotnet});
  return list;
}

}  // namespace

const std::vector<DemoPackage>& DemoPackages() {
  // Initialised once on first call, even with concurrent callers, per the rules for C++ static
  // locals; the reference stays valid until the program ends.
  static const std::vector<DemoPackage> kList = BuildList();
  return kList;
}

bool WriteDemoPackageSet(const std::string& setup_program, const std::string& product_program,
                         const std::string& dir, std::string* error) {
  if (!CreateDirectoryLevels(dir)) {
    *error = dir + ": cannot create the folder";
    return false;
  }
  // Stops at the first failing package and leaves any earlier files written; *error has already
  // been filled by WritePackage.
  for (const DemoPackage& p : DemoPackages()) {
    if (!WritePackage(setup_program, product_program, p.note, JoinPath(dir, p.file_name), error)) return false;
  }
  return true;
}

}  // namespace oru::demo
