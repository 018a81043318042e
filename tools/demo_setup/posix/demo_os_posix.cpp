#include <signal.h>
#include <unistd.h>

#include "demo_setup/demo_os.h"
#include "platform/process_util.h"

namespace oru::demo {

// The kernel's link opens the very file that runs, even one started with
// fexecve or renamed since.
std::string OwnPackageFile() { return "/proc/self/exe"; }

std::string SetupUserText() { return "uid=" + std::to_string(::geteuid()); }

std::string ProductUserText() {
  return "uid=" + std::to_string(::getuid()) + " gid=" + std::to_string(::getgid()) +
         " user=" + GetEnvironmentVariable("USER").value_or("") + " home=" + GetEnvironmentVariable("HOME").value_or("");
}

std::string DefaultRecordPath() {
  std::string dir = GetEnvironmentVariable("ORU_TEMP_DIR").value_or("");
  if (dir.empty()) dir = "/tmp";
  if (dir.back() != '/') dir += '/';
  return dir + "quorvane-demo-product-" + std::to_string(::getuid()) + ".log";
}

void CrashNow() {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGSEGV, &dfl, nullptr);
  ::raise(SIGSEGV);
  ::_exit(139);
}

}  // namespace oru::demo
