/*
 * Turns SIGINT and SIGTERM into calls of an ordinary callback on a watcher thread. The signal
 * handler only writes the signal number as one byte into a non-blocking pipe whose write end sits
 * in a global. The thread polls that pipe together with an eventfd and calls on_signal for each
 * byte it reads. The destructor restores the default dispositions first, then signals the eventfd,
 * joins the thread and closes every descriptor.
 */
#include "platform/termination_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace oru {
namespace {

// The handler may only touch this descriptor (async-signal-safe write).
std::atomic<int> g_signal_pipe_write{-1};

// errno is saved and restored because the write can change it under whatever code the signal
// interrupted.
void OnTerminationSignal(int signo) {
  int saved = errno;
  int fd = g_signal_pipe_write.load();
  if (fd >= 0) {
    unsigned char byte = static_cast<unsigned char>(signo);
    ssize_t ignored = ::write(fd, &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

bool InstallHandler(int signo) {
  struct sigaction action{};
  action.sa_handler = &OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART makes system calls interrupted by these signals elsewhere in the process restart
  // instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  return ::sigaction(signo, &action, nullptr) == 0;
}

void RestoreDefault(int signo) {
  struct sigaction action{};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signo, &action, nullptr);
}

}  // namespace

struct TerminationSignalWatcher::Impl {
  std::function<void(int)> on_signal;
  int pipe_read = -1;
  int stop_fd = -1;
  std::thread thread;

  void Run() {
    for (;;) {
      pollfd fds[2] = {{pipe_read, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // A readable eventfd, or a poll error other than EINTR, ends the thread.
      if (n < 0 || (fds[1].revents & POLLIN)) return;
      unsigned char signo = 0;
      // The pipe is non-blocking, so this drains every queued byte and stops on EAGAIN. Two
      // signals arriving before one wake-up still give two callbacks.
      while (::read(pipe_read, &signo, 1) == 1) {
        if (on_signal) on_signal(signo);
      }
    }
  }
};

TerminationSignalWatcher::TerminationSignalWatcher(std::function<void(int)> on_signal)
    : impl_(std::make_unique<Impl>()) {
  impl_->on_signal = std::move(on_signal);
  int fds[2];
  // When the pipe cannot be made, ok_ keeps its initial value, no handler is installed and no
  // thread starts.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  impl_->pipe_read = fds[0];
  impl_->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  // Only the write end is closed here. pipe_read is already stored, so the destructor closes it.
  if (impl_->stop_fd < 0) {
    ::close(fds[1]);
    return;
  }
  // The write end is published before the handlers are installed, so the first signal already
  // finds a descriptor.
  g_signal_pipe_write.store(fds[1]);
  // The && short-circuits: if SIGINT fails, SIGTERM is never installed, yet the thread still
  // starts.
  ok_ = InstallHandler(SIGINT) && InstallHandler(SIGTERM);
  Impl* raw = impl_.get();
  impl_->thread = std::thread([raw] { raw->Run(); });
}

TerminationSignalWatcher::~TerminationSignalWatcher() {
  // The defaults are restored first, so no handler can write into the pipe while it is being
  // closed.
  RestoreDefault(SIGINT);
  RestoreDefault(SIGTERM);
  if (impl_->thread.joinable()) {
    // An eventfd write must carry an 8-byte counter, and adding 1 makes it readable for Run's
    // poll.
    uint64_t one = 1;
    ssize_t ignored = ::write(impl_->stop_fd, &one, sizeof one);
    (void)ignored;
    impl_->thread.join();
  }
  // exchange() clears the global before the close, so a handler that runs late sees -1 and skips
  // the write.
  int write_end = g_signal_pipe_write.exchange(-1);
  if (write_end >= 0) ::close(write_end);
  if (impl_->pipe_read >= 0) ::close(impl_->pipe_read);
  if (impl_->stop_fd >= 0) ::close(impl_->stop_fd);
}

}  // namespace oru
