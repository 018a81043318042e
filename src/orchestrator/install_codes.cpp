/*
 * Turns installer exit codes and shell start results into readable text. It also sorts exit codes
 * into categories and chooses how long to wait before a retry. Negative exit codes mean no process
 * was created. Shell results above 32 mean success and give empty text.
 */
#include "orchestrator/install_codes.h"

#include <algorithm>

namespace oru {

std::string ExitCodeText(int32_t code) {
  // Negative codes are checked before the switch, so any negative value gets this text.
  if (code < 0) return "Installer failed to launch (process not created).";
  switch (code) {
    case 0:
      // Empty text means no error.
      return std::string();
    case 1:
      return "Setup failed to initialize.";
    case 2:
      return "The user clicked Cancel in the wizard before the actual installation started, or chose \"No\" on "
             "the opening \"This will install...\" message box.";
    case 3:
      return "A fatal error occurred while preparing to move to the next installation phase.";
    case 4:
      return "A fatal error occurred during the actual installation process.";
    case 5:
      return "The user clicked Cancel during the actual installation process, or chose Abort at an "
             "Abort-Retry-Ignore box.";
    case 6:
      return "The Setup process was forcefully terminated by the debugger.";
    case 7:
      return "The Preparing to Install stage determined that Setup cannot proceed with installation.";
    case 8:
      return "The Preparing to Install stage determined that Setup cannot proceed with installation, and that "
             "the system needs to be restarted in order to correct the problem.";
    default:
      return "Unknown error code.";
  }
}

std::string ShellErrorText(int32_t result) {
  // Success values give empty text. Codes 1 and 4 to 25 that are not listed give "Unknown error".
  if (result > 32) return std::string();
  switch (result) {
    case 0:
      return "The operating system is out of memory or resources.";
    case 2:
      return "The specified file was not found.";
    case 3:
      return "The specified path was not found.";
    case 5:
      return "Access denied.";
    case 8:
      return "There was not enough memory to complete the operation.";
    case 26:
      return "A sharing violation occurred.";
    case 27:
      return "File association information is incomplete or invalid.";
    case 28:
      return "The DDE transaction could not be completed because the request timed out.";
    case 29:
      return "The DDE transaction failed.";
    case 30:
      return "The DDE transaction could not be completed because other DDE transactions were being processed.";
    case 31:
      return "There is no application associated with the given file name extension.";
    case 32:
      return "The dynamic-link library was not found.";
    default:
      return "Unknown error";
  }
}

// Codes 2 and 5 are cancellations, 7 and 8 are blocked by the system, and 1, 3, 4 and 6 are setup
// errors. Anything else, negatives included, is kOtherExit.
int32_t ExitCodeCategory(int32_t code) {
  switch (code) {
    case 0:
      return kExitSuccess;
    case 2:
    case 5:
      return kExitCancelled;
    case 7:
    case 8:
      return kExitBlockedBySystem;
    case 1:
    case 3:
    case 4:
    case 6:
      return kExitSetupError;
    default:
      return kExitOther;
  }
}

// The base delay depends on the code and grows linearly with the number of retries, capped at 10
// s. Example: code 1 after 2 retries gives 3 × 2000 = 6000 ms. Code 8 after 2 retries gives 15000,
// which is capped to 10000.
std::chrono::milliseconds RetryDelay(int32_t code, int32_t retries_so_far) {
  int64_t base = 1000;
  switch (code) {
    case 1:
    case 3:
    case 4:
      base = 2000;
      break;
    case 2:
    case 5:
      base = 500;
      break;
    case 7:
      base = 3000;
      break;
    case 8:
      base = 5000;
      break;
    default:
      break;
  }
  // A negative retry count is treated as 0, so the first delay is the base delay.
  int64_t factor = std::max<int64_t>(0, static_cast<int64_t>(retries_so_far)) + 1;
  return std::chrono::milliseconds(std::min<int64_t>(factor * base, 10000));
}

}  // namespace oru
