#include "platform/terminal.h"

#include <io.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/win32/wide.h"

namespace oru {
namespace {

HANDLE HandleOf(int fd) {
  if (fd < 0) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && handle != nullptr && ::GetConsoleMode(handle, &mode) != 0;
}

// How long the destructor waits for a reader stuck in a read the system
// would not cancel before it leaves the thread behind.
constexpr std::chrono::milliseconds kStopWait{500};

}  // namespace

bool IsTerminal(int fd) { return IsConsole(HandleOf(fd)); }

void WriteStandardErrorLine(std::string_view line) {
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  std::string text(line);
  if (IsConsole(err)) {
    // The console shows UTF-16 faithfully whatever its code page.
    std::wstring wide = win32::Widen(text) + L"\r\n";
    DWORD written = 0;
    ::WriteConsoleW(err, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  text += '\n';
  size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    if (!::WriteFile(err, text.data() + done, static_cast<DWORD>(text.size() - done), &written, nullptr) ||
        written == 0) {
      return;
    }
    done += written;
  }
}

// The reading thread shares this state; it may outlive the LineReader when a
// read cannot be cancelled, so it holds the state through a shared pointer
// and asks `mutex`/`stopped` before every callback.
struct LineReaderState {
  HANDLE input = INVALID_HANDLE_VALUE;
  bool console = false;
  std::function<void(std::string)> on_line;
  std::function<void()> on_end;
  std::mutex mutex;
  bool stopped = false;
  win32::ScopedHandle thread;  // the reading thread, for cancelling its read
  std::atomic<bool> finished{false};

  void Deliver(std::string line) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!stopped && on_line) on_line(std::move(line));
  }
  void End() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!stopped && on_end) on_end();
  }

  // One chunk of input as UTF-8; false at end of input or on an error.
  bool ReadChunk(std::string* out) {
    if (console) {
      wchar_t buffer[256];
      DWORD n = 0;
      if (!::ReadConsoleW(input, buffer, 256, &n, nullptr) || n == 0) return false;
      // Ctrl-Z at the start of a line ends console input, as for the C runtime.
      if (buffer[0] == 0x1A) return false;
      *out = win32::Narrow(std::wstring_view(buffer, n));
      return true;
    }
    char buffer[512];
    DWORD n = 0;
    if (!::ReadFile(input, buffer, sizeof buffer, &n, nullptr) || n == 0) return false;
    out->assign(buffer, n);
    return true;
  }

  void Run() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), thread.Receive(),
                        THREAD_TERMINATE, FALSE, 0);
    }
    std::string pending;
    std::string chunk;
    while (!stopped_flag() && ReadChunk(&chunk)) {
      pending += chunk;
      for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Deliver(std::move(line));
      }
    }
    if (!pending.empty()) Deliver(std::move(pending));
    End();
    finished.store(true);
  }

  bool stopped_flag() {
    std::lock_guard<std::mutex> lock(mutex);
    return stopped;
  }
};

struct LineReader::Impl {
  std::shared_ptr<LineReaderState> state;
  std::thread thread;
};

LineReader::LineReader(int fd, std::function<void(std::string)> on_line, std::function<void()> on_end) {
  HANDLE input = HandleOf(fd);
  if (input == INVALID_HANDLE_VALUE || input == nullptr) return;
  auto state = std::make_shared<LineReaderState>();
  state->input = input;
  state->console = IsConsole(input);
  state->on_line = std::move(on_line);
  state->on_end = std::move(on_end);
  auto impl = std::make_unique<Impl>();
  impl->state = state;
  impl->thread = std::thread([state] { state->Run(); });
  impl_ = std::move(impl);
}

LineReader::~LineReader() {
  if (!impl_) return;
  LineReaderState& state = *impl_->state;
  {
    // Taken while no callback runs: none starts after this.
    std::lock_guard<std::mutex> lock(state.mutex);
    state.stopped = true;
    // A pipe or file read ends at once; a console read may not.
    if (state.thread.valid() && !state.finished.load()) ::CancelSynchronousIo(state.thread.get());
  }
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  while (!state.finished.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (state.finished.load()) {
    impl_->thread.join();
  } else {
    impl_->thread.detach();  // blocked in a read; it delivers nothing more
  }
}

}  // namespace oru
