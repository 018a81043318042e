/*
 * Decides which process is the single running instance and lets later starts ask it to come
 * forward. AcquireInstanceLock takes an exclusive non-blocking flock on a per-instance file in a
 * folder, and the winner gets a PosixInstanceLock that owns that descriptor. StartListening binds
 * a Linux abstract Unix socket whose name is hashed from the lock path, and starts a thread that
 * serves one client at a time. ActivateRunningInstance connects to that name, checks the
 * listener's user, sends the activation line and waits for the reply. Close wakes the thread
 * through an eventfd, joins it and only then releases the socket, the callback and the lock.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "common/log.h"
#include "platform/posix/stable_hash.h"
#include "platform/posix/unique_fd.h"

namespace oru {
namespace {

using std::chrono::milliseconds;

// The listener acts only on this exact line and answers with kAcknowledgement; any other text gets
// no reply.
constexpr std::string_view kActivateMessage = "activate\n";
constexpr std::string_view kAcknowledgement = "ok\n";
constexpr size_t kMaxReadablePart = 48;
// Caps what ServeClient reads from one client and sizes ReadLine's buffer; a longer message can
// never equal kActivateMessage.
constexpr size_t kMaxMessage = 64;
// How long the listener gives one connected client to say something: a
// silent client must not block later starts for long.
constexpr milliseconds kClientDeadline{1000};

std::string ErrnoText(std::string_view what, int err) {
  return std::string(what) + ": " + std::generic_category().message(err);
}

std::string Hex16(std::uint64_t value) { return LowerHex(value, 16); }

// Letters, digits, '_' and '-' are kept anywhere, but '.' only once output exists; every other
// byte is replaced, including each byte of a multibyte UTF-8 character.
bool IsKeptCharacter(unsigned char c, bool at_start) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c == '_' || c == '-') return true;
  return c == '.' && !at_start;  // no hidden file, no "." or ".."
}

// Example: "My App!!" gives "My_App_": the space becomes '_' and "!!" collapses to one '_'. Output
// stops at 48 characters. Since every replaced run still adds '_', only an empty name yields
// "instance".
std::string ReadablePart(std::string_view name) {
  std::string part;
  bool last_replaced = false;
  for (unsigned char c : name) {
    if (part.size() >= kMaxReadablePart) break;
    if (IsKeptCharacter(c, part.empty())) {
      part.push_back(static_cast<char>(c));
      last_replaced = false;
    } else if (!last_replaced) {
      part.push_back('_');  // one "_" for a run of replaced bytes
      last_replaced = true;
    }
  }
  return part.empty() ? "instance" : part;
}

// Canonicalising resolves the existing part of the folder's path, so different spellings of the
// same folder give the same lock path and thus the same socket name. On error the folder as given
// is only lexically normalised.
std::string LockPath(const std::string& folder, std::string_view instance_name) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(folder, ec), ec);
  if (ec) canonical = std::filesystem::path(folder).lexically_normal();
  return (canonical / InstanceLockFileName(instance_name)).string();
}

// sun_path[0] stays zero from the memset, so the name lives in the abstract namespace with no file
// on disk. The length counts exactly the name bytes, with no terminator.
socklen_t AbstractAddress(const std::string& lock_path, sockaddr_un* address) {
  const std::string name = ActivationSocketName(lock_path);
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// The other end may be this user or root; anyone else is ignored.
bool PeerIsTrusted(int fd, std::string* error) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    *error = ErrnoText("getsockopt(SO_PEERCRED)", errno);
    return false;
  }
  // Used on both sides: the listener checks the client, and the client checks the listener before
  // sending.
  if (credentials.uid == ::geteuid() || credentials.uid == 0) return true;
  *error = "peer belongs to uid " + std::to_string(credentials.uid);
  return false;
}

// Waits for `fd` to become readable. Returns 1 when readable, 0 on timeout
// or when `wake_fd` fired, -1 on error.
int WaitReadable(int fd, int wake_fd, milliseconds timeout) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  // A negative wake_fd polls only the first entry; a negative timeout waits without limit.
  const nfds_t count = wake_fd >= 0 ? 2 : 1;
  for (;;) {
    const int rc = ::poll(fds, count, static_cast<int>(timeout.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return -1;
    // A wake event wins even if `fd` is also readable, so Close stops the thread promptly.
    if (rc == 0 || (count == 2 && fds[1].revents != 0)) return 0;
    return 1;
  }
}

// Reads up to `limit` bytes or the first line, until `deadline`. Returns what
// arrived (possibly cut short).
std::string ReadLine(int fd, int wake_fd, std::chrono::steady_clock::time_point deadline, size_t limit) {
  std::string text;
  while (text.size() < limit && (text.empty() || text.back() != '\n')) {
    // Recomputed each pass so the single deadline covers all partial reads; duration_cast
    // truncates, so under 1 ms left counts as expired.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= milliseconds::zero() || WaitReadable(fd, wake_fd, left) != 1) break;
    char buffer[kMaxMessage];
    // The min keeps the total at or under `limit`, e.g. 3 bytes when the client waits for "ok\n".
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof(buffer), limit - text.size()), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

bool Fail(std::string* error, std::string text) {
  *error = std::move(text);
  return false;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE. EAGAIN on these non-blocking
    // sockets also ends with false rather than waiting.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Holds the flock for its whole life; the destructor calls Close. listener_ reads listen_fd_,
// wake_fd_ and on_activate_, which are set before the thread starts and cleared only after it is
// joined.
class PosixInstanceLock final : public InstanceLock {
 public:
  PosixInstanceLock(UniqueFd lock_fd, std::string path) : lock_fd_(std::move(lock_fd)), path_(std::move(path)) {}
  ~PosixInstanceLock() override { Close(); }

  bool StartListening(std::function<void()> on_activate, std::string* error) override;
  void Close() override;
  const std::string& path() const override { return path_; }

 private:
  void ListenLoop();
  void ServeClient(UniqueFd client);

  UniqueFd lock_fd_;
  std::string path_;
  UniqueFd listen_fd_;
  UniqueFd wake_fd_;
  std::function<void()> on_activate_;
  std::thread listener_;
};

bool PosixInstanceLock::StartListening(std::function<void()> on_activate, std::string* error) {
  std::string ignored;
  // Resources are built in locals and moved into members only after every step succeeds, so a
  // failed call leaves the object untouched. bind fails if another socket already holds the name.
  if (error == nullptr) error = &ignored;
  if (!lock_fd_.valid()) return Fail(error, "the instance lock is closed");
  if (listener_.joinable()) return Fail(error, "already listening");
  UniqueFd socket_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket_fd.valid()) return Fail(error, ErrnoText("socket", errno));
  sockaddr_un address;
  const socklen_t length = AbstractAddress(path_, &address);
  if (::bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int err = errno;  // before the text is built
    return Fail(error, ErrnoText("bind @" + ActivationSocketName(path_), err));
  }
  if (::listen(socket_fd.get(), 8) != 0) return Fail(error, ErrnoText("listen", errno));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return Fail(error, ErrnoText("eventfd", errno));
  listen_fd_ = std::move(socket_fd);
  wake_fd_ = std::move(wake);
  on_activate_ = std::move(on_activate);
  // Started last so the thread never sees half-set members. Capturing `this` relies on Close
  // joining before destruction.
  listener_ = std::thread([this] { ListenLoop(); });
  return true;
}

// Repeated calls are harmless. The eventfd write makes WaitReadable return 0, which ends both
// ListenLoop and any ReadLine running in ServeClient.
void PosixInstanceLock::Close() {
  if (listener_.joinable()) {
    const std::uint64_t one = 1;
    // An eventfd write of 8 bytes cannot be short; if it fails the thread
    // cannot be woken, which would be a broken kernel.
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_.get(), &one, sizeof(one));
    listener_.join();
  }
  listen_fd_.Reset();
  wake_fd_.Reset();
  on_activate_ = nullptr;
  lock_fd_.Reset();  // releases the flock; the file stays (unlinking races)
}

// Clients are served inline, so a silent client delays the next one by up to kClientDeadline.
void PosixInstanceLock::ListenLoop() {
  for (;;) {
    const int ready = WaitReadable(listen_fd_.get(), wake_fd_.get(), milliseconds(-1));
    if (ready == 0) return;  // woken by Close
    if (ready < 0) {
      Log(kLogWarn, "[WARN] single instance: %s", ErrnoText("poll", errno).c_str());
      return;
    }
    // Accepted sockets are non-blocking, so recv after a spurious readiness returns EAGAIN instead
    // of hanging.
    const int client = ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client >= 0) {
      ServeClient(UniqueFd(client));
      continue;
    }
    if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EPROTO) continue;
    // EMFILE and the like would make poll report the socket ready forever.
    Log(kLogWarn, "[WARN] single instance: %s", ErrnoText("accept", errno).c_str());
    return;
  }
}

void PosixInstanceLock::ServeClient(UniqueFd client) {
  const auto deadline = std::chrono::steady_clock::now() + kClientDeadline;
  const std::string message = ReadLine(client.get(), wake_fd_.get(), deadline, kMaxMessage);
  // Other text closes the connection without a reply. The message is checked before the peer's
  // credentials.
  if (message != kActivateMessage) return;
  std::string why;
  if (!PeerIsTrusted(client.get(), &why)) {
    Log(kLogWarn, "[WARN] single instance: activation refused, %s", why.c_str());
    return;
  }
  // The callback runs on the listener thread before the reply, so the client waits for it within
  // its own timeout.
  if (on_activate_) on_activate_();
  SendAll(client.get(), kAcknowledgement);
}

}  // namespace

std::string InstanceLockFileName(std::string_view instance_name) {
  // Example: "a b" and "a/b" both sanitise to "a_b", but hashing the full original name keeps
  // their files apart.
  return ReadablePart(instance_name) + "-" + Hex16(Fnv1a64(instance_name)) + ".lock";
}

std::string ActivationSocketName(const std::string& lock_path) {
  // Two differently seeded hashes: 128 bits keep unrelated folders apart.
  const std::uint64_t first = Fnv1a64(lock_path);
  // Hashing the full lock path gives distinct sockets for one instance name in different folders.
  // The name is 13 + 32 = 45 characters, which fits in sun_path.
  return "oru-instance-" + Hex16(first) + Hex16(Fnv1a64(lock_path, first));
}

InstanceLockResult AcquireInstanceLock(const std::string& folder, std::string_view instance_name) {
  InstanceLockResult result;
  const std::string path = LockPath(folder, instance_name);
  // 0600: another user could otherwise open the file and hold the lock.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) {
    const int err = errno;
    result.error = ErrnoText("open " + path, err);
    return result;
  }
  // Retries only on EINTR; LOCK_NB means the call never waits for the holder.
  int rc = 0;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  // Another open file description holds it: another process, or another
  // InstanceLock of this process.
  if (rc != 0 && errno == EWOULDBLOCK) {
    result.status = InstanceLockStatus::kAlreadyRunning;
    return result;
  }
  if (rc != 0) {
    const int err = errno;
    result.error = ErrnoText("flock " + path, err);
    return result;
  }
  result.status = InstanceLockStatus::kAcquired;
  // The descriptor, and with it the flock, moves into the lock object.
  result.lock = std::make_unique<PosixInstanceLock>(std::move(fd), path);
  return result;
}

ActivateResult ActivateRunningInstance(const std::string& folder, std::string_view instance_name,
                                       milliseconds timeout) {
  ActivateResult result;
  const std::string path = LockPath(folder, instance_name);
  // Non-blocking: a full backlog gives EAGAIN instead of a hang.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return {ActivateStatus::kFailed, ErrnoText("socket", errno)};
  sockaddr_un address;
  const socklen_t length = AbstractAddress(path, &address);
  // A full backlog fails here with EAGAIN rather than blocking, and is reported as kFailed.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int err = errno;
    // Only ECONNREFUSED, meaning nothing listens on the name, maps to kNoListener.
    const ActivateStatus status = err == ECONNREFUSED ? ActivateStatus::kNoListener : ActivateStatus::kFailed;
    return {status, ErrnoText("connect @" + ActivationSocketName(path), err)};
  }
  // On refusal, result keeps its default status with the reason in error.
  if (!PeerIsTrusted(fd.get(), &result.error)) return result;
  if (!SendAll(fd.get(), kActivateMessage)) return {ActivateStatus::kFailed, ErrnoText("send", errno)};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Waits at most `timeout` from after the send; there is no wake descriptor on this side.
  const std::string answer = ReadLine(fd.get(), -1, deadline, kAcknowledgement.size());
  if (answer != kAcknowledgement) return {ActivateStatus::kFailed, "no acknowledgement from the running instance"};
  return {ActivateStatus::kAcknowledged, ""};
}

}  // namespace oru
