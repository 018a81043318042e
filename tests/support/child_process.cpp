/*
 * Starts a program as a real child process with a merged environment, optional output files, stdin
 * from /dev/null or a pseudo-terminal, and optionally another user. The constructor forks and
 * execs; the parent keeps the pid and, when asked for, the terminal's master side. Wait polls
 * waitpid with a bound and caches the exit status, and Signal, Kill and the destructor consult
 * that cache so an already reaped pid is never signalled. Stdout and Stderr read the output files
 * back on demand.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace oru::testing {
namespace {

std::string ReadAll(const std::string& path) {
  if (path.empty()) return {};
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Copies the current environment into a map, lets `extra` override or add entries, then flattens
// it to "name=value" strings sorted by name. Entries without '=' are dropped.
std::vector<std::string> MergedEnvironment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) merged[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

ChildProcess::ChildProcess(const ChildOptions& options) {
  // The serial number and the pid together make the output file names unique for every child
  // started by this process, even several in one folder.
  static int serial = 0;
  if (!options.output_dir.empty()) {
    std::string base = options.output_dir + "/child-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    stdout_path_ = base + ".out";
    stderr_path_ = base + ".err";
  }
  std::vector<std::string> env = MergedEnvironment(options.env);
  std::vector<char*> argv_ptrs;
  for (const auto& a : options.argv) argv_ptrs.push_back(const_cast<char*>(a.c_str()));
  argv_ptrs.push_back(nullptr);
  std::vector<char*> env_ptrs;
  for (const auto& e : env) env_ptrs.push_back(const_cast<char*>(e.c_str()));
  env_ptrs.push_back(nullptr);

  int input = -1;
  if (options.stdin_terminal) {
    // On openpty failure both descriptors are -1: Type() then returns false and the child's stdin
    // is left as inherited.
    if (openpty(&terminal_, &input, nullptr, nullptr, nullptr) != 0) terminal_ = input = -1;
  } else {
    input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  pid_ = fork();
  // In the parent a failed fork leaves pid_ at -1, so started() is false. The parent closes its
  // copy of the child's stdin side; only the child keeps it.
  if (pid_ != 0) {
    if (input >= 0) close(input);
    return;
  }
  // Child: only async-signal-safe calls from here on.
  if (input >= 0) dup2(input, 0);
  // The child does not need the master side, and closing it there keeps the parent as its only
  // holder.
  if (terminal_ >= 0) close(terminal_);
  if (!stdout_path_.empty()) {
    int out = open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int err = open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    dup2(out, 1);
    dup2(err, 2);
  }
  if (options.run_as_uid) {
    gid_t gid = *options.run_as_uid;
    // The order matters: supplementary groups and the gid must be dropped while still root, since
    // after setuid they can no longer be changed. Any failure exits with 126, which Wait()
    // reports.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(*options.run_as_uid) != 0) _exit(126);
  }
  execve(argv_ptrs[0], argv_ptrs.data(), env_ptrs.data());
  // Reached only when execve fails, for example for a bad program path. Wait() then reports 127.
  _exit(127);
}

ChildProcess::~ChildProcess() {
  // A child whose status has already been collected is not signalled again, because its pid may
  // belong to another process by now.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (terminal_ >= 0) close(terminal_);
}

bool ChildProcess::Type(const std::string& text) {
  if (terminal_ < 0) return false;
  // A short write counts as failure: true only when every byte of `text` was written.
  return write(terminal_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void ChildProcess::Kill() { Signal(SIGKILL); }

std::string CurrentExecutablePath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

unsigned CurrentUserId() { return ::getuid(); }

FileHolderChild FileHolderFor(const std::string& path) {
  FileHolderChild holder;
  // The shell gets `path` as $1 instead of having it pasted into the script, so no quoting of the
  // path is needed. exec replaces the shell with sleep, which keeps the file open as stdin for 60
  // s and is why `name` is "sleep".
  holder.options.argv = {"/bin/sh", "-c", "exec sleep 60 < \"$1\"", "sh", path};
  holder.name = "sleep";
  return holder;
}

void ChildProcess::Signal(int signo) {
  if (pid_ > 0 && !status_) kill(pid_, signo);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  // A cached status is returned without calling waitpid again, since the pid was already reaped.
  if (status_ || pid_ <= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      // A normal exit gives 0..255. A death by signal gives the signal negated, e.g. -9 after
      // SIGKILL, which matches kKilled.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
      return status_;
    }
    // Checked after a waitpid attempt, so a zero timeout still makes one check.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ChildProcess::Stdout() const { return ReadAll(stdout_path_); }
std::string ChildProcess::Stderr() const { return ReadAll(stderr_path_); }

}  // namespace oru::testing
