/*
 * Tests the Win32 window port end to end. A Received recorder logs each handler call as text. One
 * test has a second process of this test binary post and send to a fresh id and checks what
 * arrives. Another checks that SendCopyData waits for the handler and that a closed port refuses
 * everything.
 */
#include "platform/window_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/test_child.h"

namespace oru {
namespace {

using oru::testing::ChildArguments;
using oru::testing::ChildRole;
using oru::testing::EndChild;
using oru::testing::RunChild;

// What a port received, in order, as text, with the thread it ran on.
class Received {
 public:
  // wparam is printed as signed, so a -1 sent by the child reads "-1", not a huge unsigned number.
  WindowPortHandlers Handlers() {
    WindowPortHandlers h;
    h.on_message = [this](std::uint32_t msg, std::uint64_t wparam, std::int64_t lparam) {
      Add("msg " + std::to_string(msg) + " " + std::to_string(static_cast<std::int64_t>(wparam)) + " " +
          std::to_string(lparam));
    };
    h.on_copy_data = [this](std::uint64_t data, const std::u16string& text) {
      Add("copy " + std::to_string(data) + " " + win32::Narrow(std::wstring(text.begin(), text.end())));
    };
    return h;
  }
  // Polls up to 200 times at 10 ms, about 2 s. It returns whatever has arrived even if that is
  // fewer than count, so the comparison shows what is missing.
  std::vector<std::string> WaitFor(size_t count) const {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (entries_.size() >= count) return entries_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }

 private:
  void Add(std::string entry) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back(std::move(entry));
  }
  // Mutable so that the const WaitFor can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

// The second process, as a package: "send <hex id>" posts progress and
// sends one copy-data text to the window.
TEST(PortChild, Run) {
  // In a normal test run there is no role and the test skips. It only acts when RunChild starts
  // this binary as the child.
  std::optional<std::string> role = ChildRole();
  if (!role) GTEST_SKIP() << "only as a child process";
  std::vector<std::string> args = ChildArguments();
  if (*role != "send" || args.size() != 1) EndChild(99);
  std::int64_t id = ParseWindowIdHex(args[0]);
  bool ok = PostWindowMessage(id, kWmInstallProgress, 40, 0) &&
            SendCopyData(id, u"{\"event\":\"install_start\",\"data\":\"\u00fc\"}", 7) &&
            PostWindowMessage(id, kWmInstallProgress, static_cast<std::uint64_t>(-1), 5);
  EndChild(ok ? 0 : 1);
}

TEST(WindowPortWin32, TheIdIsAWindowThatAnotherProcessReaches) {
  Received received;
  std::int64_t id = NewWindowId();
  ASSERT_GT(id, 0);
  EXPECT_EQ(ParseWindowIdHex(FormatWindowIdHex(id)), id);
  EXPECT_TRUE(::IsWindow(reinterpret_cast<HWND>(static_cast<std::intptr_t>(id))));
  std::string error;
  auto port = OpenWindowPort(id, received.Handlers(), &error);
  ASSERT_NE(port, nullptr) << error;
  // The id's entry already has handlers, so a second port for it is refused.
  EXPECT_EQ(OpenWindowPort(id, received.Handlers(), &error), nullptr);

  EXPECT_EQ(RunChild("PortChild.Run", "send", {FormatWindowIdHex(id)}), 0);
  // Windows hands a sent message (the copy-data) to the window before
  // posted ones still queued, so only the posted ones keep their order.
  std::vector<std::string> got = received.WaitFor(3);
  const std::string copy = "copy 7 {\"event\":\"install_start\",\"data\":\"\xC3\xBC\"}";
  auto copy_at = std::find(got.begin(), got.end(), copy);
  ASSERT_NE(copy_at, got.end()) << ::testing::PrintToString(got);
  got.erase(copy_at);
  EXPECT_EQ(got, (std::vector<std::string>{"msg " + std::to_string(kWmInstallProgress) + " 40 0",
                                           "msg " + std::to_string(kWmInstallProgress) + " -1 5"}));
}

TEST(WindowPortWin32, SendCopyDataWaitsForTheHandlerAndClosedPortsRefuse) {
  std::int64_t id = NewWindowId();
  std::mutex mu;
  std::vector<std::string> order;
  WindowPortHandlers handlers;
  // The 100 ms sleep means "returned" would be recorded before "handled" if SendCopyData did not
  // wait for the handler.
  handlers.on_copy_data = [&](std::uint64_t, const std::u16string& text) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<std::mutex> lock(mu);
    order.push_back("handled " + std::to_string(text.size()));
  };
  auto port = OpenWindowPort(id, handlers);
  ASSERT_NE(port, nullptr);
  std::thread sender([&] {
    // Exactly kMaxCopyDataUnits is accepted. The NUL that SendCopyData appends is stripped by the
    // receiver before its size check.
    bool sent = SendCopyData(id, std::u16string(kMaxCopyDataUnits, u'x'));
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(sent ? "returned" : "failed");
  });
  sender.join();
  // One unit over the limit is refused by the sender before anything is sent.
  EXPECT_FALSE(SendCopyData(id, std::u16string(kMaxCopyDataUnits + 1, u'x')));
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(order, (std::vector<std::string>{"handled " + std::to_string(kMaxCopyDataUnits), "returned"}));
  }
  port->Close();
  // Close destroyed the port window, so the IsWindow check fails and nothing can reach the id.
  EXPECT_FALSE(PostWindowMessage(id, kWmInstallProgress, 1, 0));
  EXPECT_FALSE(SendCopyData(id, u"late"));
  EXPECT_FALSE(PostWindowMessage(0, kWmInstallProgress, 1, 0));
  // Ids that NewWindowId never made have no entry, so opening a port for them fails.
  EXPECT_EQ(OpenWindowPort(12345, {}), nullptr);
}

}  // namespace
}  // namespace oru
