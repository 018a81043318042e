#pragma once
// Loopback ports for fixtures that start real servers.

#include <cstdint>
#include <string>

namespace oru::testing {

// A port that is free on `address` right now (0 when none could be found).
uint16_t FreeLoopbackPort(const std::string& address);
// True when something accepts connections on `address`:`port`.
bool AcceptsConnections(const std::string& address, uint16_t port);

}  // namespace oru::testing
