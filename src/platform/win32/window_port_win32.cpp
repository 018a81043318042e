#include "platform/window_port.h"

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.h"
#include "platform/win32/wide.h"

// The port windows live on one thread of their own with its message loop.
// A window id is the handle of a message-only window made by NewWindowId, so
// a package that was handed the id posts to it (PostMessageW) and sends
// WM_COPYDATA to it exactly as to any window; the handlers run on the
// port thread, and their owner carries the messages to the UI thread.
namespace oru {
namespace {

constexpr wchar_t kPortClass[] = L"OruWindowPort";
constexpr std::int64_t kMaxWindowId = 0x7FFFFFFF;
constexpr UINT kSendTimeoutMs = 5000;
// Wakes the port thread for its request queue. Anyone on the desktop may
// post any message to a window, so requests never travel in messages: a
// forged wake-up finds an empty queue.
constexpr UINT kWake = WM_APP + 1;
struct PortEntry {
  std::mutex mutex;
  std::shared_ptr<const WindowPortHandlers> handlers;  // null until opened, and after Close
};

LRESULT CALLBACK PortProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

class PortThread {
 public:
  static PortThread& Instance() {
    static PortThread thread;
    return thread;
  }

  HWND CreatePort() { return Request(Kind::kCreate, nullptr); }
  void DestroyPort(HWND hwnd) { Request(Kind::kDestroy, hwnd); }

  std::shared_ptr<PortEntry> Find(HWND hwnd) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(hwnd);
    return it == entries_.end() ? nullptr : it->second;
  }

  // On the port thread only: carries out the queued requests.
  void Serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!requests_.empty()) {
      Pending* request = requests_.front();
      requests_.erase(requests_.begin());
      lock.unlock();
      HWND result = nullptr;
      if (request->kind == Kind::kCreate) {
        result = ::CreateWindowExW(0, kPortClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   ::GetModuleHandleW(nullptr), nullptr);
        if (result == nullptr) {
          Log(kLogError, "[ERROR] window port: %s", win32::LastErrorText("CreateWindowExW").c_str());
        }
      } else if (request->kind == Kind::kDestroy) {
        ::DestroyWindow(request->hwnd);
      } else {
        ::PostQuitMessage(0);
      }
      lock.lock();
      if (result != nullptr) entries_[result] = std::make_shared<PortEntry>();
      if (request->kind == Kind::kDestroy) entries_.erase(request->hwnd);
      request->result = result;
      request->done = true;
      done_.notify_all();
    }
  }

 private:
  enum class Kind { kCreate, kDestroy, kQuit };
  struct Pending {
    Kind kind;
    HWND hwnd;
    HWND result = nullptr;
    bool done = false;
  };

  // Runs `kind` on the port thread and waits for it; on the port thread
  // itself (a handler closing its port) it runs at once.
  HWND Request(Kind kind, HWND hwnd) {
    if (control_ == nullptr) return nullptr;
    Pending request{kind, hwnd};
    std::unique_lock<std::mutex> lock(mutex_);
    requests_.push_back(&request);
    if (::GetCurrentThreadId() == thread_id_) {
      lock.unlock();
      Serve();
      return request.result;
    }
    ::PostMessageW(control_, kWake, 0, 0);
    done_.wait(lock, [&] { return request.done; });
    return request.result;
  }

 private:
  PortThread() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &PortProc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = kPortClass;
    if (::RegisterClassExW(&wc) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      Log(kLogError, "[ERROR] window port: %s", win32::LastErrorText("RegisterClassExW").c_str());
      return;
    }
    std::mutex ready_mutex;
    std::condition_variable ready;
    bool started = false;
    thread_ = std::thread([&] {
      HWND control = ::CreateWindowExW(0, kPortClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                       ::GetModuleHandleW(nullptr), nullptr);
      {
        std::lock_guard<std::mutex> lock(ready_mutex);
        control_ = control;
        thread_id_ = ::GetCurrentThreadId();
        started = true;
      }
      ready.notify_all();
      if (control == nullptr) return;
      MSG msg;
      while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
    });
    std::unique_lock<std::mutex> lock(ready_mutex);
    ready.wait(lock, [&] { return started; });
  }

  ~PortThread() {
    Request(Kind::kQuit, nullptr);
    if (thread_.joinable()) thread_.join();
  }

  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<Pending*> requests_;
  std::map<HWND, std::shared_ptr<PortEntry>> entries_;
  HWND control_ = nullptr;
  DWORD thread_id_ = 0;
  std::thread thread_;
};

std::shared_ptr<const WindowPortHandlers> HandlersOf(HWND hwnd) {
  std::shared_ptr<PortEntry> entry = PortThread::Instance().Find(hwnd);
  if (!entry) return nullptr;
  std::lock_guard<std::mutex> lock(entry->mutex);
  return entry->handlers;
}

LRESULT CALLBACK PortProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case kWake:
      PortThread::Instance().Serve();
      return 0;
    case WM_CLOSE:
      return 0;  // only their owner ends these windows
    case WM_COPYDATA: {
      auto handlers = HandlersOf(hwnd);
      const auto* record = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
      if (!handlers || record == nullptr || record->cbData % 2 != 0) return FALSE;
      std::size_t units = record->cbData / 2;
      std::u16string text(units, u'\0');
      if (units > 0) std::memcpy(text.data(), record->lpData, record->cbData);
      // Senders in C count the terminating NUL; it is not part of the text.
      if (!text.empty() && text.back() == u'\0') text.pop_back();
      if (text.size() > kMaxCopyDataUnits) return FALSE;
      if (handlers->on_copy_data) handlers->on_copy_data(static_cast<std::uint64_t>(record->dwData), text);
      return TRUE;
    }
    default:
      break;
  }
  // Our own and the packages' messages (WM_USER and above); the system's go
  // to the default handling.
  if (message >= WM_USER && message < 0xC000) {
    auto handlers = HandlersOf(hwnd);
    if (handlers && handlers->on_message) {
      // A 32-bit wparam of -1 reads as -1 again on the receiving side.
      handlers->on_message(message, static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<LONG_PTR>(wparam))),
                           static_cast<std::int64_t>(lparam));
    }
    return 0;
  }
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

HWND WindowOf(std::int64_t window_id) {
  if (window_id <= 0 || window_id > kMaxWindowId) return nullptr;
  HWND hwnd = reinterpret_cast<HWND>(static_cast<std::intptr_t>(window_id));
  return ::IsWindow(hwnd) ? hwnd : nullptr;
}

class Win32WindowPort final : public WindowPort {
 public:
  Win32WindowPort(std::int64_t id, std::shared_ptr<PortEntry> entry) : id_(id), entry_(std::move(entry)) {}
  ~Win32WindowPort() override { Close(); }

  void Close() override {
    std::lock_guard<std::mutex> lock(close_mutex_);
    if (!entry_) return;
    {
      std::lock_guard<std::mutex> entry_lock(entry_->mutex);
      entry_->handlers.reset();
    }
    // Runs on the port thread, so a handler running there has returned
    // when this does.
    PortThread::Instance().DestroyPort(reinterpret_cast<HWND>(static_cast<std::intptr_t>(id_)));
    entry_.reset();
  }

  std::int64_t window_id() const override { return id_; }

 private:
  const std::int64_t id_;
  std::mutex close_mutex_;
  std::shared_ptr<PortEntry> entry_;
};

}  // namespace

std::int64_t NewWindowId() {
  HWND hwnd = PortThread::Instance().CreatePort();
  if (hwnd == nullptr) return 0;
  return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(hwnd));
}

std::string FormatWindowIdHex(std::int64_t window_id) {
  char text[32];
  std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(window_id));
  return text;
}

std::int64_t ParseWindowIdHex(std::string_view text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.empty() || text.size() > 8) return 0;
  std::int64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return 0;
    }
    value = value * 16 + digit;
  }
  return value <= kMaxWindowId ? value : 0;
}

std::string WindowPortSocketName(const std::string&, std::int64_t window_id) {
  return "hwnd-" + FormatWindowIdHex(window_id);
}

std::unique_ptr<WindowPort> OpenWindowPort(std::int64_t window_id, WindowPortHandlers handlers, std::string* error,
                                           const std::string&) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<WindowPort> {
    if (error != nullptr) *error = why;
    return nullptr;
  };
  if (window_id <= 0 || window_id > kMaxWindowId) return fail("window id out of range");
  std::shared_ptr<PortEntry> entry =
      PortThread::Instance().Find(reinterpret_cast<HWND>(static_cast<std::intptr_t>(window_id)));
  if (!entry) return fail("window " + FormatWindowIdHex(window_id) + " was not made by NewWindowId");
  {
    std::lock_guard<std::mutex> lock(entry->mutex);
    if (entry->handlers) return fail("window " + FormatWindowIdHex(window_id) + " has a port already");
    entry->handlers = std::make_shared<const WindowPortHandlers>(std::move(handlers));
  }
  return std::make_unique<Win32WindowPort>(window_id, std::move(entry));
}

bool PostWindowMessage(std::int64_t window_id, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam,
                       const std::string&) {
  HWND hwnd = WindowOf(window_id);
  if (hwnd == nullptr) return false;
  return ::PostMessageW(hwnd, message, static_cast<WPARAM>(wparam), static_cast<LPARAM>(lparam)) != 0;
}

bool WindowExists(std::int64_t window_id, const std::string&) {
  HWND hwnd = WindowOf(window_id);
  if (hwnd == nullptr) return false;
  // A handle value the system reused for somebody else's window is not ours.
  wchar_t name[64] = {};
  const int length = ::GetClassNameW(hwnd, name, static_cast<int>(sizeof name / sizeof name[0]));
  return length > 0 && std::wstring_view(name, static_cast<size_t>(length)) == kPortClass;
}

bool SendCopyData(std::int64_t window_id, std::u16string_view text, std::uint64_t data, const std::string&) {
  if (text.size() > kMaxCopyDataUnits) return false;
  HWND hwnd = WindowOf(window_id);
  if (hwnd == nullptr) return false;
  std::u16string buffer(text);
  buffer.push_back(u'\0');  // as C receivers expect
  COPYDATASTRUCT record{};
  record.dwData = static_cast<ULONG_PTR>(data);
  record.cbData = static_cast<DWORD>(buffer.size() * 2);
  record.lpData = buffer.data();
  DWORD_PTR result = 0;
  LRESULT sent = ::SendMessageTimeoutW(hwnd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&record),
                                       SMTO_NORMAL | SMTO_ABORTIFHUNG, kSendTimeoutMs, &result);
  return sent != 0 && result == TRUE;
}

}  // namespace oru
