#pragma once
// What the in-process test server does differently per platform: whether
// it can serve HTTPS, and how its listening sockets keep their port to
// themselves. http_test_server_posix.cpp and win32/ implement it.

#include <httplib.h>

#include <memory>
#include <string>

#include "support/http_test_server.h"

namespace oru::testing::detail {

// A server answering HTTPS with `files`; null where this build has no TLS
// server (the reason is HttpsUnavailableReason()).
std::unique_ptr<httplib::Server> MakeTlsServer(const TlsFiles& files);

// Options of a listening socket: quick reuse of the port after a test,
// never a port shared with another server or process.
void SetListenSocketOptions(socket_t sock);

}  // namespace oru::testing::detail
