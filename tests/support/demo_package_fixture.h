#pragma once
// The demo package installer and demo product for tests that install for
// real: the built programs, the package set written into a folder, and a
// sandbox whose locations reach both the test process and the package
// processes it starts (they read theirs from the ORU_* environment).

#include <cstdint>
#include <map>
#include <string>

#include "platform/locations.h"
#include "support/scoped_temp_dir.h"

namespace oru::testing {

// The built oru-demo-setup and quorvane-demo-product.
std::string DemoSetupProgram();
std::string DemoProductProgram();

// Writes every demo package (tools/demo_setup/demo_packages.h) into `dir`.
// Records a test failure and returns false when that fails.
bool WriteDemoPackages(const std::string& dir);

// Lower-case MD5 of a file (empty when unreadable).
std::string FileMd5(const std::string& path);

// A sandbox folder with temp, registry, locks, programs (native and x86),
// documents, desktop, local app data and packages folders, every ORU_*
// location variable pointing into it, and the process's locations record
// rebuilt from them. The demo product's record file is
// ORU_DEMO_PRODUCT_RECORD = <dir>/product_record.log (a folder everyone may
// write, for a product started as another user). Puts back the
// environment and the locations record when it goes. One at a time.
class DemoSandbox {
 public:
  DemoSandbox();
  ~DemoSandbox();
  DemoSandbox(const DemoSandbox&) = delete;
  DemoSandbox& operator=(const DemoSandbox&) = delete;

  const std::string& dir() const { return temp_.path(); }
  // <dir>/<name>, e.g. Path("packages").
  std::string Path(const std::string& name) const { return temp_.Child(name); }
  // The packages folder, with the package set written on first use.
  std::string Packages();
  // The lines the demo product wrote so far.
  std::string ProductRecord() const;

 private:
  ScopedTempDir temp_;
  std::map<std::string, std::optional<std::string>> saved_env_;
  Locations saved_locations_;
  bool packages_written_ = false;
};

}  // namespace oru::testing
