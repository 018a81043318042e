#include <sys/socket.h>

#include "support/http_test_server_platform.h"

namespace oru::testing {

std::string HttpsUnavailableReason() { return {}; }

namespace detail {

std::unique_ptr<httplib::Server> MakeTlsServer(const TlsFiles& files) {
  return std::make_unique<httplib::SSLServer>(files.cert_path.c_str(), files.key_path.c_str());
}

// The library's default adds SO_REUSEPORT, which would let a second server
// (or another test process) share our port and take our requests.
void SetListenSocketOptions(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

}  // namespace detail
}  // namespace oru::testing
