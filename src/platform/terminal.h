#pragma once
// The console's standard input: whether a descriptor is a terminal, and a
// reader that hands over its lines without blocking the UI thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace oru {

// `fd` is a C runtime descriptor (0 is standard input); the platform finds
// its handle. True when it is a terminal (a tty, pty or console), false for
// pipes, files and closed descriptors.
bool IsTerminal(int fd);

// Writes `line` and a line end to the standard error stream in one write
// (a sentence for the person who started the program). Nothing happens when
// the stream is closed.
void WriteStandardErrorLine(std::string_view line);

// Reads `fd` on a thread it owns and calls `on_line` with each line (without
// its line end), then `on_end` once at end of input or on a read error.
// Both run on the reader's thread. The descriptor is not closed. The
// destructor stops the thread (a pending read is abandoned, not waited for)
// and joins it; no callback runs after it has returned.
class LineReader {
 public:
  LineReader(int fd, std::function<void(std::string line)> on_line, std::function<void()> on_end);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // False when the reader could not be set up (no callbacks will come).
  bool ok() const { return impl_ != nullptr; }

 private:
  struct Impl;  // the thread and its platform's stop signal
  std::unique_ptr<Impl> impl_;
};

}  // namespace oru
