#pragma once
// A real lighttpd (/usr/sbin/lighttpd, Debian lighttpd) in its default set-up
// serving a folder on a free loopback port: a server that answers ranged
// HTTP/1.0 requests with the whole file (200) and serves ranges to HTTP/1.1.
//
//   LighttpdServer lighttpd(LighttpdOptions().Root(dir.path()));
//   if (!lighttpd.running()) GTEST_SKIP() << lighttpd.skip_reason();
//   fetch lighttpd.Url("/pkg.bin") ...
//
// lighttpd runs in the foreground (-D) with its config and logs inside a
// temporary folder of the fixture.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace oru::testing {

class ChildProcess;
class ScopedTempDir;

struct LighttpdOptions {
  std::string root;  // folder served at "/"
  std::string address = "127.0.0.1";
  std::string lighttpd_path = "/usr/sbin/lighttpd";

  LighttpdOptions& Root(std::string v) { root = std::move(v); return *this; }
  LighttpdOptions& Address(std::string v) { address = std::move(v); return *this; }
};

class LighttpdServer {
 public:
  // Writes the config and starts lighttpd on a free port; returns once it
  // accepts connections (or failed: running() false, skip_reason() says why).
  explicit LighttpdServer(LighttpdOptions options);
  // Stops lighttpd (SIGTERM, then SIGKILL after a bound) and removes the folder.
  ~LighttpdServer();
  LighttpdServer(const LighttpdServer&) = delete;
  LighttpdServer& operator=(const LighttpdServer&) = delete;

  bool running() const { return running_; }
  const std::string& skip_reason() const { return skip_reason_; }
  uint16_t port() const { return port_; }
  std::string BaseUrl() const;
  std::string Url(const std::string& path) const;
  // lighttpd's error log and access log so far.
  std::string ErrorLog() const;
  std::string AccessLog() const;

 private:
  bool StartOnce(uint16_t port);

  LighttpdOptions options_;
  std::unique_ptr<ScopedTempDir> dir_;
  std::unique_ptr<ChildProcess> child_;
  std::string skip_reason_;
  uint16_t port_ = 0;
  bool running_ = false;
};

}  // namespace oru::testing
