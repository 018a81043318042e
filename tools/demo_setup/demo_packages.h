#pragma once
// The demo's package set: every package the demo product server offers,
// made from the built setup program and demo product.

#include <string>
#include <vector>

#include "demo_setup/package_file.h"

namespace oru::demo {

struct DemoPackage {
  std::string file_name;
  PackageNote note;
};

// The packages, by file name:
//   QuorvaneStudioSetup_x86.exe, _x64.exe, _arm64.exe, _full.exe
//       product 1001 "Quorvane Studio" 5.2.0.0 (brand Quorvane)
//   QuorvaneLaunchDeckSetup.exe and _x86/_x64/_arm64.exe
//       1002 "Quorvane Launch Deck" 1.4.0.0, starts itself unless /NOTRUN
//       (as the companion product it is installed with /PID=10819)
//   QuorvaneHelperSetup.exe and _x86/_x64/_arm64.exe
//       1003 "Quorvane Helper" 1.4.0.0
//   DotNetFrameworkSetup.exe  the .NET Framework stand-in, 4.8.09037
const std::vector<DemoPackage>& DemoPackages();

// Writes every demo package into `dir` (created when missing). False with
// *error on the first failure.
bool WriteDemoPackageSet(const std::string& setup_program, const std::string& product_program,
                         const std::string& dir, std::string* error);

}  // namespace oru::demo
