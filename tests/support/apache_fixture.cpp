/*
 * Starts a real Apache httpd serving a folder for a test, or leaves a reason the test can be
 * skipped. The constructor checks the program and the folder, makes a temporary folder, then calls
 * StartOnce up to kStartTries times, each on a fresh free loopback port. StartOnce writes a
 * minimal config into the temporary folder, starts Apache through ChildProcess and polls until the
 * port accepts connections, Apache exits or the timeout passes. running_, port_ and skip_reason_
 * hold the outcome of the last attempt. The destructor stops the child before the temporary folder
 * is removed.
 */
#include "support/apache_fixture.h"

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

// Retries cover a port that FreeLoopbackPort reported free but that was taken before Apache bound
// it.
constexpr int kStartTries = 5;
constexpr auto kReadyTimeout = std::chrono::seconds(10);

// A missing file gives an empty string, because the stream reads nothing.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

ApacheServer::ApacheServer(ApacheOptions options) : options_(std::move(options)) {
  // X_OK checks that the program exists and can be executed by this process.
  if (access(options_.apache_path.c_str(), X_OK) != 0) {
    skip_reason_ = options_.apache_path + " is not installed (apt-get install -y apache2)";
    return;
  }
  std::error_code ec;
  // An empty root counts as missing, so no config is written with an empty DocumentRoot.
  if (options_.root.empty() || !std::filesystem::is_directory(options_.root, ec)) {
    skip_reason_ = "apache root folder missing: " + options_.root;
    return;
  }
  // The config is written with this path and Apache resolves relative paths against ServerRoot, so
  // the root is made absolute first.
  options_.root = std::filesystem::absolute(options_.root, ec).string();
  dir_ = std::make_unique<ScopedTempDir>();
  // The loop stops at the first success; after five failures skip_reason_ holds the reason from
  // the last try.
  for (int attempt = 0; attempt < kStartTries && !running_; ++attempt) {
    // A returned port of 0 means no free port was found, which another try would not change, so
    // the constructor gives up at once.
    const uint16_t port = FreeLoopbackPort(options_.address);
    if (port == 0) {
      skip_reason_ = "no free port on " + options_.address;
      return;
    }
    running_ = StartOnce(port);
  }
}

bool ApacheServer::StartOnce(uint16_t port) {
  // Everything Apache writes (pid, mutex files, logs) goes into this per-fixture folder, so
  // nothing outside it is touched.
  const std::string& dir = dir_->path();
  // A static file server: the core and the modules it needs, nothing else.
  const std::string modules = "/usr/lib/apache2/modules/";
  // The LogFormat records the request line, the final status and the body size, so AccessLog()
  // lines look like "GET /pkg.bin HTTP/1.1 200 1024".
  std::ostringstream conf;
  conf << "ServerRoot \"" << dir << "\"\n"
       << "ServerName localhost\n"
       << "Listen " << options_.address << ":" << port << "\n"
       << "LoadModule mpm_event_module " << modules << "mod_mpm_event.so\n"
       << "LoadModule authz_core_module " << modules << "mod_authz_core.so\n"
       << "LoadModule mime_module " << modules << "mod_mime.so\n"
       << "PidFile " << dir << "/apache.pid\n"
       << "Mutex file:" << dir << "\n"
       << "ErrorLog " << dir << "/error.log\n"
       << "LogFormat \"%r %>s %b\" oru\n"
       << "CustomLog " << dir << "/access.log oru\n"
       << "TypesConfig /dev/null\n"
       << "DocumentRoot \"" << options_.root << "\"\n"
       << "<Directory \"" << options_.root << "\">\n  Require all granted\n</Directory>\n";
  const std::string conf_path = dir + "/apache2.conf";
  // trunc overwrites the config from an earlier attempt on another port.
  std::ofstream(conf_path, std::ios::trunc) << conf.str();
  child_ = std::make_unique<ChildProcess>(
      ChildOptions{{options_.apache_path, "-X", "-f", conf_path}, {}, std::nullopt, dir});
  if (!child_->started()) {
    skip_reason_ = "cannot start " + options_.apache_path;
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // A zero timeout makes Wait a single non-blocking check. An Apache that has already exited (a
    // bad config or a taken port) ends this attempt at once instead of waiting the full timeout.
    if (child_->Wait(std::chrono::milliseconds(0))) {
      skip_reason_ = "apache exited: " + ErrorLog() + child_->Stderr();
      child_.reset();
      return false;
    }
    if (AcceptsConnections(options_.address, port)) {
      port_ = port;
      // Clears the reason left by an earlier failed attempt, so a running server reports an empty
      // skip_reason().
      skip_reason_.clear();
      return true;
    }
    // Polls every 5 ms, so the 10 s limit allows about 2000 connection checks.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  skip_reason_ = "apache did not accept connections in time: " + ErrorLog();
  // Resetting the ChildProcess kills and reaps an Apache that is still alive but not listening, so
  // the next attempt starts clean.
  child_.reset();
  return false;
}

ApacheServer::~ApacheServer() {
  if (child_) {
    // SIGTERM lets Apache shut down on its own. Wait gives it up to 5 s before the reset below.
    child_->Signal(SIGTERM);
    child_->Wait(std::chrono::seconds(5));
    child_.reset();  // kills and reaps it if it is still there
  }
}

// port_ stays 0 when no attempt succeeded, so the URL is only meaningful when running() is true.
std::string ApacheServer::BaseUrl() const { return "http://" + options_.address + ":" + std::to_string(port_); }
std::string ApacheServer::Url(const std::string& path) const { return BaseUrl() + path; }
// dir_ is null when the constructor stopped before making the temporary folder; the logs are then
// empty.
std::string ApacheServer::ErrorLog() const { return dir_ ? ReadText(dir_->path() + "/error.log") : std::string(); }
std::string ApacheServer::AccessLog() const { return dir_ ? ReadText(dir_->path() + "/access.log") : std::string(); }

}  // namespace oru::testing
