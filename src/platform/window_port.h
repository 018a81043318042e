#pragma once
// The window port: how another process reaches one of our windows, the Linux
// stand-in for posting to a window handle and for WM_COPYDATA.
//
// A window id is an integer. The window's owner opens a port for its id: a
// Unix socket (SOCK_SEQPACKET, one frame per packet) in the abstract
// namespace, named after the lock folder (Locations::lock_dir) and the id, so
// a sender that knows the id and shares the lock folder finds it (a package
// started by the installer inherits ORU_LOCK_DIR). Abstract, because such a
// name vanishes with its process and has no path length limit. Both ends
// check the peer's credentials: frames are accepted only from the same user
// or root, and a sender talks only to a listener of the same user or root.
// Frames are bounded (kMaxCopyDataUnits of text).
//
// On Windows the id is the handle of a message-only window that NewWindowId
// makes on the port thread, so a package posts to it and sends it
// WM_COPYDATA like to any window; the lock folder plays no part there.
//
// The listener delivers frames on its own thread; the owner posts them to the
// UI thread's message loop.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace oru {

// Window messages the port carries, with the numbers of the original.
inline constexpr std::uint32_t kWmCopyData = 0x004A;
inline constexpr std::uint32_t kWmInstallProgress = 0x0400 + 111;  // WM_USER+111, wparam = percent

// Largest copy-data text accepted, in UTF-16 code units.
inline constexpr std::size_t kMaxCopyDataUnits = 16384;

// A window id that no other live process uses: the process id in the upper
// bits and a per-process counter in the lower 8 bits, never 0, always below
// 2^31 so it prints the same as a 32-bit handle ("%X", decimal).
std::int64_t NewWindowId();

// The id in upper-case hexadecimal without prefix ("%X"), as /ORUWIN= carries it.
std::string FormatWindowIdHex(std::int64_t window_id);
// Parses a hexadecimal id ("1A2B", optional "0x"); 0 for empty, malformed or
// out-of-range text (above 2^31 - 1).
std::int64_t ParseWindowIdHex(std::string_view text);

// Abstract socket name (without the leading NUL byte) of a window's port in
// `lock_dir`, for diagnostics and tests.
std::string WindowPortSocketName(const std::string& lock_dir, std::int64_t window_id);

// What arrives at a port. Called on the port's listener thread, one at a
// time, in the order the frames were received.
struct WindowPortHandlers {
  // A posted message (PostWindowMessage).
  std::function<void(std::uint32_t message, std::uint64_t wparam, std::int64_t lparam)> on_message;
  // A copy-data record: its dwData value and its UTF-16 text. The sender of
  // SendCopyData waits until this has returned.
  std::function<void(std::uint64_t data, const std::u16string& text)> on_copy_data;
};

// An open window port. Destroying it (or Close) stops and joins the listener
// thread; no handler runs after Close has returned.
class WindowPort {
 public:
  virtual ~WindowPort() = default;
  virtual void Close() = 0;
  virtual std::int64_t window_id() const = 0;
};

// Opens the port of `window_id` in `lock_dir` (Locations::lock_dir when
// empty) and starts its listener thread. nullptr with `error` set when the
// name is taken (another window with this id) or the socket cannot be set up.
std::unique_ptr<WindowPort> OpenWindowPort(std::int64_t window_id, WindowPortHandlers handlers,
                                           std::string* error = nullptr, const std::string& lock_dir = {});

// Posts a message to the window; does not wait for it to be handled. False
// when there is no port for the id (or it belongs to another user) or the
// frame could not be sent.
bool PostWindowMessage(std::int64_t window_id, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam,
                       const std::string& lock_dir = {});

// True while a window of ours with this id exists (its port is open, on
// Windows a live port window); false for 0, a malformed id or a window that
// has gone. Does not send anything to it.
bool WindowExists(std::int64_t window_id, const std::string& lock_dir = {});

// Sends a copy-data record and waits (at most 5 s) until the window's
// handler has taken it, like SendMessage(WM_COPYDATA). False when there is no
// port, the text is longer than kMaxCopyDataUnits, or no acknowledgement came.
bool SendCopyData(std::int64_t window_id, std::u16string_view text, std::uint64_t data = 0,
                  const std::string& lock_dir = {});

}  // namespace oru
