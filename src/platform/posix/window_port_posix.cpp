/*
 * Lets processes of one machine post messages and copy-data text to a numbered window through
 * Linux abstract Unix sockets of type SOCK_SEQPACKET. The socket name comes from a hash of the
 * canonical lock folder plus the window id in hex. OpenWindowPort binds and listens, and
 * PosixWindowPort's thread then accepts one connection at a time, checks the peer's user, reads
 * one frame and calls on_message or on_copy_data. Senders connect through ConnectPort, which
 * checks the listener's user the same way. Close wakes the thread through an eventfd, joins it and
 * closes the listener, which frees the name.
 */
#include "platform/window_port.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.h"
#include "platform/locations.h"
#include "platform/posix/stable_hash.h"
#include "platform/posix/unique_fd.h"

namespace oru {
namespace {

using std::chrono::milliseconds;

// Frame layout (native byte order; both ends run on this machine), one
// frame per SOCK_SEQPACKET packet and one packet per connection:
//   uint32 magic, uint32 kind,
//   kind 1 (posted message): uint32 message, uint32 0, uint64 wparam, int64 lparam
//   kind 2 (copy data):      uint64 data, uint32 byte count, UTF-16LE text
// A copy-data frame is acknowledged with one byte once the handler returned.
constexpr std::uint32_t kMagic = 0x5755524F;  // "ORUW"
constexpr std::uint32_t kKindMessage = 1;
constexpr std::uint32_t kKindCopyData = 2;
constexpr char kAck = 1;

struct FrameHeader {
  std::uint32_t magic;
  std::uint32_t kind;
};
// The 32-byte posted-message frame: 8 header bytes, 4 for message, 4 reserved, 8 for wparam and 8
// for lparam. Serve accepts only this exact size.
struct MessageFrame {
  FrameHeader header;
  std::uint32_t message;
  std::uint32_t reserved;
  std::uint64_t wparam;
  std::int64_t lparam;
};
// 24 bytes (8 header + 8 + 4 + 4), followed by `bytes` bytes of UTF-16 text.
struct CopyDataHead {
  FrameHeader header;
  std::uint64_t data;
  std::uint32_t bytes;
  std::uint32_t reserved;
};
// The largest frame: the head plus two bytes per unit. With 16384 units, as the tests use, this is
// 24 + 32768 = 32792 bytes.
constexpr std::size_t kMaxFrame = sizeof(CopyDataHead) + kMaxCopyDataUnits * 2;

// How long the listener gives one connected sender to deliver its frame, and
// how long a copy-data sender waits for the handler.
constexpr milliseconds kSenderDeadline{1000};
constexpr milliseconds kAckDeadline{5000};

// The shared bound on ids: ConnectPort, OpenWindowPort and ParseWindowIdHex each refuse values
// above it, and 0 or below.
constexpr std::int64_t kMaxWindowId = 0x7FFFFFFF;

// The lock folder as both ends name it: resolved, so "/tmp" and "/tmp/"
// (or a symlinked spelling) meet.
std::string CanonicalLockDir(const std::string& lock_dir) {
  // An empty lock_dir falls back to the process-wide lock folder.
  std::string dir = lock_dir.empty() ? ProcessLocations().lock_dir : lock_dir;
  char resolved[PATH_MAX];
  if (::realpath(dir.c_str(), resolved) != nullptr) return resolved;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// A leading NUL byte makes an abstract name that never appears in the file system and vanishes
// with its last socket. The length counts that NUL plus the name with no terminator, so the name
// may use at most sizeof sun_path - 1 bytes.
bool FillAddress(const std::string& name, sockaddr_un* address, socklen_t* length) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof address->sun_path) return false;
  std::memcpy(address->sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return true;
}

// Same user or root, on either end.
bool PeerTrusted(int fd) {
  struct ucred cred{};
  socklen_t length = sizeof cred;
  // SO_PEERCRED reports the credentials the peer had when it connected or listened, and a failed
  // query counts as untrusted.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
  return cred.uid == ::geteuid() || cred.uid == 0;
}

bool WaitReadable(int fd, milliseconds timeout) {
  struct pollfd p = {fd, POLLIN, 0};
  int r;
  do {
    // Each retry after EINTR restarts the full timeout. The result is false on timeout or on
    // error.
    r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

UniqueFd ConnectPort(std::int64_t window_id, const std::string& lock_dir) {
  if (window_id <= 0 || window_id > kMaxWindowId) return UniqueFd();
  sockaddr_un address;
  socklen_t length = 0;
  if (!FillAddress(WindowPortSocketName(lock_dir, window_id), &address, &length)) return UniqueFd();
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  // With no listener bound under the name, connect fails at once, because abstract names do not
  // outlive their socket.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return UniqueFd();
  if (!PeerTrusted(fd.get())) return UniqueFd();
  return fd;
}

bool SendFrame(int fd, const std::vector<unsigned char>& frame) {
  ssize_t n;
  do {
    // A SOCK_SEQPACKET send delivers the whole packet or nothing. MSG_NOSIGNAL turns a hung-up
    // listener into an error instead of SIGPIPE.
    n = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(frame.size());
}

// Copies the object's bytes in native order. The frame structs spell out their reserved fields, so
// every byte sent belongs to a named field.
template <typename T>
void AppendRaw(std::vector<unsigned char>& out, const T& value) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
  out.insert(out.end(), bytes, bytes + sizeof value);
}

class PosixWindowPort final : public WindowPort {
 public:
  PosixWindowPort(std::int64_t id, WindowPortHandlers handlers, UniqueFd listener, UniqueFd wake)
      : id_(id), handlers_(std::move(handlers)), listener_(std::move(listener)), wake_(std::move(wake)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~PosixWindowPort() override { Close(); }

  // The mutex lets concurrent callers close safely. After the first join, thread_ is no longer
  // joinable, so later calls, including the destructor's, return at once.
  void Close() override {
    std::lock_guard<std::mutex> lock(close_mutex_);
    if (!thread_.joinable()) return;
    std::uint64_t one = 1;
    ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
    (void)ignored;
    thread_.join();
    // The listener is closed only after the join, so the thread never polls a closed descriptor.
    // Closing it frees the name and makes further connects fail.
    listener_.Reset();
  }

  std::int64_t window_id() const override { return id_; }

 private:
  void Run() {
    for (;;) {
      struct pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      // The wake descriptor is tested before the listener, so Close wins over pending senders.
      if (r < 0 || (fds[1].revents & POLLIN) != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      // The client socket closes at the end of each loop pass, which ends that sender's
      // connection. Connections are served strictly one after another.
      UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client.valid()) Serve(client.get());
    }
  }

  void Serve(int client) {
    if (!PeerTrusted(client)) {
      Log(kLogWarn, "[WARN] window port %lld: frame from another user refused.", static_cast<long long>(id_));
      return;
    }
    // A sender that connects and sends nothing within kSenderDeadline (WindowExists does exactly
    // this, then closes) reaches recv with 0 bytes or is dropped here.
    if (!WaitReadable(client, kSenderDeadline)) return;
    // The buffer is one byte over the limit, so an oversized packet, whose excess SOCK_SEQPACKET
    // would silently cut off, shows up as n > kMaxFrame. A 40024-byte packet arrives as 32793
    // bytes and is refused.
    std::vector<unsigned char> frame(kMaxFrame + 1);
    ssize_t n = ::recv(client, frame.data(), frame.size(), MSG_DONTWAIT);
    if (n < static_cast<ssize_t>(sizeof(FrameHeader)) || static_cast<size_t>(n) > kMaxFrame) return;
    frame.resize(static_cast<size_t>(n));
    FrameHeader header;
    std::memcpy(&header, frame.data(), sizeof header);
    if (header.magic != kMagic) return;
    // A message frame of any size other than 32 bytes falls through, and then fails the copy-data
    // kind test.
    if (header.kind == kKindMessage && frame.size() == sizeof(MessageFrame)) {
      MessageFrame m;
      std::memcpy(&m, frame.data(), sizeof m);
      if (handlers_.on_message) handlers_.on_message(m.message, m.wparam, m.lparam);
      return;
    }
    if (header.kind != kKindCopyData || frame.size() < sizeof(CopyDataHead)) return;
    CopyDataHead head;
    std::memcpy(&head, frame.data(), sizeof head);
    // The byte count must be even and equal the payload exactly. Claiming 1000 bytes with "ab"
    // leaves 2, which is refused, and claiming 3 is odd.
    if (head.bytes % 2 != 0 || head.bytes != frame.size() - sizeof head) return;
    std::u16string text(head.bytes / 2, u'\0');
    std::memcpy(text.data(), frame.data() + sizeof head, head.bytes);
    if (handlers_.on_copy_data) handlers_.on_copy_data(head.data, text);
    // The acknowledgement goes out only after the handler returned, so SendCopyData's success
    // means delivery. MSG_DONTWAIT keeps a sender that went away from blocking the thread.
    ssize_t ignored = ::send(client, &kAck, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
  }

  const std::int64_t id_;
  const WindowPortHandlers handlers_;
  UniqueFd listener_;
  UniqueFd wake_;
  std::mutex close_mutex_;
  std::thread thread_;
};

}  // namespace

// The low 8 bits cycle through 1..255 per process, so they are never 0. The pid is masked to 23
// bits and shifted left 8, keeping the id at or below 0x7FFFFFFF. For pid 0x1234 and counter 2 the
// id is 0x123403. Ids repeat after 255 calls in one process.
std::int64_t NewWindowId() {
  static std::atomic<std::uint32_t> counter{0};
  std::uint32_t low = counter.fetch_add(1) % 255 + 1;  // 1..255, never 0
  auto pid = static_cast<std::int64_t>(::getpid()) & 0x7FFFFF;
  return (pid << 8) | low;
}

// Upper case, no prefix and no padding: 0x1A2B gives "1A2B".
std::string FormatWindowIdHex(std::int64_t window_id) {
  char text[32];
  std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(window_id));
  return text;
}

std::int64_t ParseWindowIdHex(std::string_view text) {
  // The prefix is stripped only when digits follow it, so "0x" alone keeps its 'x' and is refused.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  // 0 serves as the invalid id. Eight digits can reach 0xFFFFFFFF, which is caught below.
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

// Example shape: "oru-window-" + 16 hex digits + "-" + "123403". That is at most 36 bytes, well
// inside sun_path.
std::string WindowPortSocketName(const std::string& lock_dir, std::int64_t window_id) {
  return "oru-window-" + LowerHex(Fnv1a64(CanonicalLockDir(lock_dir)), 16) + "-" +
         FormatWindowIdHex(window_id);
}

std::unique_ptr<WindowPort> OpenWindowPort(std::int64_t window_id, WindowPortHandlers handlers, std::string* error,
                                           const std::string& lock_dir) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<WindowPort> {
    if (error != nullptr) *error = why;
    return nullptr;
  };
  if (window_id <= 0 || window_id > kMaxWindowId) return fail("window id out of range");
  sockaddr_un address;
  socklen_t length = 0;
  std::string name = WindowPortSocketName(lock_dir, window_id);
  if (!FillAddress(name, &address, &length)) return fail("socket name too long");
  UniqueFd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return fail("socket: " + std::generic_category().message(errno));
  // Fails when another port already holds the same name, that is, the same id under the same
  // canonical folder.
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    return fail("bind " + name + ": " + std::generic_category().message(errno));
  }
  // Up to 64 senders can wait queued while the thread serves one connection at a time.
  if (::listen(listener.get(), 64) != 0) return fail("listen: " + std::generic_category().message(errno));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake.valid()) return fail("eventfd: " + std::generic_category().message(errno));
  return std::make_unique<PosixWindowPort>(window_id, std::move(handlers), std::move(listener), std::move(wake));
}

// True means the packet was sent, not that the handler has run yet.
bool PostWindowMessage(std::int64_t window_id, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam,
                       const std::string& lock_dir) {
  UniqueFd fd = ConnectPort(window_id, lock_dir);
  if (!fd.valid()) return false;
  MessageFrame m{{kMagic, kKindMessage}, message, 0, wparam, lparam};
  std::vector<unsigned char> frame;
  AppendRaw(frame, m);
  return SendFrame(fd.get(), frame);
}

bool WindowExists(std::int64_t window_id, const std::string& lock_dir) {
  // A connection without a frame: the listener reads its end and lets it go.
  return ConnectPort(window_id, lock_dir).valid();
}

bool SendCopyData(std::int64_t window_id, std::u16string_view text, std::uint64_t data, const std::string& lock_dir) {
  // Too long a text is refused before any connection is made.
  if (text.size() > kMaxCopyDataUnits) return false;
  UniqueFd fd = ConnectPort(window_id, lock_dir);
  if (!fd.valid()) return false;
  CopyDataHead head{{kMagic, kKindCopyData}, data, static_cast<std::uint32_t>(text.size() * 2), 0};
  std::vector<unsigned char> frame;
  AppendRaw(frame, head);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  frame.insert(frame.end(), bytes, bytes + text.size() * 2);
  if (!SendFrame(fd.get(), frame)) return false;
  // False when the listener hangs up without acknowledging, for example when it refuses the
  // sender's user, or when the handler takes longer than 5 s.
  if (!WaitReadable(fd.get(), kAckDeadline)) return false;
  char ack = 0;
  return ::recv(fd.get(), &ack, 1, 0) == 1 && ack == kAck;
}

}  // namespace oru
