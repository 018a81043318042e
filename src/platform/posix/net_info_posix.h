#pragma once
// Linux-only readings of net_info.h from a file in the kernel's format
// (/proc/net/snmp, /proc/meminfo), so that tests can feed prepared texts.

#include <cstdint>
#include <optional>
#include <string>

namespace oru {

std::optional<uint64_t> ReceivedTcpSegmentsFromFileForTesting(const std::string& path);
std::optional<uint64_t> AvailablePhysicalMemoryFromFileForTesting(const std::string& path);

}  // namespace oru
