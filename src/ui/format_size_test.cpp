/*
 * Checks FormatSize at each unit boundary and at the largest uint64_t, and checks FillTextArgs
 * substituting those texts into a language string.
 */
#include "ui/format_size.h"

#include <gtest/gtest.h>

#include "ui/dialog_common.h"

namespace oru::ui {
namespace {

TEST(FormatSizeTest, BinaryUnitsWithTwoDecimals) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1048575, "1024.00 KB"},  // rounds up without moving to the next unit
      {1048576, "1.00 MB"},
      {1073741824, "1.00 GB"},
      {6442450944, "6.00 GB"},
      {18446744073709551615ull, "17179869184.00 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatSize(c.bytes), c.text) << c.bytes;
}

TEST(FillTextArgsTest, FillsPercentSInTurnAndLeavesOtherFormatsAlone) {
  EXPECT_EQ(FillTextArgs("Disk Space required: %s, available: %s", {FormatSize(6442450944), FormatSize(1073741824)}),
            "Disk Space required: 6.00 GB, available: 1.00 GB");
  // "%%" becomes a single "%", "%d" is left as it stands, and a "%s" with no argument left becomes
  // empty.
  EXPECT_EQ(FillTextArgs("100%% %d %s %s", {"a"}), "100% %d a ");
  // A lone trailing "%" is kept as it is.
  EXPECT_EQ(FillTextArgs("tail %", {}), "tail %");
}

}  // namespace
}  // namespace oru::ui
