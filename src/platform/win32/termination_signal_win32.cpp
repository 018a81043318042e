#include "platform/termination_signal.h"

#include <csignal>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/win32/wide.h"

namespace oru {
namespace {

// Posted to the watcher's window by the console handler: wparam = signal.
constexpr UINT kSignalMessage = WM_APP + 1;
// How long a close, log-off or shutdown event keeps the process alive for
// the watcher's owner to wind down (the system ends it after about 5 s).
constexpr DWORD kEndGrace = 4500;

std::mutex g_mutex;
HWND g_window = nullptr;       // the live watcher's window
HANDLE g_released = nullptr;   // set when the watcher goes away

BOOL WINAPI OnConsoleEvent(DWORD event) {
  int signo = event == CTRL_C_EVENT ? SIGINT : SIGTERM;
  HANDLE released = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_window == nullptr) return FALSE;
    ::PostMessageW(g_window, kSignalMessage, static_cast<WPARAM>(signo), 0);
    released = g_released;
  }
  // After returning from these the process is ended: give the owner time
  // to shut down in order, until the watcher is destroyed.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    if (released != nullptr) ::WaitForSingleObject(released, kEndGrace);
  }
  return TRUE;
}

LRESULT CALLBACK WatcherProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* on_signal = reinterpret_cast<std::function<void(int)>*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (message) {
    case kSignalMessage:
      if (on_signal != nullptr && *on_signal) (*on_signal)(static_cast<int>(wparam));
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // The session ends when this returns: the owner closes as for SIGTERM.
      if (wparam != FALSE && on_signal != nullptr && *on_signal) (*on_signal)(SIGTERM);
      return 0;
    case WM_CLOSE:
      ::DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

constexpr wchar_t kClassName[] = L"OruTerminationWatcher";

bool RegisterWatcherClass() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &WatcherProc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = kClassName;
  return ::RegisterClassExW(&wc) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

}  // namespace

struct TerminationSignalWatcher::Impl {
  std::function<void(int)> on_signal;
  win32::ScopedHandle released;
  HWND window = nullptr;  // owned by `thread`
  std::thread thread;
};

TerminationSignalWatcher::TerminationSignalWatcher(std::function<void(int)> on_signal)
    : impl_(std::make_unique<Impl>()) {
  impl_->on_signal = std::move(on_signal);
  impl_->released.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!impl_->released.valid() || !RegisterWatcherClass()) return;
  // A hidden top-level window (not a message-only one): only those receive
  // the session's end messages.
  win32::ScopedHandle created(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!created.valid()) return;
  Impl* impl = impl_.get();
  HANDLE created_event = created.get();
  impl_->thread = std::thread([impl, created_event] {
    impl->window = ::CreateWindowExW(0, kClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                     ::GetModuleHandleW(nullptr), nullptr);
    if (impl->window != nullptr) {
      ::SetWindowLongPtrW(impl->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&impl->on_signal));
    }
    ::SetEvent(created_event);
    if (impl->window == nullptr) return;
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  });
  ::WaitForSingleObject(created_event, INFINITE);
  if (impl_->window == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_window != nullptr) return;  // only one watcher at a time
    g_window = impl_->window;
    g_released = impl_->released.get();
  }
  ok_ = ::SetConsoleCtrlHandler(&OnConsoleEvent, TRUE) != 0;
}

TerminationSignalWatcher::~TerminationSignalWatcher() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_window == impl_->window && g_window != nullptr) {
      ::SetConsoleCtrlHandler(&OnConsoleEvent, FALSE);
      g_window = nullptr;
      g_released = nullptr;
    }
  }
  if (impl_->window != nullptr) ::PostMessageW(impl_->window, WM_CLOSE, 0, 0);
  if (impl_->thread.joinable()) impl_->thread.join();
  // A console close waiting in the handler may end the process now.
  if (impl_->released.valid()) ::SetEvent(impl_->released.get());
}

}  // namespace oru
