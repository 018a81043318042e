/*
 * Builds the demo packages and a sandbox for tests that install for real. DemoSandbox points every
 * ORU_* location variable at folders inside its temporary folder and rebuilds the process's
 * locations record from them, so package processes started later read the same locations from
 * their environment. It saves each variable's earlier value, or its absence, and the earlier
 * locations record, and its destructor puts both back. Packages() writes the demo package set
 * lazily, once it succeeds.
 */
#include "support/demo_package_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "demo_setup/demo_packages.h"
#include "platform/security.h"
#include "support/test_data.h"

namespace oru::testing {
namespace {

namespace fs = std::filesystem;

// Creates the folder, with any missing parents, and returns it with a trailing '/', the form the
// ORU_* folder variables are given in.
std::string Folder(const std::string& dir, const char* name) {
  std::string path = dir + "/" + name;
  fs::create_directories(path);
  return path + "/";
}

// Keeps an unset variable (nullopt) apart from one set to an empty value, so the destructor can
// unset the first and restore the second.
std::optional<std::string> GetEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

std::string DemoSetupProgram() { return ORU_DEMO_SETUP_BIN; }
std::string DemoProductProgram() { return ORU_DEMO_PRODUCT_BIN; }

bool WriteDemoPackages(const std::string& dir) {
  std::string error;
  bool ok = oru::demo::WriteDemoPackageSet(DemoSetupProgram(), DemoProductProgram(), dir, &error);
  if (!ok) ADD_FAILURE() << "demo packages: " << error;
  return ok;
}

std::string FileMd5(const std::string& path) {
  std::error_code ec;
  // Anything that is not a regular file, such as a missing path or a folder, gives an empty
  // string.
  if (!fs::is_regular_file(path, ec)) return {};
  std::string md5 = Md5Hex(ReadFileForTesting(path));
  // Lower-cases the digest so comparisons do not depend on the case Md5Hex returns.
  for (char& c : md5) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return md5;
}

// temp_ is declared first, so the temporary folder exists before this body runs.
DemoSandbox::DemoSandbox() : saved_locations_(ProcessLocations()) {
  // The sandbox is reached by package processes that may run as the desktop
  // user: the top folder is searchable by everyone.
  ::chmod(dir().c_str(), 0755);
  // The record folder is world-writable with the sticky bit (01777), so a product started as
  // another user can create its record file there.
  std::string record_dir = Folder(dir(), "record");
  ::chmod(record_dir.c_str(), 01777);
  const std::map<std::string, std::string> env = {
      {"ORU_TEMP_DIR", Folder(dir(), "tmp")},
      {"ORU_REGISTRY_DIR", Folder(dir(), "registry")},
      {"ORU_LOCK_DIR", Folder(dir(), "locks")},
      {"ORU_DISK_ROOTS", Folder(dir(), "disk_c")},
      {"ORU_COMMON_DOCUMENTS", Folder(dir(), "documents")},
      {"ORU_PROGRAM_FILES", Folder(dir(), "programs")},
      {"ORU_PROGRAM_FILES_X86", Folder(dir(), "programs_x86")},
      {"ORU_DESKTOP", Folder(dir(), "desktop")},
      {"ORU_LOCAL_APP_DATA", Folder(dir(), "local_app_data")},
      {"ORU_DEMO_PRODUCT_RECORD", record_dir + "product_record.log"},
  };
  for (const auto& [name, value] : env) {
    // emplace keeps the first saved value of each name, which is the value from before the
    // sandbox.
    saved_env_.emplace(name, GetEnv(name.c_str()));
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // The locations record is built from the variables just set, so the test process and its child
  // processes agree on every folder.
  SetProcessLocationsForTesting(BuildLocations(
      [](const char* name) { return GetEnv(name); }, GetDesktopUser()));
}

DemoSandbox::~DemoSandbox() {
  SetProcessLocationsForTesting(saved_locations_);
  for (const auto& [name, value] : saved_env_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

std::string DemoSandbox::Packages() {
  std::string dir = Path("packages");
  // The flag is set only on success, so a failed write is tried again on the next call.
  if (!packages_written_) packages_written_ = WriteDemoPackages(dir);
  return dir;
}

std::string DemoSandbox::ProductRecord() const {
  std::string path = Path("record/product_record.log");
  std::error_code ec;
  return fs::exists(path, ec) ? ReadFileForTesting(path) : std::string();
}

}  // namespace oru::testing
