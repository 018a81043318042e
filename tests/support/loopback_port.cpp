/*
 * IPv4 socket helpers: one asks the kernel for an unused port on an address, and the other checks
 * whether something accepts a TCP connection there. Both give 0 or false when the address does not
 * parse or a socket call fails.
 */
#include "support/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace oru::testing {
namespace {

bool MakeAddress(const std::string& address, uint16_t port, sockaddr_in* out) {
  *out = {};
  out->sin_family = AF_INET;
  out->sin_port = htons(port);
  return inet_pton(AF_INET, address.c_str(), &out->sin_addr) == 1;
}

}  // namespace

uint16_t FreeLoopbackPort(const std::string& address) {
  sockaddr_in sa;
  // Binding port 0 lets the kernel choose one, and getsockname reads it back. The socket is closed
  // before returning, so the port is only known to be free at that moment.
  if (!MakeAddress(address, 0, &sa)) return 0;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  socklen_t len = sizeof(sa);
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  close(fd);
  return port;
}

bool AcceptsConnections(const std::string& address, uint16_t port) {
  sockaddr_in sa;
  if (!MakeAddress(address, port, &sa)) return false;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  close(fd);
  return ok;
}

}  // namespace oru::testing
