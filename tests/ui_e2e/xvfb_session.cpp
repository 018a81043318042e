/*
 * Sets up a private X display for end-to-end GUI tests and shares one such session across a test
 * binary. XvfbSession::Start first checks that every needed tool and the pyatspi module are
 * present. It then claims the first display from :70 to :99 whose lock file it can prove is held
 * by its own Xvfb, starts a session dbus-daemon on that display, and points the process
 * environment at both. SessionEnvironment keeps a single session in file-level globals: the first
 * Start call creates it, and the test framework's TearDown removes it once the binary's tests are
 * done. dir() needs Start to have run first.
 */
#include "xvfb_session.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>

#include "platform/file_util.h"

namespace oru::testing {

namespace {

// The process id in an X server's lock file ("/tmp/.X<n>-lock"), or -1.
pid_t LockOwner(const std::string& lock_file) {
  std::string text;
  // An unreadable or missing lock file counts as no owner, so that display is free to try.
  if (!ReadWholeFile(lock_file, text)) return -1;
  try {
    // std::stol skips leading blanks, so a space-padded pid parses; empty or non-numeric text
    // throws and yields -1.
    return static_cast<pid_t>(std::stol(text));
  } catch (...) {
    return -1;
  }
}

// Signal 0 only probes for the process. EPERM means it exists under another user, so it still
// counts as alive. pid <= 0 is rejected first because kill would then address process groups.
bool ServerAlive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  // With no PATH set, only /usr/bin and /bin are searched.
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::string SystemPython() {
  return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : FindProgram("python3");
}

std::string XvfbSession::Start(const ScopedTempDir& dir) {
  // Each missing tool returns its own reason before any process is started.
  for (const char* tool : {"Xvfb", "xdotool", "import", "dbus-daemon"}) {
    if (FindProgram(tool).empty()) return std::string(tool) + " is not installed (./run deps installs it)";
  }
  if (SystemPython().empty()) return "python3 is not installed";
  // Runs the system Python's import of pyatspi; anything but 0 from the bounded Wait means the
  // module is unavailable.
  ChildProcess probe({{SystemPython(), "-c", "import pyatspi"}, {}, {}, dir.path()});
  if (probe.Wait(std::chrono::seconds(20)) != 0) return "python3-pyatspi is not installed";
  // Other test processes start their own servers at the same time: a
  // display is ours once its lock file names our Xvfb.
  for (int n = 70; n < 100 && display_.empty(); ++n) {
    const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    // A lock left by a killed server names a dead process; Xvfb takes such
    // a display over itself.
    if (ServerAlive(LockOwner(lock))) continue;
    auto xvfb = std::make_unique<ChildProcess>(ChildOptions{
        {FindProgram("Xvfb"), ":" + std::to_string(n), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-ac"},
        {},
        {},
        dir.path()});
    if (!xvfb->started()) return "Xvfb cannot be started";
    bool ours = false;
    WaitUntil(
        [&] {
          // A nonzero result from the zero-length Wait ends the wait with ours still false.
          if (xvfb->Wait(std::chrono::milliseconds(0))) return true;  // lost the display to another
          // Both the socket and a lock naming this child are required, since another test's server
          // may hold the lock.
          ours = PathExists("/tmp/.X11-unix/X" + std::to_string(n)) && LockOwner(lock) == xvfb->pid();
          return ours;
        },
        std::chrono::seconds(10));
    if (!ours) continue;
    display_ = ":" + std::to_string(n);
    xvfb_ = std::move(xvfb);
  }
  if (display_.empty()) return "no X display between :70 and :99 could be started";
  CreateDirectoryLevels(dir.Child("runtime"));
  bus_ = std::make_unique<ChildProcess>(ChildOptions{
      {FindProgram("dbus-daemon"), "--session", "--nofork", "--print-address=1"},
      {{"DISPLAY", display_}, {"XDG_RUNTIME_DIR", dir.Child("runtime")}},
      {},
      dir.path()});
  if (!bus_->started() ||
      !WaitUntil([&] { return bus_->Stdout().find('\n') != std::string::npos; }, std::chrono::seconds(10))) {
    return "no session bus: " + bus_->Stderr();
  }
  // --print-address=1 writes the bus address and a newline to stdout; only that first line is
  // kept.
  address_ = bus_->Stdout().substr(0, bus_->Stdout().find('\n'));
  // The entries point into display_ and address_. env_ is declared after them, so it is destroyed
  // before they are.
  env_ = std::make_unique<ScopedEnv>(std::initializer_list<std::pair<const char*, const char*>>{
      {"DISPLAY", display_.c_str()},
      {"WAYLAND_DISPLAY", nullptr},
      {"DBUS_SESSION_BUS_ADDRESS", address_.c_str()},
      {"XDG_RUNTIME_DIR", dir.Child("runtime").c_str()},
      {"NO_AT_BRIDGE", nullptr},
      {"GTK_A11Y", nullptr},
      {"GDK_BACKEND", "x11"}});
  return {};
}

namespace {

// Set before the first Start runs, so later calls never start a second session.
bool g_started = false;
// The cached reason; every later Start returns the same answer, including a failure.
std::string g_why;
ScopedTempDir* g_dir = nullptr;
XvfbSession* g_session = nullptr;

// Registered during static initialization so the framework calls TearDown after every test of the
// binary.
[[maybe_unused]] ::testing::Environment* const kSessionEnvironment =
    ::testing::AddGlobalTestEnvironment(new SessionEnvironment);

}  // namespace

const std::string& SessionEnvironment::Start() {
  if (!g_started) {
    g_started = true;
    g_dir = new ScopedTempDir;
    g_session = new XvfbSession;
    g_why = g_session->Start(*g_dir);
  }
  return g_why;
}

const ScopedTempDir& SessionEnvironment::dir() { return *g_dir; }

void SessionEnvironment::TearDown() {
  // The session goes before its folder, so its processes stop before the directory they run in is
  // removed. Before any Start both pointers are null, and deleting them does nothing.
  delete g_session;
  delete g_dir;
  g_session = nullptr;
  g_dir = nullptr;
}

}  // namespace oru::testing
