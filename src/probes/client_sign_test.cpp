/*
 * Tests how the client sign is found and made. A stored sign is read from the per-user service-kit
 * key, then the machine service-kit key, then the machine HLM key. When none holds one,
 * GetClientSign makes a sign from the random source, writes it to both machine keys and keeps it
 * for the rest of the process. Every test runs on the fixture's sandbox registry and is skipped
 * when that is missing, and ForgetStoredSigns clears it between cases. Swapping the random source
 * lets tests check exact output, failing sources and racing first calls.
 */
#include "probes/platform_facts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "probes/probes_test_fixture.h"
#include "support/log_capture.h"
#include "support/scoped_temp_dir.h"

namespace oru {
namespace {

using testing::LogCapture;
using testing::ProbesTest;

constexpr char kBrand[] = "Quorvane";
constexpr char kKitKey[] = "Software\\Quorvane\\Quorvane Service Kit\\";
constexpr char kHlmKey[] = "Software\\Quorvane\\HLM\\";
constexpr char kSignValue[] = "ClientSign";
// The three stored signs differ from each other, so each case's result names the key it came from.
const std::string kUserSign = "{aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaaG}";
const std::string kKitSign = "{bbbbbbbb-bbbb-4bbb-9bbb-bbbbbbbbbbbbG}";
const std::string kHlmSign = "{cccccccc-cccc-4ccc-accc-ccccccccccccG}";
const std::string kZeroStateSign = "{00000000-0000-4000-8000-000000000000G}";

// Checks the fixed form "{xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxxG}".
::testing::AssertionResult IsSignForm(const std::string& sign) {
  // 39 characters: '{', then 36 of hex digits and dashes at positions 1 to 36, then "G}" at 37 and
  // 38.
  if (sign.size() != 39 || sign.front() != '{' || sign.substr(37) != "G}")
    return ::testing::AssertionFailure() << "frame of " << sign;
  for (size_t i = 1; i < 37; ++i) {
    const char c = sign[i];
    // Dashes at 9, 14, 19 and 24 split the 36 characters into groups of 8, 4, 4, 4 and 12.
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    // std::strchr also finds the terminating null of its set, so a '\0' in the sign would pass as
    // a digit without the explicit test.
    if (dash ? c != '-' : std::strchr("0123456789abcdef", c) == nullptr || c == '\0')
      return ::testing::AssertionFailure() << "character " << i << " of " << sign;
  }
  // Position 15 opens the third group and position 20 the fourth; they hold the version and
  // variant digits.
  if (sign[15] != '4') return ::testing::AssertionFailure() << "version digit of " << sign;
  if (std::strchr("89ab", sign[20]) == nullptr) return ::testing::AssertionFailure() << "variant digit of " << sign;
  return ::testing::AssertionSuccess();
}

class ClientSignTest : public ProbesTest {
 protected:
  void SetUp() override {
    // A non-empty `why` names what is missing, and the test is skipped rather than failed.
    if (std::string why = SandboxRegistryMissing(); !why.empty()) GTEST_SKIP() << why;
  }

  // Under WOW64 the machine keys are read in the 32-bit view, the view the code under test writes
  // them in; otherwise the default view is used.
  RegView MachineView() const { return GetMachineFacts().wow64 ? RegView::k32Key : RegView::kNone; }

  std::string MachineValue(const char* key) const {
    // ReadText gives "<absent>" for a value that does not exist, and the checks below rely on
    // that.
    return ReadText(RegHive::kLocalMachine, key, MachineView(), kSignValue);
  }

  // Deletes the whole sandbox registry folder, user and machine values alike, so the next case
  // starts with no stored sign.
  void ForgetStoredSigns() { std::filesystem::remove_all(ProcessLocations().registry_dir); }
};

TEST_F(ClientSignTest, StoredSignIsReadInSourceOrderWithoutWritingAnything) {
  struct Case {
    const char* name;
    std::optional<std::string> user_kit;
    std::optional<std::string> machine_kit;
    std::optional<std::string> machine_hlm;
    std::string expected;
  };
  // 49 characters are the most a stored sign may have. One more and the value reads as missing,
  // and the search moves on.
  const std::string fits(49, 'x');
  const std::string too_long(50, 'x');
  const Case cases[] = {
      {"user key only", kUserSign, {}, {}, kUserSign},
      {"machine service-kit key only", {}, kKitSign, {}, kKitSign},
      {"HLM key only", {}, {}, kHlmSign, kHlmSign},
      {"user key first", kUserSign, kKitSign, kHlmSign, kUserSign},
      {"service-kit before HLM", {}, kKitSign, kHlmSign, kKitSign},
      // An empty text would stop the search and make every call generate anew.
      {"empty user value hides nothing", std::string(), kKitSign, {}, kKitSign},
      {"49 characters fit the buffer", fits, kKitSign, {}, fits},
      {"50 characters read as absent", too_long, {}, kHlmSign, kHlmSign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetStoredSigns();
    if (c.user_kit) SetText(RegHive::kCurrentUser, kKitKey, RegView::kNone, kSignValue, *c.user_kit);
    if (c.machine_kit) SetText(RegHive::kLocalMachine, kKitKey, MachineView(), kSignValue, *c.machine_kit);
    if (c.machine_hlm) SetText(RegHive::kLocalMachine, kHlmKey, MachineView(), kSignValue, *c.machine_hlm);

    EXPECT_EQ(ReadClientSign(kBrand), c.expected);
    // Read and Get agree whenever a sign is already stored, and the two checks below show that Get
    // then writes nothing.
    EXPECT_EQ(GetClientSign(kBrand), c.expected);
    EXPECT_EQ(MachineValue(kKitKey), c.machine_kit.value_or("<absent>")) << "nothing written";
    EXPECT_EQ(MachineValue(kHlmKey), c.machine_hlm.value_or("<absent>")) << "nothing written";
  }
}

TEST_F(ClientSignTest, MachineKeysAreReadInTheInstallersView) {
  // Under WOW64 the installer sees the 32-bit view only.
  SetText(RegHive::kLocalMachine, kHlmKey, RegView::k64Key, kSignValue, kHlmSign);
  EXPECT_EQ(ReadClientSign(kBrand), "");
  // kKitSign serves here only as a second value, to show that the 32-bit view is the one read.
  SetText(RegHive::kLocalMachine, kHlmKey, RegView::k32Key, kSignValue, kKitSign);
  EXPECT_EQ(ReadClientSign(kBrand), kKitSign);

  // A 32-bit Windows (not to be had here) has one view for both.
  ForgetStoredSigns();
  // Makes the fixture report an x86 machine without WOW64, so the machine view becomes the default
  // one.
  UseMachine(CpuArchitecture::kX86, false);
  SetText(RegHive::kLocalMachine, kHlmKey, RegView::kNone, kSignValue, kHlmSign);
  EXPECT_EQ(ReadClientSign(kBrand), kHlmSign);
}

TEST_F(ClientSignTest, NewSignIsStoredInBothMachineKeysAndKept) {
  // Nothing is stored, so this call makes a new sign.
  const std::string sign = GetClientSign(kBrand);
  EXPECT_TRUE(IsSignForm(sign));
  EXPECT_EQ(MachineValue(kKitKey), sign);
  EXPECT_EQ(MachineValue(kHlmKey), sign);
  EXPECT_EQ(ReadText(RegHive::kCurrentUser, kKitKey, RegView::kNone, kSignValue), "<absent>")
      << "the user's key is read, never written";
  EXPECT_EQ(ReadText(RegHive::kLocalMachine, kHlmKey, RegView::k64Key, kSignValue), "<absent>")
      << "written in the 32-bit view under WOW64";
  // Later calls return the stored sign instead of making another.
  EXPECT_EQ(GetClientSign(kBrand), sign);
  EXPECT_EQ(ReadClientSign(kBrand), sign);
}

TEST_F(ClientSignTest, EveryGeneratedSignHasTheFixedFormAndIsNew) {
  std::set<std::string> seen;
  for (int i = 0; i < 32; ++i) {
    // Clearing before each call forces a new sign every round, and all 32 draws must differ.
    ForgetStoredSigns();
    const std::string sign = GetClientSign(kBrand);
    EXPECT_TRUE(IsSignForm(sign));
    EXPECT_TRUE(seen.insert(sign).second) << "repeated " << sign;
  }
}

template <unsigned char kFirst, unsigned char kStep>
bool CountingBytes(void* buffer, size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(kFirst + kStep * i);
  return true;
}

TEST_F(ClientSignTest, SignSpellsTheGeneratorsFirstTwoOutputs) {
  // Expected values worked out apart from this code: xorshift128+ seeded
  // with the 16 bytes (first word = bytes 0..7, least significant first),
  // two outputs written least significant byte first, nibbles low half first.
  struct Case {
    bool (*source)(void*, size_t);
    const char* sign;
  };
  const Case cases[] = {
      {&CountingBytes<0x00, 1>, "{8818b541-d25e-4f79-9e02-55657bc4db91G}"},
      {&CountingBytes<0xFF, 0>, "{fdfff700-0000-4008-bfdf-f380000000c7G}"},
  };
  for (const Case& c : cases) {
    ForgetStoredSigns();
    // Replaces where GetClientSign takes its seed bytes, so the sign is fixed by the source.
    SetRandomSourceForTesting(c.source);
    EXPECT_EQ(GetClientSign(kBrand), c.sign);
  }
}

// Reports failure without filling the buffer.
bool FailingSource(void*, size_t) { return false; }
// Reports success but gives only zero bytes.
bool ZeroSource(void* buffer, size_t size) {
  std::memset(buffer, 0, size);
  return true;
}

TEST_F(ClientSignTest, WithoutARandomSourceSignsAreStillDistinct) {
  for (auto* source : {&FailingSource, &ZeroSource}) {
    SetRandomSourceForTesting(source);
    // A fresh capture for each source, so the count below covers only the two calls made with that
    // source.
    LogCapture log;
    ForgetStoredSigns();
    const std::string first = GetClientSign(kBrand);
    ForgetStoredSigns();
    const std::string second = GetClientSign(kBrand);
    EXPECT_TRUE(IsSignForm(first));
    EXPECT_NE(first, kZeroStateSign) << "an unseeded generator gives every machine this sign";
    EXPECT_NE(first, second);
    // One warning per call: a failing source and a zero-filled one both count as unavailable.
    EXPECT_EQ(log.Count("[WARN] GetClientSign, random source unavailable"), 2) << log.All();
  }
}

TEST_F(ClientSignTest, ConcurrentFirstCallsAgreeOnOneSign) {
  // Ten rounds, each starting with nothing stored, give the race more chances to show.
  for (int round = 0; round < 10; ++round) {
    ForgetStoredSigns();
    std::vector<std::string> signs(8);
    // The latch holds all eight threads until each has arrived, so their first calls overlap as
    // closely as the test can arrange.
    std::latch start(static_cast<std::ptrdiff_t>(signs.size()));
    std::vector<std::thread> threads;
    for (std::string& sign : signs) {
      threads.emplace_back([&sign, &start] {
        start.arrive_and_wait();
        sign = GetClientSign(kBrand);
      });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(IsSignForm(signs[0]));
    // Every thread must get the one sign that was stored, not each a sign of its own.
    for (const std::string& sign : signs) ASSERT_EQ(sign, signs[0]) << "round " << round;
    EXPECT_EQ(MachineValue(kHlmKey), signs[0]);
  }
}

TEST_F(ClientSignTest, SignThatCannotBeStoredStaysTheSameForTheProcess) {
  // A plain file where the sandbox registry's parent folder should be makes every registry write
  // fail.
  testing::WriteFileForTesting(dir_.Child("not-a-folder"), "x");
  ChangeLocations([&](Locations& l) { l.registry_dir = dir_.Child("not-a-folder/registry/"); });
  const std::string sign = GetClientSign("Unstorable");
  EXPECT_TRUE(IsSignForm(sign));
  // Nothing could be stored, so a read finds no sign.
  EXPECT_EQ(ReadClientSign("Unstorable"), "");
  // Even so, the process keeps the sign it made and returns it again rather than making a new one.
  EXPECT_EQ(GetClientSign("Unstorable"), sign) << "one identity for every request of the run";
}

}  // namespace
}  // namespace oru
