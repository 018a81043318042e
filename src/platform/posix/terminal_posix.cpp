#include "platform/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace oru {

bool IsTerminal(int fd) { return fd >= 0 && isatty(fd) == 1; }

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

LineReader::LineReader(int fd, std::function<void(std::string)> on_line, std::function<void()> on_end)
    : fd_(fd), on_line_(std::move(on_line)), on_end_(std::move(on_end)) {
  int fds[2];
  if (fd_ < 0 || pipe2(fds, O_CLOEXEC) != 0) return;
  stop_read_ = fds[0];
  stop_write_ = fds[1];
  ok_ = true;
  thread_ = std::thread([this] { Run(); });
}

LineReader::~LineReader() {
  if (stop_write_ >= 0) {
    const char byte = 1;
    while (write(stop_write_, &byte, 1) < 0 && errno == EINTR) {
    }
  }
  if (thread_.joinable()) thread_.join();
  if (stop_read_ >= 0) close(stop_read_);
  if (stop_write_ >= 0) close(stop_write_);
}

void LineReader::Run() {
  std::string pending;
  char buffer[512];
  while (true) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_read_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) return;  // stopped: no end callback
    if (fds[0].revents == 0) continue;
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (on_line_) on_line_(std::move(line));
    }
  }
  if (!pending.empty() && on_line_) on_line_(std::move(pending));
  if (on_end_) on_end_();
}

}  // namespace oru
