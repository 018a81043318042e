#pragma once
// The set-up of whole console runs of `oru` in a demo sandbox: the demo
// packages, the product server with the demo product, the product XML the
// installer loads, and the processes of the sandbox cleared away after each
// test. Needs ORU_BIN_DIR and ORU_PRODUCT_SERVER_BIN.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/demo_package_fixture.h"

namespace oru::testing {

class ConsoleRunE2eTest : public ::testing::Test {
 protected:
  // Skips unless root; a derived SetUp returns when IsSkipped() or
  // HasFatalFailure() after calling this.
  void SetUp() override;
  // The fork copy an installer starts outlives it; whatever of this
  // sandbox still runs goes with the test.
  void TearDown() override;

  // Writes `xml` as the product XML the installer loads (XML_106).
  void WriteProductXml(const std::string& xml);

  // `oru Console=1 args...` in the sandbox, without a display.
  ChildOptions ConsoleOptions(const std::vector<std::string>& args, std::map<std::string, std::string> env) const;

  // Kills the sandbox's processes whose command line holds `argument`
  // (every one for ""); returns how many.
  int KillSandboxProcesses(const std::string& argument);

  // The first file called `name` below `under` (empty when none).
  static std::string FindFile(const std::string& under, const std::string& name);
  // The installer's log, in its own folder of the temporary folder.
  std::string Log() const;
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }

  // The body of a product server admin read (empty when it did not answer).
  std::string Admin(const std::string& path) const;

  std::unique_ptr<DemoSandbox> sandbox_;
  std::unique_ptr<ChildProcess> server_;
  int port_ = 0;
};

}  // namespace oru::testing
