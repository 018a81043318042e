/*
 * Runs the Win32 registry layer against the real registry. It covers the 32- and 64-bit views of
 * the machine and user hives, round trips of each value type with the sizes Windows reports, and
 * key creation, enumeration, access rights and deletion. Every test works under a per-process key
 * that TearDown removes.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include "platform/system_info.h"
#include "platform/win32/wide.h"

namespace oru {
namespace {

// A key of its own per test run, removed afterwards in both views.
class RegistryWin32Test : public ::testing::Test {
 protected:
  // The process id keeps runs in separate processes from sharing a key.
  void SetUp() override { base_ = "Software\\OruTest-" + std::to_string(::GetCurrentProcessId()); }
  void TearDown() override {
    // Both views of both hives are cleaned, since tests write the machine hive's 32-bit view and
    // the user hive through any view.
    for (RegView view : {RegView::k32Key, RegView::k64Key}) {
      for (RegHive hive : {RegHive::kLocalMachine, RegHive::kCurrentUser}) {
        RegKey software;
        if (registry_.OpenKey(hive, "Software", kKeyAllAccess, view, &software) == kErrorSuccess) {
          // substr(9) drops the leading "Software" and its backslash, so the path is relative to
          // the opened Software key; a hive or view where the key cannot be opened is skipped.
          software.DeleteTree(base_.substr(9));
        }
      }
    }
  }

  Registry registry_{"", 0};
  std::string base_;
};

TEST_F(RegistryWin32Test, ViewsOfTheMachineHive) {
  RegKey key32;
  ASSERT_EQ(registry_.CreateKey(RegHive::kLocalMachine, base_, kKeyAllAccess, RegView::k32Key, &key32),
            kErrorSuccess);
  ASSERT_EQ(key32.SetString("InstallPath", "C:\\Program Files (x86)\\Quorvane"), kErrorSuccess);

  // A 32-bit program on 64-bit Windows: its 32-bit keys live under
  // WOW6432Node of the 64-bit view, and no flag means the 32-bit view.
  const bool wow64 = GetMachineFacts().wow64;
  RegKey seen;
  const std::string node = "Software\\WOW6432Node\\" + base_.substr(9);
  EXPECT_EQ(registry_.OpenKey(RegHive::kLocalMachine, node, kKeyRead, RegView::k64Key, &seen),
            wow64 ? kErrorSuccess : kErrorFileNotFound);
  EXPECT_EQ(registry_.OpenKey(RegHive::kLocalMachine, base_, kKeyRead, RegView::k64Key, &seen),
            wow64 ? kErrorFileNotFound : kErrorSuccess);
  std::string text;
  ASSERT_EQ(registry_.OpenKey(RegHive::kLocalMachine, base_, kKeyRead, RegView::kNone, &seen), kErrorSuccess);
  EXPECT_EQ(seen.QueryString("InstallPath", kRegUnlimited, &text), kErrorSuccess);
  EXPECT_EQ(text, "C:\\Program Files (x86)\\Quorvane");

  // A subkey opened from a 32-bit key stays in that view.
  RegKey child;
  ASSERT_EQ(key32.CreateSubKey("Child", kKeyAllAccess, &child), kErrorSuccess);
  // Opened by its full path in the 32-bit view; finding it there shows that CreateSubKey kept
  // key32's view.
  EXPECT_EQ(registry_.OpenKey(RegHive::kLocalMachine, base_ + "\\Child", kKeyRead, RegView::k32Key, &seen),
            kErrorSuccess);
}

TEST_F(RegistryWin32Test, CurrentUserIsNotRedirected) {
  RegKey key;
  // Written through the 32-bit view and read back through the 64-bit view; the test expects the
  // same value through both.
  ASSERT_EQ(registry_.CreateKey(RegHive::kCurrentUser, base_, kKeyAllAccess, RegView::k32Key, &key), kErrorSuccess);
  ASSERT_EQ(key.SetDword("Channel", 7), kErrorSuccess);
  RegKey seen;
  ASSERT_EQ(registry_.OpenKey(RegHive::kCurrentUser, base_, kKeyRead, RegView::k64Key, &seen), kErrorSuccess);
  uint32_t number = 0;
  EXPECT_EQ(seen.QueryDword("Channel", &number), kErrorSuccess);
  EXPECT_EQ(number, 7u);
}

TEST_F(RegistryWin32Test, TypedValuesRoundTripWithWindowsSizes) {
  RegKey key;
  ASSERT_EQ(registry_.CreateKey(RegHive::kCurrentUser, base_, kKeyAllAccess, RegView::kNone, &key), kErrorSuccess);
  struct Case {
    const char* name;
    uint32_t type;
    std::string data;  // as stored by SetValue, read back by QueryValue
    size_t size;       // what Windows reports
  };
  // Sizes are bytes of stored UTF-16 with its terminator: "default" is 7 + 1 units, or 16 bytes,
  // and the REG_EXPAND_SZ text is 16 characters.
  const Case cases[] = {
      {"", kRegSz, "default", 16},
      {"Name", kRegSz, "Qu\xC3\xB6rvane \xE6\x97\xA5", 2 * (10 + 1)},  // 10 UTF-16 units
      {"Expand", kRegExpandSz, "%ProgramFiles%\\Q", 2 * (16 + 1)},
      {"List", kRegMultiSz, std::string("a\0bc\0\0", 6), 2 * (2 + 3 + 1)},
      {"Dword", kRegDword, std::string("\x01\x02\x03\x04", 4), 4},
      {"Big", kRegDwordBigEndian, std::string("\x00\x00\x01\x00", 4), 4},
      {"Blob", kRegBinary, std::string("\x00\xFF\x00", 3), 3},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(key.SetValue(c.name, c.type, c.data), kErrorSuccess) << c.name;
    RegValue value;
    ASSERT_EQ(key.QueryValue(c.name, kRegUnlimited, &value), kErrorSuccess) << c.name;
    EXPECT_EQ(value.type, c.type) << c.name;
    EXPECT_EQ(value.data, c.data) << c.name;
    EXPECT_EQ(value.size, c.size) << c.name;
    RegValue small;
    // One byte below the stored size must give kErrorMoreData while still reporting the full size
    // and no data.
    EXPECT_EQ(key.QueryValue(c.name, c.size - 1, &small), kErrorMoreData) << c.name;
    EXPECT_EQ(small.size, c.size) << c.name;
    EXPECT_TRUE(small.data.empty()) << c.name;
  }
  uint32_t number = 0;
  uint32_t type = 0;
  EXPECT_EQ(key.QueryDword("Big", &number, &type), kErrorSuccess);
  // The big-endian bytes 00 00 01 00 give 256.
  EXPECT_EQ(number, 256u);
  EXPECT_EQ(type, kRegDwordBigEndian);
  EXPECT_EQ(key.QueryDword("Name", &number), kErrorUnsupportedType);
  EXPECT_EQ(key.SetValue("Short", kRegDword, "ab"), kErrorSuccess);
  // A two-byte REG_DWORD is stored as given but cannot be read as a number.
  EXPECT_EQ(key.QueryDword("Short", &number), kErrorInvalidData);
  std::vector<std::string> texts;
  EXPECT_EQ(key.QueryMultiString("List", kRegUnlimited, &texts), kErrorSuccess);
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "bc"}));
  std::string text;
  // A list is not read as a string, even though its first text could be cut out at the NUL.
  EXPECT_EQ(key.QueryString("List", kRegUnlimited, &text), kErrorUnsupportedType);
  EXPECT_EQ(key.QueryString("Missing", kRegUnlimited, &text), kErrorFileNotFound);
  // Both writes are refused, so no value named Bad is created.
  EXPECT_EQ(key.SetMultiString("Bad", {"a", ""}), kErrorInvalidParameter);
  EXPECT_EQ(key.SetString("Bad", std::string("a\0b", 3)), kErrorInvalidParameter);

  std::string name;
  RegValue value;
  uint32_t values = 0;
  EXPECT_EQ(key.QueryInfo(nullptr, &values), kErrorSuccess);
  // Seven cases plus Short; the refused Bad writes add none.
  EXPECT_EQ(values, 8u);
  // Indexes start at 0, so the count itself is one past the end.
  EXPECT_EQ(key.EnumValue(values, &name), kErrorNoMoreItems);
  EXPECT_EQ(key.DeleteValue("Blob"), kErrorSuccess);
  EXPECT_EQ(key.DeleteValue("Blob"), kErrorFileNotFound);
}

TEST_F(RegistryWin32Test, KeysRightsAndDeletion) {
  RegKey key;
  ASSERT_EQ(registry_.CreateKey(RegHive::kCurrentUser, base_ + "\\A\\B", kKeyAllAccess, RegView::kNone, &key),
            kErrorSuccess);
  RegKey parent;
  bool created = true;
  // One trailing backslash is accepted. The key already exists from creating A and B below it, so
  // created turns false.
  ASSERT_EQ(registry_.CreateKey(RegHive::kCurrentUser, base_ + "\\", kKeyAllAccess, RegView::kNone, &parent, &created),
            kErrorSuccess);
  EXPECT_FALSE(created);
  std::string name;
  EXPECT_EQ(parent.EnumKey(0, &name), kErrorSuccess);
  EXPECT_EQ(name, "A");
  EXPECT_EQ(parent.EnumKey(1, &name), kErrorNoMoreItems);
  EXPECT_EQ(parent.DeleteSubKey("A"), kErrorAccessDenied) << "a key with subkeys";

  RegKey read_only;
  ASSERT_EQ(registry_.OpenKey(RegHive::kCurrentUser, base_, kKeyRead, RegView::kNone, &read_only), kErrorSuccess);
  EXPECT_EQ(read_only.SetString("x", "y"), kErrorAccessDenied);

  // A doubled backslash, a ".." part and a "." part are all refused by the path check before
  // Windows sees them.
  for (const char* bad : {"a\\\\b", "..", "a\\.\\b"}) {
    RegKey none;
    EXPECT_EQ(parent.OpenSubKey(bad, kKeyRead, &none), kErrorInvalidParameter) << bad;
  }

  EXPECT_EQ(parent.DeleteTree("A"), kErrorSuccess);
  // The handle to A and B stays open, but its key is gone.
  EXPECT_EQ(key.SetString("x", "y"), kErrorKeyDeleted) << "deleted while open";
  RegKey gone;
  EXPECT_EQ(parent.OpenSubKey("A", kKeyRead, &gone), kErrorFileNotFound);
  parent.Close();
  EXPECT_EQ(parent.SetString("x", "y"), kErrorInvalidHandle);
}

}  // namespace
}  // namespace oru
