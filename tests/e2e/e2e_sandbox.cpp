/*
 * Builds the sandbox for whole runs: each helper makes a named folder under the sandbox directory
 * and returns its path. SandboxEnvironment points every ORU_* location at such folders.
 * StartDemoProductServer launches the server as a child on port 0 and reads the port it picked
 * from its standard output. SandboxE2eTest calls these from SetUp and its option builders.
 */
#include "e2e/e2e_sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/scoped_temp_dir.h"

namespace oru::testing {
namespace {

// Calling this again for an existing folder is harmless, as SandboxEnvironment and SetUp both do
// for "resources". Opening it to all users lets a child that runs as another user write there.
std::string Folder(const std::string& dir, const char* name) {
  std::string path = dir + "/" + name;
  std::filesystem::create_directories(path);
  std::filesystem::permissions(path, std::filesystem::perms::all);
  return path;
}

}  // namespace

std::string SandboxResourceDir(const std::string& dir) { return Folder(dir, "resources"); }

std::map<std::string, std::string> SandboxEnvironment(const std::string& dir) {
  return {
      {"ORU_TEMP_DIR", dir},
      {"ORU_REGISTRY_DIR", Folder(dir, "registry")},
      {"ORU_LOCK_DIR", Folder(dir, "locks")},
      {"ORU_DISK_ROOTS", Folder(dir, "disk_c")},
      {"ORU_COMMON_DOCUMENTS", Folder(dir, "documents")},
      {"ORU_PROGRAM_FILES", Folder(dir, "programs")},
      {"ORU_PROGRAM_FILES_X86", Folder(dir, "programs_x86")},
      {"ORU_DESKTOP", Folder(dir, "desktop")},
      {"ORU_LOCAL_APP_DATA", Folder(dir, "local_app_data")},
      {"ORU_RESOURCE_DIR", SandboxResourceDir(dir)},
  };
}

std::unique_ptr<ChildProcess> StartDemoProductServer(const std::string& server_bin, const std::string& dir, int* port) {
  ChildOptions o;
  o.argv = {server_bin, "--demo", "--listen", "127.0.0.1,127.0.0.2", "--port", "0",
            "--store", dir + "/server.sqlite", "--package-dir", dir + "/packages"};
  o.output_dir = dir + "/server_out";
  std::filesystem::create_directories(o.output_dir);
  auto server = std::make_unique<ChildProcess>(o);
  const std::string prefix = "http://127.0.0.1:";
  *port = 0;
  bool ready = WaitUntil([&] {
    std::string out = server->Stdout();
    size_t at = out.find(prefix);
    if (at == std::string::npos) return false;
    *port = std::atoi(out.c_str() + at + prefix.size());
    return *port > 0;
  });
  // The child is returned even on timeout, with *port possibly 0.
  if (!ready) ADD_FAILURE() << "product server did not start: " << server->Stdout() << server->Stderr();
  return server;
}

void SandboxE2eTest::SetUp() {
  env_ = SandboxEnvironment(dir_.path());
  resources_ = SandboxResourceDir(dir_.path());
}

ChildOptions SandboxE2eTest::InstallerOptions(std::vector<std::string> args) const {
  ChildOptions o;
  o.argv = {std::string(ORU_BIN_DIR) + "/oru"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = env_;
  o.output_dir = dir_.path();
  o.stdin_terminal = true;
  return o;
}

int SandboxE2eTest::StartProductServer(const std::string& server_bin) {
  int port = 0;
  server_ = StartDemoProductServer(server_bin, dir_.path(), &port);
  return port;
}

}  // namespace oru::testing
