// The Windows build has no OpenSSL (Schannel is a client here), so the
// in-process server speaks plain HTTP only; the HTTPS cases run on Linux.

#include "support/http_test_server_platform.h"

namespace oru::testing {

std::string HttpsUnavailableReason() {
  return "no HTTPS test server in the Windows build (the in-process server has no OpenSSL there)";
}

namespace detail {

std::unique_ptr<httplib::Server> MakeTlsServer(const TlsFiles&) { return nullptr; }

// SO_REUSEADDR on Windows would let another socket take the port while we
// listen; exclusive use keeps it ours.
void SetListenSocketOptions(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof(yes));
}

}  // namespace detail
}  // namespace oru::testing
