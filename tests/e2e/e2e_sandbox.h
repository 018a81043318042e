#pragma once
// A sandbox for whole runs of the built binaries: every location the
// installer uses points into one folder, so a run never touches the real
// system's registry, disks or documents.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/demo_product_xml.h"
#include "support/scoped_temp_dir.h"

namespace oru::testing {

// Creates the sandbox folders under `dir` and returns the ORU_* variables
// that point the installer at them (temp, registry, locks, disks, documents,
// program files, desktop, local app data, resource overrides).
std::map<std::string, std::string> SandboxEnvironment(const std::string& dir);

// The resource override folder of the sandbox (files "XML_106", ...).
std::string SandboxResourceDir(const std::string& dir);

// Starts the product server `server_bin` with the demo product on a free
// port of 127.0.0.1 and 127.0.0.2, its store and packages under `dir`.
// Sets *port to that port, 0 when the server did not come up (the test
// has failed then).
std::unique_ptr<ChildProcess> StartDemoProductServer(const std::string& server_bin, const std::string& dir, int* port);

// A test whose runs of the built `oru` (ORU_BIN_DIR) use a sandbox folder
// of their own.
class SandboxE2eTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // `oru args...` in the sandbox, as a console user who never answers: the
  // run waits at the consent question.
  ChildOptions InstallerOptions(std::vector<std::string> args = {}) const;

  // Starts the demo product server `server_bin` (see StartDemoProductServer)
  // and returns its port (0 on failure).
  int StartProductServer(const std::string& server_bin);

  ScopedTempDir dir_;
  std::map<std::string, std::string> env_;
  std::string resources_;
  std::unique_ptr<ChildProcess> server_;
};

}  // namespace oru::testing
