#pragma once
// A real Apache httpd (/usr/sbin/apache2, Debian apache2) serving a folder on
// a free loopback port with the modules a static file needs.
//
//   ApacheServer apache(ApacheOptions().Root(dir.path()));
//   if (!apache.running()) GTEST_SKIP() << apache.skip_reason();
//   fetch apache.Url("/pkg.bin") ...
//
// Apache runs in the foreground as one process (-X) with its config, pid,
// locks and logs inside a temporary folder of the fixture.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace oru::testing {

class ChildProcess;
class ScopedTempDir;

struct ApacheOptions {
  std::string root;  // folder served at "/"
  std::string address = "127.0.0.1";
  std::string apache_path = "/usr/sbin/apache2";

  ApacheOptions& Root(std::string v) { root = std::move(v); return *this; }
  ApacheOptions& Address(std::string v) { address = std::move(v); return *this; }
};

class ApacheServer {
 public:
  // Writes the config and starts Apache on a free port; returns once it
  // accepts connections (or failed: running() false, skip_reason() says why).
  explicit ApacheServer(ApacheOptions options);
  // Stops Apache (SIGTERM, then SIGKILL after a bound) and removes the folder.
  ~ApacheServer();
  ApacheServer(const ApacheServer&) = delete;
  ApacheServer& operator=(const ApacheServer&) = delete;

  bool running() const { return running_; }
  const std::string& skip_reason() const { return skip_reason_; }
  uint16_t port() const { return port_; }
  std::string BaseUrl() const;
  std::string Url(const std::string& path) const;
  // Apache's error log and access log so far.
  std::string ErrorLog() const;
  std::string AccessLog() const;

 private:
  bool StartOnce(uint16_t port);

  ApacheOptions options_;
  std::unique_ptr<ScopedTempDir> dir_;
  std::unique_ptr<ChildProcess> child_;
  std::string skip_reason_;
  uint16_t port_ = 0;
  bool running_ = false;
};

}  // namespace oru::testing
