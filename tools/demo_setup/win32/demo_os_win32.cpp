#include <cstdlib>

#include "demo_setup/demo_os.h"
#include "platform/file_util.h"
#include "platform/process_util.h"
#include "platform/security.h"

namespace oru::demo {

std::string OwnPackageFile() { return OwnExecutablePath(); }

std::string SetupUserText() { return std::string("admin=") + (IsAdministrator() ? "1" : "0"); }

std::string ProductUserText() {
  return "user=" + GetEnvironmentVariable("USERNAME").value_or("") +
         " home=" + GetEnvironmentVariable("USERPROFILE").value_or("") + " admin=" + (IsAdministrator() ? "1" : "0");
}

std::string DefaultRecordPath() {
  std::string dir = GetEnvironmentVariable("ORU_TEMP_DIR").value_or("");
  if (dir.empty()) dir = GetEnvironmentVariable("TEMP").value_or("");
  if (dir.empty()) dir = "C:\\Windows\\Temp";
  return JoinPath(dir, "quorvane-demo-product-" + GetEnvironmentVariable("USERNAME").value_or("user") + ".log");
}

void CrashNow() {
  // A write through a null pointer: the access violation a real crash is,
  // ending the process with 0xC0000005 (no handler is installed here).
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  std::abort();
}

}  // namespace oru::demo
