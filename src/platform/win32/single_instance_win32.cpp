/*
 * Keeps one running instance per folder and instance name, and lets a later start ask that
 * instance to activate. Both sides turn the folder and name into a normalized lock path and hash
 * it into one name. That name is used both for the semaphore under Local and for the listener
 * window's title. AcquireInstanceLock returns a Win32InstanceLock only when it created the
 * semaphore itself. StartListening then runs a thread that owns the listener window, and Close
 * stops that thread before dropping the semaphore.
 */
#include "platform/single_instance.h"

#include <condition_variable>
#include <cwctype>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "common/log.h"
#include "platform/posix/stable_hash.h"
#include "platform/win32/wide.h"

// The instance is a named semaphore (count 1) in the session's namespace,
// held open for the life of the holder: the system drops it when the holder
// dies in any way. The holder listens for "activate" on a message-only
// window titled with the same name; a later start finds it with
// FindWindowExW and asks it with a private message.
namespace oru {
namespace {

using std::chrono::milliseconds;

// The longest readable prefix kept in a lock file name.
constexpr size_t kMaxReadablePart = 48;
constexpr wchar_t kActivationClass[] = L"OruInstanceActivation";
// The message a later start sends, and the holder's answer to it.
constexpr UINT kActivateMessage = WM_APP + 0x4F;
constexpr LRESULT kAcknowledgement = 0x4F4B;

// Letters, digits, underscore and hyphen are kept anywhere; a dot is kept only after the first
// kept character.
bool IsKeptCharacter(unsigned char c, bool at_start) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c == '_' || c == '-') return true;
  return c == '.' && !at_start;
}

// Each run of other characters becomes one underscore: "My App!" gives "My_App_" and ".cfg" gives
// "_cfg". The result stops at 48 characters, and only an empty name gives "instance".
std::string ReadablePart(std::string_view name) {
  std::string part;
  bool last_replaced = false;
  for (unsigned char c : name) {
    if (part.size() >= kMaxReadablePart) break;
    if (IsKeptCharacter(c, part.empty())) {
      part.push_back(static_cast<char>(c));
      last_replaced = false;
    } else if (!last_replaced) {
      part.push_back('_');
      last_replaced = true;
    }
  }
  return part.empty() ? "instance" : part;
}

// The lock path both ends derive the names from: absolute, with one kind of
// separator and one letter case, as Windows paths compare.
std::string LockPath(const std::string& folder, std::string_view instance_name) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(win32::WidePath(folder), ec);
  // If the path cannot be made absolute, it is used as given.
  if (ec) absolute = std::filesystem::path(win32::WidePath(folder));
  std::wstring wide = absolute.lexically_normal().wstring();
  while (!wide.empty() && wide.back() == L'\\') wide.pop_back();
  for (wchar_t& c : wide) c = static_cast<wchar_t>(std::towlower(c));
  return win32::Narrow(wide) + "\\" + InstanceLockFileName(instance_name);
}

LRESULT CALLBACK ActivationProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kActivateMessage) {
    // The listener thread sets this pointer right after the window exists. A message that finds no
    // pointer or an empty function is still acknowledged.
    auto* on_activate = reinterpret_cast<std::function<void()>*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (on_activate != nullptr && *on_activate) (*on_activate)();
    return kAcknowledgement;
  }
  if (message == WM_CLOSE) return 0;  // only the lock ends it
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

bool RegisterActivationClass(std::string* error) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &ActivationProc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = kActivationClass;
  // An already registered class counts as success, so several locks, or a second try after a
  // failure, can share it.
  if (::RegisterClassExW(&wc) != 0) return true;
  const DWORD err = ::GetLastError();
  if (err == ERROR_CLASS_ALREADY_EXISTS) return true;
  *error = win32::ErrorText("RegisterClassExW", err);
  return false;
}

class Win32InstanceLock final : public InstanceLock {
 public:
  Win32InstanceLock(win32::ScopedHandle semaphore, std::string path)
      : semaphore_(std::move(semaphore)), path_(std::move(path)) {}
  ~Win32InstanceLock() override { Close(); }

  bool StartListening(std::function<void()> on_activate, std::string* error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // A closed lock, or one whose listener is already running, refuses to start again.
    if (!semaphore_.valid()) return Fail(error, "the lock is closed");
    if (thread_.joinable()) return Fail(error, "a listener runs already");
    if (!RegisterActivationClass(error)) return false;
    on_activate_ = std::move(on_activate);
    const std::wstring title = win32::Widen(ActivationSocketName(path_));
    std::mutex ready_mutex;
    std::condition_variable ready;
    bool started = false;
    DWORD create_error = 0;
    // The window is created on this thread because a window's messages are dispatched by the loop
    // of the thread that created it.
    thread_ = std::thread([&] {
      HWND hwnd = ::CreateWindowExW(0, kActivationClass, title.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    ::GetModuleHandleW(nullptr), nullptr);
      const DWORD err = hwnd == nullptr ? ::GetLastError() : 0;
      // The window reaches on_activate_ through its user data; on_activate_ is a member of this
      // lock, and Close ends the thread before the semaphore is dropped.
      if (hwnd != nullptr) ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&on_activate_));
      {
        std::lock_guard<std::mutex> ready_lock(ready_mutex);
        window_ = hwnd;
        thread_id_ = ::GetCurrentThreadId();
        create_error = err;
        started = true;
      }
      ready.notify_all();
      if (hwnd == nullptr) return;
      MSG msg;
      while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
      ::DestroyWindow(hwnd);
    });
    std::unique_lock<std::mutex> ready_lock(ready_mutex);
    // Waits until the thread has tried to create the window, so the outcome of that try can be
    // returned.
    ready.wait(ready_lock, [&] { return started; });
    // On failure the thread has already returned; joining it frees thread_ for a later try.
    if (window_ == nullptr) {
      ready_lock.unlock();
      thread_.join();
      return Fail(error, win32::ErrorText("CreateWindowExW", create_error));
    }
    return true;
  }

  void Close() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable()) {
      // The thread leaves its loop and destroys its own window.
      ::PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
      thread_.join();
      window_ = nullptr;
    }
    // Released last, after the listener thread has destroyed its window.
    semaphore_.Reset();
  }

  const std::string& path() const override { return path_; }

 private:
  static bool Fail(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
    return false;
  }

  std::mutex mutex_;
  win32::ScopedHandle semaphore_;
  const std::string path_;
  std::function<void()> on_activate_;
  // The listener thread writes window_ and thread_id_ before it sets started, and they are read
  // only after that.
  HWND window_ = nullptr;
  DWORD thread_id_ = 0;
  std::thread thread_;
};

}  // namespace

std::string InstanceLockFileName(std::string_view instance_name) {
  // The readable prefix, then 16 hex digits of a hash of the whole name; the hash tells apart
  // names whose readable prefixes match, such as "a b" and "a!b".
  return ReadablePart(instance_name) + "-" + LowerHex(Fnv1a64(instance_name), 16) + ".lock";
}

std::string ActivationSocketName(const std::string& lock_path) {
  const std::uint64_t first = Fnv1a64(lock_path);
  // 32 hex digits in all: the second hash is seeded with the first.
  return "oru-instance-" + LowerHex(first, 16) + LowerHex(Fnv1a64(lock_path, first), 16);
}

InstanceLockResult AcquireInstanceLock(const std::string& folder, std::string_view instance_name) {
  InstanceLockResult result;
  const std::string path = LockPath(folder, instance_name);
  const std::wstring name = L"Local\\" + win32::Widen(ActivationSocketName(path));
  // Not inheritable: a started program must not keep the instance alive.
  win32::ScopedHandle semaphore(::CreateSemaphoreW(nullptr, 1, 1, name.c_str()));
  // Read at once: a successful call on a semaphore that already exists sets ERROR_ALREADY_EXISTS,
  // which is how another holder is detected.
  const DWORD err = ::GetLastError();
  if (!semaphore.valid()) {
    result.error = win32::ErrorText("CreateSemaphoreW " + win32::Narrow(name), err);
    return result;
  }
  // Another process holds the instance, so no lock is returned.
  if (err == ERROR_ALREADY_EXISTS) {
    result.status = InstanceLockStatus::kAlreadyRunning;
    return result;
  }
  result.status = InstanceLockStatus::kAcquired;
  result.lock = std::make_unique<Win32InstanceLock>(std::move(semaphore), path);
  return result;
}

ActivateResult ActivateRunningInstance(const std::string& folder, std::string_view instance_name,
                                       milliseconds timeout) {
  const std::string path = LockPath(folder, instance_name);
  const std::wstring title = win32::Widen(ActivationSocketName(path));
  // Passing HWND_MESSAGE as the parent searches only message-only windows.
  HWND hwnd = ::FindWindowExW(HWND_MESSAGE, nullptr, kActivationClass, title.c_str());
  if (hwnd == nullptr) return {ActivateStatus::kNoListener, "no window " + win32::Narrow(title)};
  DWORD holder = 0;
  ::GetWindowThreadProcessId(hwnd, &holder);
  // The holder may then take the foreground, which a background process
  // may not do on its own.
  if (holder != 0) ::AllowSetForegroundWindow(holder);
  DWORD_PTR answer = 0;
  // Gives 0 on timeout or failure, and also at once if the holder's thread is hung, because of
  // SMTO_ABORTIFHUNG.
  if (::SendMessageTimeoutW(hwnd, kActivateMessage, 0, 0, SMTO_NORMAL | SMTO_ABORTIFHUNG,
                            static_cast<UINT>(timeout.count()), &answer) == 0) {
    return {ActivateStatus::kFailed, win32::LastErrorText("SendMessageTimeoutW")};
  }
  // A window with the same class and title that answers with any other value counts as a failure.
  if (static_cast<LRESULT>(answer) != kAcknowledgement) {
    return {ActivateStatus::kFailed, "no acknowledgement from the running instance"};
  }
  return {ActivateStatus::kAcknowledged, ""};
}

}  // namespace oru
