/*
 * Runs a real lighttpd as a child process against a test folder. The constructor checks the binary
 * and the root, then tries up to kStartTries free ports. Each StartOnce writes a fresh config into
 * the fixture's temporary folder, starts lighttpd in the foreground and polls until it accepts
 * connections, exits or times out. running_, port_ and skip_reason_ record the outcome, and the
 * destructor stops the child.
 */
#include "support/lighttpd_fixture.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/child_process.h"
#include "support/loopback_port.h"
#include "support/scoped_temp_dir.h"

namespace oru::testing {
namespace {

// Another process may take a port between FreeLoopbackPort and lighttpd's bind, so a failed start
// is retried on a new port up to this many times.
constexpr int kStartTries = 5;
constexpr auto kReadyTimeout = std::chrono::seconds(10);

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

LighttpdServer::LighttpdServer(LighttpdOptions options) : options_(std::move(options)) {
  if (access(options_.lighttpd_path.c_str(), X_OK) != 0) {
    skip_reason_ = options_.lighttpd_path + " is not installed (apt-get install -y lighttpd)";
    return;
  }
  std::error_code ec;
  // An empty or non-folder root ends set-up with a skip reason. dir_ then stays null, so both log
  // accessors return empty strings.
  if (options_.root.empty() || !std::filesystem::is_directory(options_.root, ec)) {
    skip_reason_ = "lighttpd root folder missing: " + options_.root;
    return;
  }
  // Made absolute so the config does not depend on the folder lighttpd runs in.
  options_.root = std::filesystem::absolute(options_.root, ec).string();
  dir_ = std::make_unique<ScopedTempDir>();
  for (int attempt = 0; attempt < kStartTries && !running_; ++attempt) {
    const uint16_t port = FreeLoopbackPort(options_.address);
    // With no free port, retrying cannot help, so the constructor gives up at once.
    if (port == 0) {
      skip_reason_ = "no free port on " + options_.address;
      return;
    }
    running_ = StartOnce(port);
  }
}

bool LighttpdServer::StartOnce(uint16_t port) {
  const std::string& dir = dir_->path();
  // The default set-up, only bound to our port and logging into our folder.
  std::ostringstream conf;
  conf << "server.document-root = \"" << options_.root << "\"\n"
       << "server.bind = \"" << options_.address << "\"\n"
       << "server.port = " << port << "\n"
       << "server.errorlog = \"" << dir << "/error.log\"\n"
       << "server.modules = (\"mod_accesslog\")\n"
       << "accesslog.filename = \"" << dir << "/access.log\"\n"
       << "mimetype.assign = (\".html\" => \"text/html\", \"\" => \"application/octet-stream\")\n";
  const std::string conf_path = dir + "/lighttpd.conf";
  std::ofstream(conf_path, std::ios::trunc) << conf.str();
  child_ = std::make_unique<ChildProcess>(
      ChildOptions{{options_.lighttpd_path, "-D", "-f", conf_path}, {}, std::nullopt, dir});
  if (!child_->started()) {
    skip_reason_ = "cannot start " + options_.lighttpd_path;
    return false;
  }
  // Polls every 5 ms. A child that has already exited makes this attempt return false, with its
  // error log and stderr as the skip reason, and the constructor may then try another port.
  const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (child_->Wait(std::chrono::milliseconds(0))) {
      skip_reason_ = "lighttpd exited: " + ErrorLog() + child_->Stderr();
      child_.reset();
      return false;
    }
    if (AcceptsConnections(options_.address, port)) {
      port_ = port;
      // Clears any reason left by an earlier failed attempt once a start succeeds.
      skip_reason_.clear();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  skip_reason_ = "lighttpd did not accept connections in time: " + ErrorLog();
  child_.reset();
  return false;
}

LighttpdServer::~LighttpdServer() {
  if (child_) {
    // SIGTERM first, with up to five seconds for lighttpd to exit.
    child_->Signal(SIGTERM);
    child_->Wait(std::chrono::seconds(5));
    child_.reset();  // kills and reaps it if it is still there
  }
}

std::string LighttpdServer::BaseUrl() const { return "http://" + options_.address + ":" + std::to_string(port_); }
std::string LighttpdServer::Url(const std::string& path) const { return BaseUrl() + path; }
std::string LighttpdServer::ErrorLog() const { return dir_ ? ReadText(dir_->path() + "/error.log") : std::string(); }
std::string LighttpdServer::AccessLog() const { return dir_ ? ReadText(dir_->path() + "/access.log") : std::string(); }

}  // namespace oru::testing
