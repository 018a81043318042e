#pragma once
// Real child processes for end-to-end tests: start a program with its own
// argv and environment (optionally as another user), collect its output,
// wait for it with a bound, signal it.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace oru::testing {

struct ChildOptions {
  std::vector<std::string> argv;                // argv[0] is the program path
  std::map<std::string, std::string> env;       // added to (or replacing in) the current environment
  std::optional<unsigned> run_as_uid;           // needs root; gid set to the same number
  std::string output_dir;                       // stdout/stderr go to files here when set
  // Standard input: /dev/null (a child never reads the test runner's
  // terminal), or a terminal of its own that the test types into (Type).
  bool stdin_terminal = false;
};

class ChildProcess {
 public:
  explicit ChildProcess(const ChildOptions& options);
  ~ChildProcess();  // kills and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Signal(int signo);
  // Ends the child at once (SIGKILL; TerminateProcess on Windows); Wait()
  // then gives kKilled.
  void Kill();
  static constexpr int kKilled = -9;
  // Exit status (0..255) once it ended, -(signal) when killed by a signal,
  // nullopt when still running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string Stdout() const;
  std::string Stderr() const;
  // Types `text` on the child's terminal (stdin_terminal); false without one.
  bool Type(const std::string& text);

 private:
  int terminal_ = -1;  // the terminal's master side
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string stdout_path_;
  std::string stderr_path_;
  std::shared_ptr<void> process_;  // the child's handle where the system has one (Windows)
  int signalled_ = 0;              // the signal Signal() sent it, where the system has no signals
};

// The running program's own path, to start a copy of it as a child.
std::string CurrentExecutablePath();

// A child that holds `path` open (for reading) until it is killed, and the
// process name the system lists it under; `unavailable` says why this test
// host has none.
struct FileHolderChild {
  ChildOptions options;
  std::string name;
  std::string unavailable;
};
FileHolderChild FileHolderFor(const std::string& path);

// The numeric id of the user running the tests (as run_as_uid takes it);
// 0 on Windows, which has none.
unsigned CurrentUserId();

// Polls `condition` every few milliseconds until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace oru::testing
