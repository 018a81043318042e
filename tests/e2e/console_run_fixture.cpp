/*
 * Fixture for whole console-mode installer runs as root. SetUp builds a demo sandbox with its
 * packages and starts the demo product server, recording its port in port_. A test then writes the
 * product description, starts the installer with ConsoleOptions, and reads back the log and the
 * server's admin answers. TearDown kills every process whose environment names the sandbox's lock
 * folder, so no installer or package it started outlives the test.
 */
#include "e2e/console_run_fixture.h"

#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "e2e/e2e_sandbox.h"
#include "platform/file_util.h"

namespace oru::testing {

namespace fs = std::filesystem;

void ConsoleRunE2eTest::SetUp() {
  if (geteuid() != 0) GTEST_SKIP() << "a full run needs administrator rights (root)";
  sandbox_ = std::make_unique<DemoSandbox>();
  sandbox_->Packages();
  // port_ stays 0 when the server did not start, and the assertion then ends the set-up.
  server_ = StartDemoProductServer(ORU_PRODUCT_SERVER_BIN, sandbox_->dir(), &port_);
  ASSERT_NE(port_, 0);
}

// With an empty argument every sandbox process matches, whatever its command line.
void ConsoleRunE2eTest::TearDown() {
  if (sandbox_) KillSandboxProcesses("");
}

void ConsoleRunE2eTest::WriteProductXml(const std::string& xml) {
  const std::string resources = sandbox_->Path("resources");
  fs::create_directories(resources);
  ASSERT_TRUE(WriteFileAtomically(resources + "/XML_106", xml));
}

ChildOptions ConsoleRunE2eTest::ConsoleOptions(const std::vector<std::string>& args,
                                               std::map<std::string, std::string> env) const {
  ChildOptions o;
  o.argv = {std::string(ORU_BIN_DIR) + "/oru", "Console=1"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = std::move(env);
  o.env["ORU_RESOURCE_DIR"] = sandbox_->Path("resources");
  // Empty display variables, so the run reaches no desktop session.
  o.env["DISPLAY"] = "";
  o.env["WAYLAND_DISPLAY"] = "";
  o.output_dir = sandbox_->dir();
  return o;
}

int ConsoleRunE2eTest::KillSandboxProcesses(const std::string& argument) {
  // The installer and the packages it starts inherit the sandbox's lock folder.
  const std::string mark = "ORU_LOCK_DIR=" + sandbox_->Path("locks");
  int killed = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only the all-digit entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string environ;
    std::string cmdline;
    // A process whose environment cannot be read, for instance one that ended meanwhile, is
    // skipped.
    if (!ReadWholeFile(entry.path().string() + "/environ", environ)) continue;
    ReadWholeFile(entry.path().string() + "/cmdline", cmdline);
    std::replace(environ.begin(), environ.end(), '\0', '\n');
    // NULs become newlines so the variable can be matched as a whole entry, with or without a
    // trailing slash on the folder.
    const bool ours = environ.find(mark + "\n") != std::string::npos || environ.find(mark + "/\n") != std::string::npos;
    if (!ours || cmdline.find(argument) == std::string::npos) continue;
    if (::kill(std::stoi(name), SIGKILL) == 0) ++killed;
  }
  return killed;
}

std::string ConsoleRunE2eTest::FindFile(const std::string& under, const std::string& name) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(under, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // A traversal error ends the search and returns empty, as when nothing is found.
    if (ec) break;
    if (it->path().filename() == name) return it->path().string();
  }
  return {};
}

std::string ConsoleRunE2eTest::Log() const {
  // The log's folder under tmp depends on the private folder's name, so it is found by file name;
  // empty when there is no log.
  const std::string path = FindFile(sandbox_->Path("tmp"), "qvORU.log");
  return path.empty() ? std::string() : ReadFileForTesting(path);
}

std::string ConsoleRunE2eTest::Admin(const std::string& path) const {
  httplib::Client admin("127.0.0.1", port_);
  auto answer = admin.Get(path);
  // Empty body when the server cannot be reached.
  return answer ? answer->body : std::string();
}

}  // namespace oru::testing
