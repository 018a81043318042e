#pragma once
// The few facts the demo programs need that differ between Linux and
// Windows beyond what the platform layer answers (posix/, win32/). Files,
// the registry, processes and the window port go through src/platform.

#include <string>

namespace oru::demo {

// The file the running setup program reads its package from: its own
// executable, also when it was started from a descriptor.
std::string OwnPackageFile();

// Who runs the setup, for its log: "uid=<effective uid>" on Linux,
// "admin=<0|1>" on Windows.
std::string SetupUserText();

// Who runs the product, for its start record: "uid=<n> gid=<n>
// user=<USER> home=<HOME>" on Linux, "user=<USERNAME> home=<USERPROFILE>
// admin=<0|1>" on Windows.
std::string ProductUserText();

// The product's record file when ORU_DEMO_PRODUCT_RECORD is not set: in
// ORU_TEMP_DIR, else the system's temporary folder, one per user.
std::string DefaultRecordPath();

// Dies as a crashing program does: by SIGSEGV on Linux (the installer sees
// 139), by an access violation on Windows.
[[noreturn]] void CrashNow();

}  // namespace oru::demo
