#pragma once
// What a package installer's exit code and a failed program start mean:
// texts for the reports, a category for the window's retry decision and the
// wait before a retry. Pure functions.

#include <chrono>
#include <cstdint>
#include <string>

namespace oru {

// The exit code's text; empty for 0, a launch failure for negative codes.
std::string ExitCodeText(int32_t code);

// The text of a shell start result; empty above 32 (a success).
std::string ShellErrorText(int32_t result);

enum ExitCategory : int32_t {
  kExitSuccess = 0,
  kExitCancelled = 1,
  kExitBlockedBySystem = 2,
  kExitSetupError = 3,
  kExitOther = 4,
};
int32_t ExitCodeCategory(int32_t code);

// (retries so far + 1) x the code's base wait, at most 10 s.
std::chrono::milliseconds RetryDelay(int32_t code, int32_t retries_so_far);

}  // namespace oru
