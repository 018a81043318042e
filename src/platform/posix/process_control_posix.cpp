#include "platform/process_control.h"

// Placeholder: the Linux implementation follows.

namespace oru {

int RunExe(const std::string&, const std::vector<std::string>&, const RunExeOptions& options) {
  if (options.start_error != nullptr) *options.start_error = 38;  // ENOSYS
  return -1;
}

int StartDetached(const std::string&, const std::vector<std::string>&, const DetachedStartOptions&, int* error) {
  if (error != nullptr) *error = 38;
  return -1;
}

std::vector<ProcessInfo> ListProcesses() { return {}; }

bool GetRunningProcesses(const std::string&, std::vector<int>* pids) {
  pids->clear();
  return false;
}

void TerminateAllRunningProcesses(const std::vector<int>&, Clock&) {}

bool RunAndCapture(const std::string&, const std::vector<std::string>&, std::string* output, int* exit_code, Clock&) {
  output->clear();
  if (exit_code != nullptr) *exit_code = -1;
  return false;
}

std::string JoinCommandLine(const std::vector<std::string>&) { return {}; }

bool CreateDesktopShortcut(const std::string&, const std::string&) { return false; }

bool RemoveSelfDesktopShortcut() { return true; }

std::string DesktopShortcutFileName(const std::string& file_name) { return file_name + ".desktop"; }

}  // namespace oru
