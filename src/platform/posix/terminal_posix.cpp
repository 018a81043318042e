/*
 * Writes lines to standard error and reads a descriptor line by line on a background thread.
 * LineReader's constructor makes a stop pipe and starts Impl::Run, which polls the descriptor and
 * the pipe's read end together. Run hands each complete line to on_line, and at end of input or a
 * read error it hands over any unterminated rest and then calls on_end. The destructor writes one
 * byte to the pipe and joins the thread, and Run then returns without calling on_end. The
 * descriptor being read is never closed here.
 */
#include "platform/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

namespace oru {

bool IsTerminal(int fd) { return fd >= 0 && isatty(fd) == 1; }

// Loops over partial writes and retries after EINTR; any other error or a zero-byte write drops
// the rest of the line without reporting it.
void WriteStandardErrorLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

struct LineReader::Impl {
  int fd = -1;
  std::function<void(std::string)> on_line;
  std::function<void()> on_end;
  int stop_read = -1;
  int stop_write = -1;
  std::thread thread;

  ~Impl() {
    if (stop_read >= 0) close(stop_read);
    if (stop_write >= 0) close(stop_write);
  }

  // Runs on the reader thread, so the callbacks are called there and not on the thread that built
  // the LineReader.
  void Run() {
    std::string pending;
    char buffer[512];
    while (true) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_read, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The stop pipe is checked before the data descriptor, so a stop wins even when input is
      // also waiting.
      if (fds[1].revents != 0) return;  // stopped: no end callback
      if (fds[0].revents == 0) continue;
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Zero bytes means end of input, and any other error also ends the loop. Both go on to the
      // final flush and on_end below.
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      // Splits off each complete line and keeps any unterminated tail in pending. For example,
      // "a\r\nb" gives on_line("a"), and "b" waits for more input.
      for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (on_line) on_line(std::move(line));
      }
    }
    // A last line without a newline is still delivered, before on_end.
    if (!pending.empty() && on_line) on_line(std::move(pending));
    if (on_end) on_end();
  }
};

LineReader::LineReader(int fd, std::function<void(std::string)> on_line, std::function<void()> on_end) {
  int fds[2];
  // A negative fd or a failed pipe leaves impl_ null, so no thread starts and neither callback
  // ever runs.
  if (fd < 0 || pipe2(fds, O_CLOEXEC) != 0) return;
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  impl->on_line = std::move(on_line);
  impl->on_end = std::move(on_end);
  impl->stop_read = fds[0];
  impl->stop_write = fds[1];
  // The raw pointer stays valid after the move into impl_, because only the unique_ptr moves and
  // the Impl object keeps its address.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->Run(); });
  impl_ = std::move(impl);
}

LineReader::~LineReader() {
  if (!impl_) return;
  const char byte = 1;
  // Only EINTR is retried. Any written byte makes the stop descriptor readable, which ends Run.
  while (write(impl_->stop_write, &byte, 1) < 0 && errno == EINTR) {
  }
  // The join must come before impl_ is destroyed, because ~Impl closes the pipe the thread is
  // still polling.
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace oru
