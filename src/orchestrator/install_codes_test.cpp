/*
 * Checks the exit-code texts, categories and retry waits against tables. Each row names a code and
 * what it should give, and SCOPED_TRACE or the streamed message names the failing code.
 */
#include "orchestrator/install_codes.h"

#include <gtest/gtest.h>

namespace oru {
namespace {

TEST(InstallCodesTest, ExitCodesHaveTextsAndCategories) {
  struct Case {
    int32_t code;
    int32_t category;
    const char* text_start;
  };
  // Codes outside 0 to 8, above or below, fall into kExitOther, and both -1 and -255 read as a
  // launch failure.
  const Case cases[] = {
      {-1, kExitOther, "Installer failed to launch (process not created)."},
      {-255, kExitOther, "Installer failed to launch"},
      {0, kExitSuccess, ""},
      {1, kExitSetupError, "Setup failed to initialize."},
      {2, kExitCancelled, "The user clicked Cancel in the wizard before"},
      {3, kExitSetupError, "A fatal error occurred while preparing"},
      {4, kExitSetupError, "A fatal error occurred during the actual"},
      {5, kExitCancelled, "The user clicked Cancel during the actual"},
      {6, kExitSetupError, "The Setup process was forcefully terminated"},
      {7, kExitBlockedBySystem, "The Preparing to Install stage determined that Setup cannot proceed with installation."},
      {8, kExitBlockedBySystem, "The Preparing to Install stage determined that Setup cannot proceed with installation, and"},
      {9, kExitOther, "Unknown error code."},
      {139, kExitOther, "Unknown error code."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ExitCodeCategory(c.code), c.category);
    std::string text = ExitCodeText(c.code);
    // rfind at position 0 only matches at the start, so this is a starts-with check. An empty
    // prefix always passes, which is why code 0 is also checked for an empty text.
    EXPECT_EQ(text.rfind(c.text_start, 0), 0u) << text;
    if (c.code == 0) {
      EXPECT_TRUE(text.empty());
    }
  }
  EXPECT_EQ(ExitCodeText(-1), "Installer failed to launch (process not created).");
}

TEST(InstallCodesTest, ShellResultsAbove32AreSuccess) {
  EXPECT_EQ(ShellErrorText(33), "");
  EXPECT_EQ(ShellErrorText(42), "");
  EXPECT_EQ(ShellErrorText(0), "The operating system is out of memory or resources.");
  EXPECT_EQ(ShellErrorText(2), "The specified file was not found.");
  EXPECT_EQ(ShellErrorText(5), "Access denied.");
  EXPECT_EQ(ShellErrorText(32), "The dynamic-link library was not found.");
  // A result of 32 or below that has no text of its own, such as 1 or a negative value, reads as
  // Unknown error.
  EXPECT_EQ(ShellErrorText(1), "Unknown error");
  EXPECT_EQ(ShellErrorText(-3), "Unknown error");
}

TEST(InstallCodesTest, RetryDelayGrowsPerRetryUpToTenSeconds) {
  struct Case {
    int32_t code;
    int32_t retries;
    int64_t ms;
  };
  // Base waits seen here: 500 ms for 2, 1000 for 0, 2000 for 1. So {3, 1} gives 2 x 2000 = 4000,
  // {8, 1} gives 2 x 5000 = 10000, exactly the cap, and {2, -5} still gives one base wait.
  const Case cases[] = {
      {8, 3, 10000}, {2, 0, 500},  {0, 1, 2000}, {1, 0, 2000},  {3, 1, 4000},
      {4, 4, 10000}, {5, 2, 1500}, {7, 0, 3000}, {8, 0, 5000},  {8, 1, 10000},
      {-1, 0, 1000}, {9, 9, 10000}, {6, 0, 1000}, {2, -5, 500},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RetryDelay(c.code, c.retries).count(), c.ms) << c.code << "/" << c.retries;
  }
}

}  // namespace
}  // namespace oru
