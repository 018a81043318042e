#pragma once
// The "SecureProtocols" value of the current user's internet settings
// (HKEY_CURRENT_USER "Software\Microsoft\Windows\CurrentVersion\Internet
// Settings", REG_DWORD): the Windows page engine reads it to know which TLS
// versions it may use.
//
// WebKitGTK does not read it: it has its own TLS settings and verifies
// every certificate. The value is still kept (read and written in the file
// registry, with the window's log lines) because vendors' log checks and
// other tools of the product family look for it.

#include "platform/registry.h"

namespace oru::ui {

inline constexpr char kInternetSettingsKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
inline constexpr char kSecureProtocolsValue[] = "SecureProtocols";
inline constexpr uint32_t kTls11 = 0x200;
inline constexpr uint32_t kTls12 = 0x800;

// When neither TLS 1.1 nor TLS 1.2 is enabled, writes the value with both
// added (a missing or unreadable value counts as 0). True when it wrote
// (a write that fails is not told apart: nothing depends on the value
// here), false when one of them was already enabled.
bool EnableSecureProtocols(const Registry& registry);

}  // namespace oru::ui
