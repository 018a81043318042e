/*
 * Reads the current user's SecureProtocols DWORD, counting a missing key or unreadable value as 0,
 * and adds the TLS 1.1 and 1.2 bits only when neither is set, keeping the other bits.
 */
#include "ui/secure_protocols.h"

namespace oru::ui {

bool EnableSecureProtocols(const Registry& registry) {
  uint32_t value = 0;
  {
    RegKey key;
    if (registry.OpenKey(RegHive::kCurrentUser, kInternetSettingsKey, kKeyRead, RegView::kNone, &key) ==
            kErrorSuccess &&
        key.QueryDword(kSecureProtocolsValue, &value) != kErrorSuccess) {
      value = 0;
    }
  }
  if ((value & (kTls11 | kTls12)) != 0) return false;
  RegKey key;
  if (registry.CreateKey(RegHive::kCurrentUser, kInternetSettingsKey, kKeyWrite, RegView::kNone, &key) ==
      kErrorSuccess) {
    key.SetDword(kSecureProtocolsValue, value | kTls11 | kTls12);
  }
  return true;
}

}  // namespace oru::ui
