/*
 * Starts and watches child processes on Linux, and manages desktop launchers. RunExe runs a
 * package and blocks until it ends. It can check the package's MD5 on the same descriptor it later
 * executes, and it can stop the child on request. StartDetached double-forks, so the started
 * program belongs to a new session and is not this process's child, optionally running it as the
 * desktop user. RunAndCapture collects the output under size and time limits. Every fork uses a
 * close-on-exec status pipe: the child writes errno there when something fails before exec, and
 * end-of-file means exec succeeded. Processes are found through /proc and stopped through pidfds.
 */
#include "platform/process_control.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "common/log.h"
#include "common/md5.h"
#include "platform/locations.h"
#include "platform/posix/unique_fd.h"
#include "platform/process_util.h"

extern char** environ;

namespace oru {
namespace {

using std::chrono::milliseconds;

// Signals whose disposition a child must not inherit from us: the watcher
// and libraries ignore or catch some of them, and a package that cannot be
// interrupted or that dies on a closed pipe differently than elsewhere would
// be a different program.
constexpr int kResetSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM};

// Raw syscalls returning -1 on failure; callers check the descriptor's validity and fall back or
// log.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSendSignal(int pidfd, int signo) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0));
}

// An argv or envp array over strings that outlive it. Built before fork:
// the child may only make async-signal-safe calls.
class CStringArray {
 public:
  explicit CStringArray(const std::vector<std::string>& strings) {
    pointers_.reserve(strings.size() + 1);
    // exec takes char* const*, hence the cast; the strings themselves are not modified.
    for (const std::string& s : strings) pointers_.push_back(const_cast<char*>(s.c_str()));
    pointers_.push_back(nullptr);
  }
  char** get() { return pointers_.data(); }

 private:
  std::vector<char*> pointers_;
};

// Copies environ into owned strings, so entries can be changed before fork without touching this
// process's environment.
std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

void SetEnv(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  // The "=" in the prefix keeps "HOME" from matching an entry such as "HOMEDIR=...", and only the
  // first match is replaced.
  std::string prefix = name + "=";
  for (std::string& entry : env) {
    if (entry.compare(0, prefix.size(), prefix) == 0) {
      entry = prefix + value;
      return;
    }
  }
  env.push_back(prefix + value);
}

// The first executable file named `name` on the search path; `name` itself
// when it holds a "/". The PATH of a root process is not trusted blindly: a
// relative or empty entry (the current folder) is skipped.
std::string ResolveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  // Uses a fixed list only when PATH is unset; an empty PATH is kept and finds nothing.
  std::string path = GetEnvironmentVariable("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find(':', begin);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(begin, end - begin);
    begin = end + 1;
    // Example PATH ":/usr/bin:bin": the empty entry and "bin" are skipped, and only
    // "/usr/bin/<name>" is tried.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + name;
    // access checks with the real user and group ids, and returns the first candidate with execute
    // permission.
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// In a forked child only: back to a plain process state before exec.
void ResetChildSignals() {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int signo : kResetSignals) ::sigaction(signo, &dfl, nullptr);
  // The signal mask survives both fork and exec, so a signal blocked here would stay blocked in
  // the package.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// In a forked child only: report errno through the status pipe and leave.
[[noreturn]] void ChildFail(int status_fd) {
  // errno is saved first, before the write can change it. _exit skips the atexit handlers and the
  // stdio buffers copied from the parent. The parent reads the errno from the pipe, not the 127.
  int err = errno;
  ssize_t ignored = ::write(status_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Reads the errno a child reported before exec; 0 when exec succeeded (the
// pipe closed on exec without a word).
int ReadChildStatus(int status_fd) {
  int err = 0;
  ssize_t n;
  do {
    n = ::read(status_fd, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  // A partial or empty read counts as success. The pipe's write ends close on exec, through
  // O_CLOEXEC, or at exit, which gives end-of-file. The caller must close its own write end first,
  // or this read never returns.
  return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Example: a child killed by SIGKILL (9) gives 137; any other status gives -1.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int WaitForChild(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r == pid ? ExitCodeOf(status) : -1;
}

// --- the verified package ---------------------------------------------------

std::string Md5OfDescriptor(int fd) {
  Md5Digest digest;
  // Reads 1 MiB at a time with pread from offset 0, so the descriptor's file position does not
  // matter.
  std::vector<unsigned char> buffer(1 << 20);
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    // A read error gives an empty digest, which OpenLockedProgram treats as a mismatch.
    if (n < 0) return {};
    if (n == 0) break;
    if (!digest.Update(buffer.data(), static_cast<size_t>(n))) return {};
    offset += n;
  }
  return digest.FinishHex(HexCase::kLower);
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only, which is enough for hex digests.
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Exact comparison with one of the comma-separated digests: a digest that
// merely occurs inside the list (or a list entry inside it) does not count.
bool DigestListed(std::string_view list, std::string_view digest) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    // Example list "ABC123, def456" with digest "def456": each entry is trimmed and compared
    // whole, so this matches, while a digest of "def" would not.
    std::string_view entry = TrimBlanks(list.substr(0, comma));
    if (!entry.empty() && EqualsIgnoringCase(entry, digest)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Opens the program for RunExe's lock and checks it. Returns the descriptor,
// or an invalid one with errno set.
UniqueFd OpenLockedProgram(const std::string& path, const std::string& expected_md5) {
  // O_NOFOLLOW refuses a symlink at the final name. This descriptor is the one fexecve later runs.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return fd;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return UniqueFd();
  if (!S_ISREG(st.st_mode)) {
    errno = EACCES;
    return UniqueFd();
  }
  // Without an expected digest, no owner or mode check is made, and only the regular-file check
  // applies.
  if (expected_md5.empty()) return fd;
  // Only the owner may be able to change the bytes between the digest and
  // the exec, and the owner must be us or root.
  bool trusted_owner = st.st_uid == ::geteuid() || st.st_uid == 0;
  // Example: a file owned by another uid, or one of ours with mode 0775, is refused with EPERM
  // before any hashing.
  if (!trusted_owner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    Log(kLogError, "[ERROR] RunExe: package [%s] is writable by others (uid=%u, mode=%o), not run.", path.c_str(),
        static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
    errno = EPERM;
    return UniqueFd();
  }
  std::string md5 = Md5OfDescriptor(fd.get());
  if (md5.empty() || !DigestListed(expected_md5, md5)) {
    Log(kLogError, "[ERROR] RunExe: package [%s] md5=[%s] is not one of [%s], not run.", path.c_str(), md5.c_str(),
        expected_md5.c_str());
    errno = EBADMSG;
    return UniqueFd();
  }
  return fd;
}

// Waits for the child, ending it when `stop` is requested: SIGTERM, then
// SIGKILL after kStopGrace.
constexpr milliseconds kStopGrace{5000};

int WaitForChildStoppable(pid_t pid, const std::stop_token& stop) {
  // When no stop can ever be requested, a plain blocking wait is enough; the same fallback applies
  // when a pidfd or eventfd cannot be made.
  if (!stop.stop_possible()) return WaitForChild(pid);
  UniqueFd pidfd(PidfdOpen(pid));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!pidfd.valid() || !wake.valid()) return WaitForChild(pid);
  int wake_fd = wake.get();
  // The callback only writes to the eventfd, which wakes poll below. If stop was already
  // requested, it runs right here in the constructor.
  std::stop_callback on_stop(stop, [wake_fd] {
    uint64_t one = 1;
    ssize_t ignored = ::write(wake_fd, &one, sizeof one);
    (void)ignored;
  });
  bool terminated = false;
  for (;;) {
    struct pollfd fds[2] = {{pidfd.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    // Before SIGTERM, the wait has no limit and covers both descriptors. After it, only the pidfd
    // is watched for kStopGrace, and a timeout leads to SIGKILL.
    int timeout = terminated ? static_cast<int>(kStopGrace.count()) : -1;
    int r = ::poll(fds, terminated ? 1 : 2, timeout);
    if (r < 0 && errno == EINTR) continue;
    // The pidfd becomes readable when the child exits.
    if (r > 0 && (fds[0].revents & POLLIN) != 0) break;
    if (!terminated && r > 0 && (fds[1].revents & POLLIN) != 0) {
      PidfdSendSignal(pidfd.get(), SIGTERM);
      terminated = true;
      continue;
    }
    if (terminated) {
      PidfdSendSignal(pidfd.get(), SIGKILL);
      break;
    }
  }
  // The pidfd only reported the exit; waitpid still reaps the child and yields its code.
  return WaitForChild(pid);
}

// --- the desktop user -------------------------------------------------------

struct UserSwitch {
  // Set only when the child must change to another user; otherwise the ids below are unused.
  bool needed = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

bool PrepareUserSwitch(const DesktopUser& user, UserSwitch* out, std::vector<std::string>* env) {
  // The environment is adjusted even when no switch follows. HOME becomes "/" for a user without a
  // home.
  SetEnv(*env, "HOME", user.home.empty() ? "/" : user.home);
  if (!user.name.empty()) {
    SetEnv(*env, "USER", user.name);
    SetEnv(*env, "LOGNAME", user.name);
  }
  std::string runtime = "/run/user/" + std::to_string(user.uid);
  struct stat st{};
  // XDG_RUNTIME_DIR is set only when /run/user/<uid> exists and belongs to that uid. The session
  // bus address is added only when this process has none and a bus socket exists there.
  if (::stat(runtime.c_str(), &st) == 0 && st.st_uid == user.uid) {
    SetEnv(*env, "XDG_RUNTIME_DIR", runtime);
    if (!GetEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS") && ::access((runtime + "/bus").c_str(), F_OK) == 0) {
      SetEnv(*env, "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime + "/bus");
    }
  }
  if (user.uid == ::geteuid()) return true;
  // Only root can take on another uid, so any other process fails here with EPERM.
  if (::geteuid() != 0) {
    errno = EPERM;
    return false;
  }
  out->needed = true;
  out->uid = user.uid;
  out->gid = user.gid;
  if (!user.name.empty()) {
    int count = 64;
    out->groups.resize(static_cast<size_t>(count));
    // Tries 64 groups first. When that is too few, getgrouplist returns -1 and stores the needed
    // count in `count`, and the second call fills the resized vector.
    if (::getgrouplist(user.name.c_str(), user.gid, out->groups.data(), &count) < 0) {
      out->groups.resize(static_cast<size_t>(count));
      ::getgrouplist(user.name.c_str(), user.gid, out->groups.data(), &count);
    }
    out->groups.resize(static_cast<size_t>(count > 0 ? count : 0));
  }
  // A user without a name, or one with no groups found, still gets the primary gid as its only
  // supplementary group.
  if (out->groups.empty()) out->groups.push_back(user.gid);
  return true;
}

// In a forked child only.
void SwitchUserOrFail(const UserSwitch& user, int status_fd) {
  if (!user.needed) return;
  // Order matters: after setuid, root rights are gone, and the groups and gid can no longer be
  // changed.
  if (::setgroups(user.groups.size(), user.groups.data()) != 0) ChildFail(status_fd);
  if (::setgid(user.gid) != 0) ChildFail(status_fd);
  if (::setuid(user.uid) != 0) ChildFail(status_fd);
}

// --- captured output --------------------------------------------------------

constexpr size_t kCaptureChunk = 4095;
// While no output arrives, the exit and the size and time limits are still checked at least this
// often.
constexpr milliseconds kCapturePoll{100};
// How long a child still running after reading stops gets before ReapWithin kills it.
constexpr milliseconds kCaptureReapWait{2000};

// Reaps `pid`, waiting up to `limit` of real time; kills it when it is still
// there. Returns its exit code, 1 when it had to be killed.
int ReapWithin(pid_t pid, milliseconds limit) {
  UniqueFd pidfd(PidfdOpen(pid));
  if (pidfd.valid()) {
    struct pollfd fd = {pidfd.get(), POLLIN, 0};
    int r;
    do {
      r = ::poll(&fd, 1, static_cast<int>(limit.count()));
    } while (r < 0 && errno == EINTR);
    // On timeout the child is killed and reaped, and reported as 1. Without a pidfd, the wait
    // below has no limit.
    if (r == 0) {
      ::kill(pid, SIGKILL);
      WaitForChild(pid);
      return 1;
    }
  }
  return WaitForChild(pid);
}

// --- the desktop launcher ---------------------------------------------------

bool HasControlCharacter(std::string_view s) {
  for (unsigned char c : s) {
    // Rejects bytes below 0x20 and DEL, so a newline cannot start a new key in the launcher file.
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The Exec key's quoting: a double-quoted argument with the quote, the
// backquote, the dollar sign and the backslash escaped, "%" doubled for field codes, then the general string escape of
// the file format (a backslash written twice).
std::string QuoteExecArgument(const std::string& arg) {
  // Example /a b/x$y%: the first pass gives "/a b/x\$y%%" in quotes, and the second pass doubles
  // the backslash to "/a b/x\\$y%%".
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  for (char c : quoted) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// Escapes only backslashes; CreateDesktopShortcut rejects control characters before this runs.
std::string EscapeDesktopValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The desktop folder, opened without following a symlink and only when the
// desktop user or root owns it (root writes into it).
UniqueFd OpenDesktopFolder(std::string* path) {
  // The path is reported through `path` even on failure, so the caller can log it.
  const Locations& locations = ProcessLocations();
  *path = locations.desktop;
  // Without the trailing separator, or the kernel would follow a symlink.
  std::string unslashed = *path;
  while (unslashed.size() > 1 && unslashed.back() == '/') unslashed.pop_back();
  // An empty desktop setting gives an invalid descriptor, and one made only of separators keeps
  // "/".
  if (unslashed.empty()) return UniqueFd();
  UniqueFd dir(::open(unslashed.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return dir;
  struct stat st{};
  if (::fstat(dir.get(), &st) != 0) return UniqueFd();
  // The owner must be the desktop user, root, or this process's euid; any other owner gives EPERM.
  if (st.st_uid != locations.desktop_user.uid && st.st_uid != 0 && st.st_uid != ::geteuid()) {
    errno = EPERM;
    return UniqueFd();
  }
  return dir;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 counts as failure, so the loop cannot spin.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool WriteLauncher(int dir_fd, const std::string& name, const std::string& content) {
  // Example: name "app.desktop" from pid 4321 uses the temp name ".app.desktop.4321.tmp". O_EXCL
  // with O_NOFOLLOW refuses any existing entry, a link included.
  std::string temp = "." + name + "." + std::to_string(::getpid()) + ".tmp";
  UniqueFd fd(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (!fd.valid()) return false;
  const Locations& locations = ProcessLocations();
  // fchmod comes after creation because the umask may have cleared bits of the 0755 create mode.
  bool ok = WriteAll(fd.get(), content) && ::fchmod(fd.get(), 0755) == 0;
  // When root writes for a non-root desktop user, the file is handed to that user.
  if (ok && ::geteuid() == 0 && locations.desktop_user.uid != 0) {
    ok = ::fchown(fd.get(), locations.desktop_user.uid, locations.desktop_user.gid) == 0;
  }
  // fsync before the rename, so the content is on disk before the final name points at it.
  if (ok) ok = ::fsync(fd.get()) == 0;
  fd.Reset();
  // renameat replaces any existing launcher of that name in one step.
  if (ok) ok = ::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) == 0;
  if (!ok) {
    // errno is saved around unlinkat, so the caller logs the original failure.
    int err = errno;
    ::unlinkat(dir_fd, temp.c_str(), 0);
    errno = err;
  }
  return ok;
}

}  // namespace

std::string JoinCommandLine(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& arg : arguments) {
    if (!line.empty()) line += ' ';
    // Example {"a", "b c", "", "x\"y"} gives: a "b c" "" "x\"y". Empty arguments and those holding
    // blanks or quotes are quoted, and only double quotes are escaped.
    bool plain = !arg.empty() && arg.find_first_of(" \t\"") == std::string::npos;
    if (plain) {
      line += arg;
      continue;
    }
    line += '"';
    for (char c : arg) {
      if (c == '"') line += '\\';
      line += c;
    }
    line += '"';
  }
  return line;
}

int RunExe(const std::string& path, const std::vector<std::string>& arguments, const RunExeOptions& options) {
  std::string params = JoinCommandLine(arguments);
  Log(kLogInfo, "[INFO] RunExe: \n path=[%s] \n param=[%s] \n hide=[%d], block=[%d].", path.c_str(), params.c_str(),
      0, 1);
  // start_error stays 0 on success and on a nonzero exit code; fail sets it only when the package
  // could not be started.
  if (options.start_error != nullptr) *options.start_error = 0;
  auto fail = [&](int err) {
    Log(kLogError, "[ERROR] RunExe failed! err=[%d]", err);
    if (options.start_error != nullptr) *options.start_error = err;
    return -1;
  };

  UniqueFd program;
  std::string exec_path = path;
  // By default the program is opened, checked and later run through its descriptor. With skip_lock
  // it is found on PATH and started by name, without these checks.
  if (!options.skip_lock) {
    program = OpenLockedProgram(path, options.expected_md5);
    if (!program.valid()) return fail(errno);
  } else {
    exec_path = ResolveProgram(path);
    if (exec_path.empty()) return fail(ENOENT);
  }

  std::vector<std::string> argv_strings;
  // argv[0] is the path as given, even when PATH resolved a different exec_path.
  argv_strings.push_back(path);
  argv_strings.insert(argv_strings.end(), arguments.begin(), arguments.end());
  CStringArray argv(argv_strings);
  int status_pipe[2];
  // O_CLOEXEC on both ends: a successful exec closes the child's copy, which ReadChildStatus sees
  // as end-of-file.
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return fail(errno);
  UniqueFd status_read(status_pipe[0]);
  UniqueFd status_write(status_pipe[1]);

  pid_t pid = ::fork();
  if (pid < 0) return fail(errno);
  if (pid == 0) {
    ResetChildSignals();
    if (program.valid()) {
      // Executes the very file that was opened (and hashed): a file put in
      // its place afterwards is never run. While it runs, the kernel
      // refuses to open it for writing (ETXTBSY), and a file someone holds
      // open for writing is refused here with the same error.
      ::fexecve(program.get(), argv.get(), environ);
    } else {
      ::execv(exec_path.c_str(), argv.get());
    }
    ChildFail(status_write.get());
  }
  // The parent's write end must close before reading, or end-of-file never comes.
  status_write.Reset();
  int exec_error = ReadChildStatus(status_read.get());
  if (exec_error != 0) {
    // Reaps the child that failed before exec, so no zombie remains.
    WaitForChild(pid);
    return fail(exec_error);
  }
  // Gives the exit code, 128 plus the signal number for a signal, or -1 when waiting fails.
  int code = WaitForChildStoppable(pid, options.stop);
  Log(kLogInfo, "[INFO] RunExe ret=[%d].", code);
  return code;
}

int StartDetached(const std::string& path, const std::vector<std::string>& arguments,
                  const DetachedStartOptions& options, int* error) {
  std::string params = JoinCommandLine(arguments);
  auto fail = [&](int err) {
    Log(kLogError, "[ERROR] StartDetached failed! path=[%s] err=[%d]", path.c_str(), err);
    if (error != nullptr) *error = err;
    return -1;
  };
  if (error != nullptr) *error = 0;
  // Found by ResolveProgram and started by name, with no descriptor check or digest.
  std::string exec_path = ResolveProgram(path);
  if (exec_path.empty()) return fail(ENOENT);

  std::vector<std::string> env = CurrentEnvironment();
  UserSwitch user_switch;
  // The uid that is logged: this process's euid, or the target user's when switching.
  unsigned uid = ::geteuid();
  if (options.as_user) {
    // PrepareUserSwitch also edits `env`, and fails with EPERM when a non-root process asks for
    // another user.
    if (!PrepareUserSwitch(*options.as_user, &user_switch, &env)) return fail(errno);
    uid = options.as_user->uid;
  }
  std::vector<std::string> argv_strings;
  argv_strings.push_back(path);
  argv_strings.insert(argv_strings.end(), arguments.begin(), arguments.end());
  CStringArray argv(argv_strings);
  CStringArray envp(env);
  UniqueFd null_fd;
  // If /dev/null cannot be opened, the child keeps this process's standard streams.
  if (options.hidden) null_fd.Reset(::open("/dev/null", O_RDWR | O_CLOEXEC));

  int status_pipe[2];
  int pid_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return fail(errno);
  UniqueFd status_read(status_pipe[0]);
  UniqueFd status_write(status_pipe[1]);
  if (::pipe2(pid_pipe, O_CLOEXEC) != 0) return fail(errno);
  UniqueFd pid_read(pid_pipe[0]);
  UniqueFd pid_write(pid_pipe[1]);

  pid_t middle = ::fork();
  if (middle < 0) return fail(errno);
  // The middle child starts a new session, forks the real child and exits, so the started program
  // is not a child of this process.
  if (middle == 0) {
    ResetChildSignals();
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild < 0) ChildFail(status_write.get());
    if (grandchild > 0) {
      // The grandchild's pid comes back through its own pipe, because the middle child's exit code
      // cannot carry it.
      ssize_t ignored = ::write(pid_write.get(), &grandchild, sizeof grandchild);
      (void)ignored;
      ::_exit(0);
    }
    if (null_fd.valid()) {
      ::dup2(null_fd.get(), 0);
      ::dup2(null_fd.get(), 1);
      ::dup2(null_fd.get(), 2);
    }
    // The switch comes after the redirection and before chdir, so the working folder is entered
    // with the target user's rights.
    SwitchUserOrFail(user_switch, status_write.get());
    if (!options.working_dir.empty() && ::chdir(options.working_dir.c_str()) != 0) ChildFail(status_write.get());
    ::execve(exec_path.c_str(), argv.get(), envp.get());
    ChildFail(status_write.get());
  }
  status_write.Reset();
  pid_write.Reset();
  // The middle child is reaped at once, and the grandchild goes on by itself.
  WaitForChild(middle);
  pid_t started = -1;
  if (::read(pid_read.get(), &started, sizeof started) != static_cast<ssize_t>(sizeof started)) started = -1;
  // Blocks until the grandchild execs or exits, because by then it holds the last write end of the
  // status pipe.
  int exec_error = ReadChildStatus(status_read.get());
  // A missing pid with no reported errno is reported as ECHILD.
  if (exec_error != 0 || started <= 0) return fail(exec_error != 0 ? exec_error : ECHILD);
  Log(kLogInfo, "[INFO] StartDetached: path=[%s] param=[%s] uid=[%u] pid=[%d].", path.c_str(), params.c_str(), uid,
      static_cast<int>(started));
  // Returns the grandchild's pid.
  return started;
}

std::vector<ProcessInfo> ListProcesses() {
  std::vector<ProcessInfo> list;
  struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
  if (!proc) return list;
  while (struct dirent* entry = ::readdir(proc.get())) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Only all-digit names are processes, so "self" and other entries are skipped.
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    std::string base = std::string("/proc/") + entry->d_name;
    ProcessInfo info;
    info.pid = static_cast<int>(pid);
    char exe[4096];
    // readlink adds no terminator, so the length it returns is used. exe_path stays empty when the
    // link cannot be read.
    ssize_t n = ::readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
    if (n > 0) info.exe_path.assign(exe, static_cast<size_t>(n));
    struct FileCloser {
      void operator()(FILE* f) const { std::fclose(f); }
    };
    // The "e" mode flag opens the file close-on-exec.
    std::unique_ptr<FILE, FileCloser> status(std::fopen((base + "/status").c_str(), "re"));
    if (!status) continue;  // gone meanwhile
    char line[512];
    while (std::fgets(line, sizeof line, status.get()) != nullptr) {
      if (std::strncmp(line, "Name:", 5) == 0) {
        info.name = TrimBlanks(line + 5);
        while (!info.name.empty() && (info.name.back() == '\n')) info.name.pop_back();
      } else if (std::strncmp(line, "VmRSS:", 6) == 0) {
        // VmRSS is given in kB, hence the factor 1024.
        info.working_set_bytes = std::strtoull(line + 6, nullptr, 10) * 1024;
      }
    }
    list.push_back(std::move(info));
  }
  // Sorted by pid, because readdir returns entries in no set order.
  std::sort(list.begin(), list.end(), [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
  return list;
}

bool GetRunningProcesses(const std::string& path, std::vector<int>* pids) {
  pids->clear();
  Log(kLogInfo, "[INFO] GetRunningProcesses, exePath=[%s]", path.c_str());
  // A folder given with its separator matches what is inside it; without,
  // the next character of a match must be the end or a separator.
  std::string_view wanted = path;
  bool folder = !wanted.empty() && wanted.back() == '/';
  int self = ::getpid();
  for (const ProcessInfo& p : ListProcesses()) {
    // This process is never listed, and an empty path matches nothing.
    if (p.pid == self || p.exe_path.empty() || wanted.empty()) continue;
    std::string_view exe = p.exe_path;
    constexpr std::string_view kDeleted = " (deleted)";
    // The kernel appends " (deleted)" to the link of a program whose file was removed or replaced.
    // Dropping it lets such processes still match.
    if (exe.size() > kDeleted.size() && exe.substr(exe.size() - kDeleted.size()) == kDeleted) {
      exe.remove_suffix(kDeleted.size());
    }
    if (exe.substr(0, wanted.size()) != wanted) continue;
    // Example: with wanted "/opt/app", "/opt/app" and "/opt/app/x" match but "/opt/apple" does
    // not, while wanted "/opt/" matches anything below it.
    bool boundary = folder || exe.size() == wanted.size() || exe[wanted.size()] == '/';
    if (!boundary) continue;
    pids->push_back(p.pid);
    Log(kLogInfo, "[INFO] GetRunningProcesses, found PID=[%d], path=[%s]", p.pid, p.exe_path.c_str());
  }
  Log(kLogInfo, "[INFO] GetRunningProcesses, found [%d] matching processes.", static_cast<int>(pids->size()));
  return !pids->empty();
}

void TerminateAllRunningProcesses(const std::vector<int>& pids, Clock& clock) {
  constexpr milliseconds kTotalWait{5000};
  constexpr milliseconds kKillAfter{2500};
  constexpr milliseconds kPollStep{20};
  std::vector<UniqueFd> kept;
  for (int pid : pids) {
    // Each pidfd refers to one process, so a pid reused after an exit is not signalled.
    UniqueFd pidfd(pid > 0 ? PidfdOpen(pid) : -1);
    if (!pidfd.valid()) {
      int err = pid > 0 ? errno : ESRCH;
      Log(kLogError, "[ERROR] TerminateAllRunningProcesses: failed to open PID=[%d], error=[%d].", pid, err);
      continue;
    }
    if (PidfdSendSignal(pidfd.get(), SIGTERM) != 0) {
      Log(kLogError, "[ERROR] TerminateAllRunningProcesses: failed to terminate PID=[%d], error=[%d].", pid, errno);
      continue;
    }
    Log(kLogInfo, "[INFO] TerminateAllRunningProcesses: terminated PID=[%d].", pid);
    kept.push_back(std::move(pidfd));
  }
  // One wait for all of them, however many: no per-process limit to add up.
  Clock::Ticks start = clock.NowTicks();
  bool killed = false;
  while (!kept.empty()) {
    // A zero-timeout poll only tests each pidfd; one that is readable belongs to an exited process
    // and is dropped.
    std::erase_if(kept, [](const UniqueFd& fd) {
      struct pollfd p = {fd.get(), POLLIN, 0};
      return ::poll(&p, 1, 0) > 0;
    });
    if (kept.empty()) break;
    // Timeline with 20 ms steps: at 2500 ms every process still left gets SIGKILL, and at 5000 ms
    // the wait gives up.
    milliseconds elapsed = clock.NowTicks() - start;
    // Killed before the wait ends, also when one step overran it (a busy or
    // suspended machine): a program that ignores SIGTERM never outlives this.
    if (!killed && elapsed >= kKillAfter) {
      for (const UniqueFd& fd : kept) PidfdSendSignal(fd.get(), SIGKILL);
      killed = true;
    }
    if (elapsed >= kTotalWait) break;
    // Sleeps through the given clock, so every wait follows that clock.
    clock.SleepFor(kPollStep);
  }
}

bool RunAndCapture(const std::string& program, const std::vector<std::string>& arguments, std::string* output,
                   int* exit_code, Clock& clock) {
  output->clear();
  if (exit_code != nullptr) *exit_code = -1;
  std::string exec_path = ResolveProgram(program);
  if (exec_path.empty()) return false;
  std::vector<std::string> argv_strings;
  argv_strings.push_back(program);
  argv_strings.insert(argv_strings.end(), arguments.begin(), arguments.end());
  CStringArray argv(argv_strings);
  // The child's stdin is /dev/null, and its stdout and stderr share one pipe, so their output is
  // interleaved as written.
  UniqueFd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int out_pipe[2];
  int status_pipe[2];
  if (!null_fd.valid() || ::pipe2(out_pipe, O_CLOEXEC) != 0) return false;
  UniqueFd out_read(out_pipe[0]);
  UniqueFd out_write(out_pipe[1]);
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return false;
  UniqueFd status_read(status_pipe[0]);
  UniqueFd status_write(status_pipe[1]);

  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ResetChildSignals();
    if (::dup2(null_fd.get(), 0) < 0 || ::dup2(out_write.get(), 1) < 0 || ::dup2(out_write.get(), 2) < 0) {
      ChildFail(status_write.get());
    }
    ::execv(exec_path.c_str(), argv.get());
    ChildFail(status_write.get());
  }
  // Both write ends must close here: the output pipe so end-of-file comes when the child is done,
  // and the status pipe so ReadChildStatus returns.
  out_write.Reset();
  status_write.Reset();
  if (ReadChildStatus(status_read.get()) != 0) {
    WaitForChild(pid);
    return false;
  }

  Clock::Ticks start = clock.NowTicks();
  bool killed = false;
  bool exited = false;
  int status = 0;
  char buffer[kCaptureChunk];
  for (;;) {
    struct pollfd p = {out_read.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(kCapturePoll.count()));
    // Any other poll error ends reading; ReapWithin then reaps the child.
    if (r < 0 && errno != EINTR) break;
    if (r > 0) {
      ssize_t n = ::read(out_read.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // every writer closed its end
      output->append(buffer, static_cast<size_t>(n));
    } else if (r == 0 && exited) {
      break;
    } else if (r == 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
      // Ended: whatever is still in the pipe is read on the next rounds
      // until the end of the stream, which comes unless a descendant
      // keeps the pipe open; then the time limit ends it.
      exited = true;
      if (::poll(&p, 1, 0) == 0) break;
    }
    // Checked every round: too much output or too long a run kills the child, and `killed` then
    // makes the reported code 1.
    if (output->size() > kCaptureOutputLimit || clock.NowTicks() - start >= kCaptureTimeLimit) {
      if (!exited) ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
  }
  // An exited child gives its own code, and one killed before it exited gives 1. When reading
  // ended for another reason, such as end of output, ReapWithin gives the code, which is 1 if it
  // had to kill.
  int code = 1;
  if (exited) {
    code = ExitCodeOf(status);
  } else {
    int reaped = ReapWithin(pid, kCaptureReapWait);
    if (!killed) code = reaped;
  }
  if (exit_code != nullptr) *exit_code = killed && !exited ? 1 : code;
  // True whenever the program started, whatever its exit code. False only for setup or exec
  // failures, with exit_code left at -1.
  return true;
}

std::string DesktopShortcutFileName(const std::string& file_name) { return file_name + ".desktop"; }

bool CreateDesktopShortcut(const std::string& file_name, const std::string& folder) {
  std::string desktop;
  UniqueFd dir = OpenDesktopFolder(&desktop);
  if (!dir.valid()) {
    Log(kLogWarn, "[WARN] CreateDesktopShortcut: no desktop folder [%s], error=[%d].", desktop.c_str(), errno);
    return false;
  }
  // Refuses names that would leave the desktop folder or break the file's lines. This is logged
  // but reported as success, like a failed write.
  if (file_name.empty() || file_name.find('/') != std::string::npos || file_name == "." || file_name == ".." ||
      HasControlCharacter(file_name) || HasControlCharacter(folder)) {
    Log(kLogWarn, "[WARN] CreateDesktopShortcut: unusable name [%s].", file_name.c_str());
    return true;
  }
  std::string target_folder = folder;
  while (target_folder.size() > 1 && target_folder.back() == '/') target_folder.pop_back();
  std::string target = target_folder + "/" + file_name;
  // Example: file_name "app" with folder "/opt/x/" gives target "/opt/x/app"; Exec holds that
  // target in double quotes, and Path is /opt/x.
  std::string content = "[Desktop Entry]\nType=Application\nName=" + EscapeDesktopValue(file_name) +
                        "\nExec=" + QuoteExecArgument(target) + "\nPath=" + EscapeDesktopValue(target_folder) +
                        "\nTerminal=false\n";
  std::string name = DesktopShortcutFileName(file_name);
  if (!WriteLauncher(dir.get(), name, content)) {
    Log(kLogWarn, "[WARN] CreateDesktopShortcut: cannot write [%s%s], error=[%d].", desktop.c_str(), name.c_str(),
        errno);
  }
  // Only a missing or refused desktop folder gives false.
  return true;
}

bool RemoveSelfDesktopShortcut() {
  std::string own = OwnExecutablePath();
  // Takes everything after the last '/'. With no '/', npos + 1 wraps to 0 and the whole path is
  // used.
  std::string file_name = own.substr(own.find_last_of('/') + 1);
  std::string desktop;
  UniqueFd dir = OpenDesktopFolder(&desktop);
  // No desktop folder means nothing to remove, which counts as success.
  if (!dir.valid() || file_name.empty()) return true;
  std::string name = DesktopShortcutFileName(file_name);
  // A launcher that is already missing counts as removed.
  if (::unlinkat(dir.get(), name.c_str(), 0) == 0 || errno == ENOENT) return true;
  Log(kLogWarn, "[WARN] RemoveSelfDesktopShortcut: cannot delete [%s%s], error=[%d].", desktop.c_str(), name.c_str(),
      errno);
  return false;
}

namespace {

int32_t ShellNumberOf(int pid, int error) {
  // Any started process maps to kShellStartSuccess. The listed errno values map to fixed numbers,
  // and any other error maps to 0.
  if (pid > 0) return kShellStartSuccess;
  switch (error) {
    case ENOENT:
      return 2;
    case ENOTDIR:
      return 3;
    case EACCES:
    case EPERM:
      return 5;
    case ENOMEM:
      return 8;
    case ENOEXEC:
      return 31;
    default:
      return 0;
  }
}

}  // namespace

int32_t ShellStart(const std::string& path, const std::vector<std::string>& arguments,
                   const DetachedStartOptions& options) {
  // Only absolute paths are started; any other path is reported as ENOENT without a search.
  if (path.empty() || path[0] != '/') return ShellNumberOf(-1, ENOENT);
  int error = 0;
  const int pid = StartDetached(path, arguments, options, &error);
  return ShellNumberOf(pid, error);
}

int32_t ShellOpen(const std::string& url, const DetachedStartOptions& options) {
  int error = 0;
  // The URL is a single argument to xdg-open, which is found on PATH, so no shell parses it.
  const int pid = StartDetached("xdg-open", {url}, options, &error);
  return ShellNumberOf(pid, error);
}

}  // namespace oru
