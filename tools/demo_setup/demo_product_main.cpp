// quorvane-demo-product: the program the demo packages install. Started by
// the installer at the end of a run, it appends one line to its record file
// telling where it runs from, in which folder, as which user and with which
// arguments, so tests and the demo can check the start:
//   exe=<path> cwd=<folder> uid=<n> gid=<n> user=<USER> home=<HOME> args=[a][b]
// The record file is $ORU_DEMO_PRODUCT_RECORD, else
// <ORU_TEMP_DIR or /tmp>/quorvane-demo-product-<uid>.log. With
// ORU_DEMO_PRODUCT_STAY=1 it keeps running until it is ended (a running copy
// of the product). Besides --help and --version every argument is the
// installer's and is recorded, whatever it is.

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/cli.h"

namespace {

constexpr char kHelp[] = R"(quorvane-demo-product - the program the demo packages install

Usage:
  quorvane-demo-product [ARGUMENT ...]
  quorvane-demo-product --help | --version

Appends one line to its record file telling where it runs from, in which
folder, as which user and with which arguments (all of them are recorded):
  exe=<path> cwd=<folder> uid=<n> gid=<n> user=<USER> home=<HOME> args=[a][b]
The record file is $ORU_DEMO_PRODUCT_RECORD, else
<ORU_TEMP_DIR or /tmp>/quorvane-demo-product-<uid>.log. With
ORU_DEMO_PRODUCT_STAY=1 it keeps running until it is ended.

Exit codes:
  0  recorded
  1  the record file could not be written

Example:
  ORU_DEMO_PRODUCT_RECORD=/tmp/record.log quorvane-demo-product --from-setup
)";

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string RecordPath() {
  std::string path = Env("ORU_DEMO_PRODUCT_RECORD");
  if (!path.empty()) return path;
  std::string dir = Env("ORU_TEMP_DIR");
  if (dir.empty()) dir = "/tmp";
  if (dir.back() != '/') dir += '/';
  return dir + "quorvane-demo-product-" + std::to_string(::getuid()) + ".log";
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (auto code = oru::cli::AnswerHelpOrVersion("quorvane-demo-product", args, kHelp)) return *code;
  char exe[PATH_MAX] = {};
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  char cwd[PATH_MAX] = {};
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  std::string line = "exe=" + std::string(exe, n > 0 ? static_cast<size_t>(n) : 0) + " cwd=" + cwd +
                     " uid=" + std::to_string(::getuid()) + " gid=" + std::to_string(::getgid()) +
                     " user=" + Env("USER") + " home=" + Env("HOME") + " args=";
  for (int i = 1; i < argc; ++i) line += "[" + std::string(argv[i]) + "]";
  line += "\n";
  int fd = ::open(RecordPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
    ::close(fd);
  }
  if (Env("ORU_DEMO_PRODUCT_STAY") == "1") {
    for (;;) ::pause();
  }
  return fd >= 0 ? 0 : 1;
}
