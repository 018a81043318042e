/*
 * Resolves host names to IPv4 addresses through Winsock and reads a few system figures: a DNS
 * cache flush through dnsapi.dll, the received TCP segment counter and the free physical memory.
 * Each call stands alone. Only ResolveIpv4 needs Winsock, which is started on first use.
 */
#include "platform/net_info.h"

#include <algorithm>
#include <mutex>

#include "platform/win32/wide.h"

// After windows.h (wide.h) with WIN32_LEAN_AND_MEAN, which keeps winsock.h out.
#include <iphlpapi.h>
#include <winsock2.h>
#include <ws2tcpip.h>

namespace oru {
namespace {

// Winsock is started once for the whole process and never shut down:
// other threads may resolve at any time until exit.
bool WinsockReady() {
  // A function-local static is initialized once even with concurrent callers, so WSAStartup runs
  // at most once. A failure is remembered, and every later resolve returns nothing.
  static const bool ready = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

// Owns the list that getaddrinfo fills in and frees it on destruction, on every return path.
// Copying is deleted, so the list is freed only once.
class AddrInfoList {
 public:
  AddrInfoList() = default;
  ~AddrInfoList() {
    if (list_ != nullptr) ::freeaddrinfo(list_);
  }
  AddrInfoList(const AddrInfoList&) = delete;
  AddrInfoList& operator=(const AddrInfoList&) = delete;
  addrinfo** Receive() { return &list_; }
  const addrinfo* get() const { return list_; }

 private:
  addrinfo* list_ = nullptr;
};

}  // namespace

std::vector<uint32_t> ResolveIpv4(const std::string& host) {
  std::vector<uint32_t> addresses;
  // An empty host, Winsock not started, or a failed lookup all give an empty list.
  if (host.empty() || !WinsockReady()) return addresses;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Asking for one socket type keeps getaddrinfo from repeating each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  AddrInfoList list;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, list.Receive()) != 0) return addresses;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    const uint32_t address = ntohl(in->sin_addr.s_addr);
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
  }
  return addresses;
}

bool FlushResolverCache() {
  // Exported by dnsapi.dll without a declaration in the SDK headers.
  using FlushFn = BOOL(WINAPI*)();
  win32::ScopedModule dnsapi = win32::LoadSystemLibrary(L"dnsapi.dll");
  auto flush = win32::GetProc<FlushFn>(dnsapi.get(), "DnsFlushResolverCache");
  // Returns false when the library or the export is missing, or when the flush itself fails.
  return flush != nullptr && flush() != FALSE;
}

std::optional<uint64_t> ReceivedTcpSegments() {
  MIB_TCPSTATS stats{};
  if (::GetTcpStatistics(&stats) != NO_ERROR) return std::nullopt;
  return static_cast<uint64_t>(stats.dwInSegs);
}

std::optional<uint64_t> AvailablePhysicalMemory() {
  MEMORYSTATUSEX status{};
  // The size must be set before the call, which checks it.
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) return std::nullopt;
  return static_cast<uint64_t>(status.ullAvailPhys);
}

}  // namespace oru
