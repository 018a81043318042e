/*
 * Drives real ports in fresh temporary folders through the public functions and, in one test, raw
 * socket writes. Received records each handler call as a line of text under a mutex, because the
 * handlers run on the port's thread while the test reads on its own.
 */
#include "platform/window_port.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/scoped_temp_dir.h"

namespace oru {
namespace {

using oru::testing::ScopedTempDir;
using oru::testing::WaitUntil;

// What a port received, in order, as text.
class Received {
 public:
  // Both lambdas capture this, so the Received object must outlive the port that holds these
  // handlers.
  WindowPortHandlers Handlers() {
    WindowPortHandlers h;
    h.on_message = [this](std::uint32_t msg, std::uint64_t wparam, std::int64_t lparam) {
      Add("msg " + std::to_string(msg) + " " + std::to_string(wparam) + " " + std::to_string(lparam));
    };
    h.on_copy_data = [this](std::uint64_t data, const std::u16string& text) {
      // Narrows each UTF-16 unit to char, which is enough for the ASCII texts these tests send.
      Add("copy " + std::to_string(data) + " " + std::to_string(text.size()) + " " +
          std::string(text.begin(), text.end()));
    };
    return h;
  }
  std::vector<std::string> Entries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }
  // Copies the entries under the lock, so it can be polled safely while the port thread adds more.
  size_t Size() const { return Entries().size(); }

 private:
  void Add(std::string entry) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back(std::move(entry));
  }
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

TEST(WindowPort, DeliversMessagesAndCopyDataInOrder) {
  ScopedTempDir dir;
  Received received;
  std::int64_t id = NewWindowId();
  std::string error;
  auto port = OpenWindowPort(id, received.Handlers(), &error, dir.path());
  ASSERT_NE(port, nullptr) << error;
  EXPECT_EQ(port->window_id(), id);

  EXPECT_TRUE(PostWindowMessage(id, kWmInstallProgress, 42, -7, dir.path()));
  // Copy-data returns only once the handler took it.
  EXPECT_TRUE(SendCopyData(id, u"{\"pid\":7,\"event\":\"a\"}", 3, dir.path() + "/"));
  // No waiting is needed here. The port serves connections in order and acknowledges copy-data
  // only after its handler ran, and the posted message was served before that.
  EXPECT_EQ(received.Size(), 2u);
  // Exactly kMaxCopyDataUnits units is accepted, and one more is refused before connecting, so
  // only three entries exist.
  EXPECT_TRUE(SendCopyData(id, std::u16string(kMaxCopyDataUnits, u'x'), 0, dir.path()));
  EXPECT_FALSE(SendCopyData(id, std::u16string(kMaxCopyDataUnits + 1, u'x'), 0, dir.path()));
  std::vector<std::string> entries = received.Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], "msg 1135 42 -7");
  // The JSON text is 21 UTF-16 units long.
  EXPECT_EQ(entries[1], "copy 3 21 {\"pid\":7,\"event\":\"a\"}");
  EXPECT_EQ(entries[2].substr(0, 13), "copy 0 16384 ");
}

TEST(WindowPort, IsFoundOnlyThroughItsIdAndFolder) {
  ScopedTempDir dir;
  ScopedTempDir other;
  Received received;
  std::int64_t id = NewWindowId();
  auto port = OpenWindowPort(id, received.Handlers(), nullptr, dir.path());
  ASSERT_NE(port, nullptr);
  std::string error;
  // A second port with the same id and folder fails at bind, because the abstract name is already
  // taken.
  EXPECT_EQ(OpenWindowPort(id, received.Handlers(), &error, dir.path()), nullptr);
  EXPECT_NE(error.find("bind"), std::string::npos) << error;

  // Another folder hashes to another name, so nothing listens there.
  EXPECT_FALSE(PostWindowMessage(id, kWmInstallProgress, 1, 0, other.path()));
  EXPECT_FALSE(PostWindowMessage(id + 1, kWmInstallProgress, 1, 0, dir.path()));
  // Id 0 is refused by the range check before any socket is made.
  EXPECT_FALSE(PostWindowMessage(0, kWmInstallProgress, 1, 0, dir.path()));
  // Asking whether the window exists delivers nothing to it.
  EXPECT_TRUE(WindowExists(id, dir.path()));
  EXPECT_FALSE(WindowExists(id, other.path()));
  EXPECT_FALSE(WindowExists(id + 1, dir.path()));
  EXPECT_FALSE(WindowExists(0, dir.path()));
  EXPECT_TRUE(PostWindowMessage(id, kWmInstallProgress, 5, 0, dir.path())) << "the port still serves";
  ASSERT_TRUE(WaitUntil([&] { return received.Size() == 1; }));
  EXPECT_EQ(received.Entries()[0], "msg 1135 5 0");
  port->Close();
  // The second Close returns at once because the thread was already joined.
  port->Close();
  // After Close the name is free and connects fail, so nothing more is delivered.
  EXPECT_FALSE(PostWindowMessage(id, kWmInstallProgress, 1, 0, dir.path()));
  EXPECT_FALSE(WindowExists(id, dir.path()));
  EXPECT_EQ(received.Size(), 1u);
}

// Raw frames the sender functions never produce: wrong sizes, a lying byte
// count, garbage. None reaches a handler, and the port keeps serving.
TEST(WindowPort, IgnoresMalformedFramesAndKeepsServing) {
  ScopedTempDir dir;
  Received received;
  std::int64_t id = NewWindowId();
  auto port = OpenWindowPort(id, received.Handlers(), nullptr, dir.path());
  ASSERT_NE(port, nullptr);
  std::string name = WindowPortSocketName(dir.path(), id);
  auto send_raw = [&](const std::string& bytes) {
    // Builds the address by hand the same way FillAddress does, so these frames skip the
    // sender-side checks.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::close(fd);
  };
  std::string magic = "ORUW";
  auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u64 = [](std::uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); };
  send_raw("garbage");
  send_raw(magic + u32(1) + u32(0x46F));                                    // message frame cut short
  send_raw(magic + u32(2) + u64(0) + u32(1000) + u32(0) + "ab");            // byte count lies
  send_raw(magic + u32(2) + u64(0) + u32(3) + u32(0) + "abc");              // odd byte count
  // The packet is over kMaxFrame, so the listener's one-byte-larger buffer sees it as too long.
  send_raw(magic + u32(2) + u64(0) + u32(0) + u32(0) + std::string(40000, 'x'));  // over the bound
  send_raw(magic + u32(9) + std::string(24, '\0'));                         // unknown kind
  // An empty packet is shorter than the header.
  send_raw("");
  // This posted message must be the only entry: the seven bad frames before it each reached no
  // handler.
  EXPECT_TRUE(PostWindowMessage(id, kWmInstallProgress, 100, 0, dir.path()));
  ASSERT_TRUE(WaitUntil([&] { return received.Size() >= 1; }));
  EXPECT_EQ(received.Entries(), std::vector<std::string>{"msg 1135 100 0"});
}

TEST(WindowPort, RefusesFramesFromAnotherUser) {
  // Switching to another user id in the child needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
  ScopedTempDir dir;
  Received received;
  std::int64_t id = NewWindowId();
  auto port = OpenWindowPort(id, received.Handlers(), nullptr, dir.path());
  ASSERT_NE(port, nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    // Exit code 2 marks a failed switch, which the expectation below treats as failure.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    PostWindowMessage(id, kWmInstallProgress, 5, 0, dir.path());
    bool copied = SendCopyData(id, u"x", 0, dir.path());
    ::_exit(copied ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The sender trusts a root listener, but the listener hangs up on it:
  // nothing is delivered and the copy-data is never acknowledged.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // A message from the test's own user still arrives after the refused ones.
  EXPECT_TRUE(PostWindowMessage(id, kWmInstallProgress, 6, 0, dir.path()));
  ASSERT_TRUE(WaitUntil([&] { return received.Size() >= 1; }));
  EXPECT_EQ(received.Entries(), std::vector<std::string>{"msg 1135 6 0"});
}

TEST(WindowPort, IdsPrintAndParseAsThirtyTwoBitHandles) {
  std::int64_t a = NewWindowId();
  std::int64_t b = NewWindowId();
  EXPECT_NE(a, b);
  EXPECT_GT(a, 0);
  EXPECT_LE(a, 0x7FFFFFFF);
  // With the counter in the low 8 bits, shifting right by 8 recovers the pid, assuming it fits in
  // 23 bits.
  EXPECT_EQ(a >> 8, static_cast<std::int64_t>(::getpid()));
  EXPECT_EQ(ParseWindowIdHex(FormatWindowIdHex(a)), a);
  struct Case {
    std::string text;
    std::int64_t id;
  };
  const Case cases[] = {{"1A2B", 0x1A2B}, {"1a2b", 0x1A2B}, {"0x10", 16}, {"7FFFFFFF", 0x7FFFFFFF},
                        {"80000000", 0},  {"", 0},           {"12G", 0},   {"-1", 0},
                        {"123456789", 0}};
  for (const Case& c : cases) EXPECT_EQ(ParseWindowIdHex(c.text), c.id) << c.text;
  EXPECT_EQ(FormatWindowIdHex(0x1A2B), "1A2B");
}

}  // namespace
}  // namespace oru
