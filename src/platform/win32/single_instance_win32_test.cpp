/*
 * Checks the single-instance lock and activation across processes by starting this test program
 * again as a child. The parent holds or releases a lock in its own process. It then runs
 * InstanceChild.Run through RunChild with a role plus a folder and name, and reads the child's
 * verdict from its exit code. In the parent, ChildRole is empty, so the child test skips itself
 * and acts only when RunChild sets the role.
 */
#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/win32/test_child.h"

namespace oru {
namespace {

using oru::testing::ChildArguments;
using oru::testing::ChildRole;
using oru::testing::EndChild;
using oru::testing::RunChild;
using oru::testing::TempFolder;

// Exit codes of the second process.
constexpr int kAcquired = 10;
constexpr int kAlreadyRunning = 11;
constexpr int kAcknowledged = 20;
constexpr int kNoListener = 21;

// The second process: "acquire <folder> <name>" or "activate <folder> <name>".
TEST(InstanceChild, Run) {
  std::optional<std::string> role = ChildRole();
  if (!role) GTEST_SKIP() << "only as a child process";
  std::vector<std::string> args = ChildArguments();
  // Anything but exactly two arguments ends with 99, the same code an unknown role reaches at the
  // end.
  if (args.size() != 2) EndChild(99);
  if (*role == "acquire") {
    InstanceLockResult result = AcquireInstanceLock(args[0], args[1]);
    // A lock status other than the two the tests expect exits with 98, so it can never pass for
    // either.
    EndChild(result.status == InstanceLockStatus::kAcquired        ? kAcquired
             : result.status == InstanceLockStatus::kAlreadyRunning ? kAlreadyRunning
                                                                    : 98);
  }
  if (*role == "activate") {
    ActivateResult result = ActivateRunningInstance(args[0], args[1]);
    // Likewise, 97 marks an activation status outside the two the tests expect.
    EndChild(result.status == ActivateStatus::kAcknowledged ? kAcknowledged
             : result.status == ActivateStatus::kNoListener ? kNoListener
                                                            : 97);
  }
  EndChild(99);
}

TEST(SingleInstanceWin32, OneHolderPerNameAndFolderAcrossProcesses) {
  TempFolder dir;
  TempFolder other;
  // The process id keeps this name apart from names used by other runs of the test program.
  const std::string name = "Quorvane Studio_oru " + std::to_string(::GetCurrentProcessId());
  InstanceLockResult first = AcquireInstanceLock(dir.path(), name);
  ASSERT_EQ(first.status, InstanceLockStatus::kAcquired) << first.error;

  // Even the holder's own process is refused a second lock for the same name and folder.
  EXPECT_EQ(AcquireInstanceLock(dir.path(), name).status, InstanceLockStatus::kAlreadyRunning);
  EXPECT_EQ(RunChild("InstanceChild.Run", "acquire", {dir.path(), name}), kAlreadyRunning);
  // The same folder spelled otherwise is the same instance; another name or
  // another folder is not.
  std::string spelled = dir.path() + "\\";
  // Upper-casing the path and adding a trailing separator changes only its spelling, not the
  // folder it names.
  for (char& c : spelled) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(RunChild("InstanceChild.Run", "acquire", {spelled, name}), kAlreadyRunning);
  EXPECT_EQ(RunChild("InstanceChild.Run", "acquire", {dir.path(), name + "_fork"}), kAcquired);
  EXPECT_EQ(RunChild("InstanceChild.Run", "acquire", {other.path(), name}), kAcquired);

  // Closing releases the lock, so the next child acquires it.
  first.lock->Close();
  EXPECT_EQ(RunChild("InstanceChild.Run", "acquire", {dir.path(), name}), kAcquired);
}

TEST(SingleInstanceWin32, ALaterStartActivatesTheHolder) {
  TempFolder dir;
  const std::string name = "activate " + std::to_string(::GetCurrentProcessId());
  InstanceLockResult held = AcquireInstanceLock(dir.path(), name);
  ASSERT_EQ(held.status, InstanceLockStatus::kAcquired) << held.error;
  // A held lock that has not called StartListening gives activators kNoListener.
  EXPECT_EQ(RunChild("InstanceChild.Run", "activate", {dir.path(), name}), kNoListener);

  std::atomic<int> activations{0};
  std::string error;
  ASSERT_TRUE(held.lock->StartListening([&] { ++activations; }, &error)) << error;
  // A second StartListening on the same lock fails.
  EXPECT_FALSE(held.lock->StartListening([] {}, &error));
  EXPECT_EQ(RunChild("InstanceChild.Run", "activate", {dir.path(), name}), kAcknowledged);
  EXPECT_EQ(RunChild("InstanceChild.Run", "activate", {dir.path(), name}), kAcknowledged);
  // Both children were acknowledged, and the callback ran once for each before this check.
  EXPECT_EQ(activations.load(), 2);

  held.lock->Close();
  // After Close, even an activation from this process finds no listener.
  EXPECT_EQ(ActivateRunningInstance(dir.path(), name).status, ActivateStatus::kNoListener);
}

}  // namespace
}  // namespace oru
