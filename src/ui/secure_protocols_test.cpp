#include "ui/secure_protocols.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "support/scoped_temp_dir.h"

namespace oru::ui {
namespace {

// On the real file registry: what the value holds before, and whether the
// TLS versions are then added.
TEST(SecureProtocolsTest, AddsTlsOnlyWhenNeitherVersionIsEnabled) {
  struct Case {
    const char* name;
    bool key_exists;
    std::optional<uint32_t> dword;  // nullopt: no such value
    const char* text = nullptr;     // a REG_SZ instead
    bool writes;
    uint32_t after;
  } cases[] = {
      {"no key", false, std::nullopt, nullptr, true, 0xA00},
      {"no value", true, std::nullopt, nullptr, true, 0xA00},
      {"nothing enabled", true, 0u, nullptr, true, 0xA00},
      {"only SSL 3 and TLS 1.0", true, 0xA0u, nullptr, true, 0xAA0},
      {"TLS 1.2 only", true, 0x800u, nullptr, false, 0x800},
      {"TLS 1.1 only", true, 0x200u, nullptr, false, 0x200},
      {"both", true, 0xA80u, nullptr, false, 0xA80},
      {"unreadable type", true, std::nullopt, "2688", true, 0xA00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oru::testing::ScopedTempDir dir;
    const Registry registry(dir.path(), static_cast<unsigned>(getuid()));
    if (c.key_exists) {
      RegKey key;
      ASSERT_EQ(registry.CreateKey(RegHive::kCurrentUser, kInternetSettingsKey, kKeyAllAccess, RegView::kNone, &key),
                kErrorSuccess);
      if (c.dword) {
        ASSERT_EQ(key.SetDword(kSecureProtocolsValue, *c.dword), kErrorSuccess);
      }
      if (c.text) {
        ASSERT_EQ(key.SetString(kSecureProtocolsValue, c.text), kErrorSuccess);
      }
    }
    EXPECT_EQ(EnableSecureProtocols(registry), c.writes);
    RegKey key;
    ASSERT_EQ(registry.OpenKey(RegHive::kCurrentUser, kInternetSettingsKey, kKeyRead, RegView::kNone, &key),
              c.key_exists || c.writes ? kErrorSuccess : kErrorFileNotFound);
    uint32_t value = 0;
    EXPECT_EQ(key.QueryDword(kSecureProtocolsValue, &value), kErrorSuccess);
    EXPECT_EQ(value, c.after);
    // A second run finds the versions enabled and leaves the value alone.
    EXPECT_FALSE(EnableSecureProtocols(registry));
  }
}

}  // namespace
}  // namespace oru::ui
