/*
 * Checks that IPv4 literals come back in host order, that empty and unresolvable names give
 * nothing, and that localhost includes 127.0.0.1. Also checks that the memory and TCP figures can
 * be read.
 */
#include "platform/net_info.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace oru {
namespace {

TEST(NetInfoWin32Test, ResolvesThroughWinsock) {
  struct Case {
    const char* host;
    std::vector<uint32_t> addresses;
  };
  // Literals are converted without a lookup. The .invalid top-level name is reserved and never
  // resolves.
  const Case cases[] = {
      {"127.0.0.1", {0x7F000001}},
      {"10.1.2.3", {0x0A010203}},
      {"", {}},
      {"no-such-host.invalid", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolveIpv4(c.host), c.addresses) << c.host;
  const std::vector<uint32_t> local = ResolveIpv4("localhost");
  EXPECT_NE(std::find(local.begin(), local.end(), 0x7F000001u), local.end());
}

TEST(NetInfoWin32Test, CountersOfTheSystem) {
  std::optional<uint64_t> memory = AvailablePhysicalMemory();
  ASSERT_TRUE(memory.has_value());
  // 16u << 20 is 16 MiB, a low floor for the free memory.
  EXPECT_GT(*memory, 16u << 20);
  std::optional<uint64_t> before = ReceivedTcpSegments();
  ASSERT_TRUE(before.has_value());
  std::optional<uint64_t> after = ReceivedTcpSegments();
  ASSERT_TRUE(after.has_value());
  EXPECT_GE(*after, *before) << "a counter since start-up";
}

}  // namespace
}  // namespace oru
