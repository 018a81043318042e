#pragma once
// The console's way of closing the window: SIGINT (Ctrl-C) and SIGTERM, or
// on Windows the console's Ctrl-C, Ctrl-Break, close, log-off and shutdown
// events (reported as SIGINT for Ctrl-C, SIGTERM for the others).

#include <functional>
#include <memory>

namespace oru {

// While it exists, SIGINT and SIGTERM no longer kill the process: each one
// calls `on_signal(signal number)` on a thread owned by this object. Only one
// watcher may exist at a time. The destructor restores the default actions
// and joins its thread. Not copyable.
class TerminationSignalWatcher {
 public:
  explicit TerminationSignalWatcher(std::function<void(int)> on_signal);
  ~TerminationSignalWatcher();
  TerminationSignalWatcher(const TerminationSignalWatcher&) = delete;
  TerminationSignalWatcher& operator=(const TerminationSignalWatcher&) = delete;

  // False when the signal handlers could not be installed.
  bool ok() const { return ok_; }

 private:
  struct Impl;  // the thread and its platform's wake-up channel
  std::unique_ptr<Impl> impl_;
  bool ok_ = false;
};

}  // namespace oru
