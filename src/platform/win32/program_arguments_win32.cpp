/*
 * Builds the arguments from the process's wide command line, split by CommandLineToArgvW and
 * converted to UTF-8; argv is used only if that split fails.
 */
#include "platform/program_arguments.h"

#include "platform/win32/wide.h"

#include <shellapi.h>

namespace oru {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* split = CommandLineToArgvW(GetCommandLineW(), &count);
  if (split == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) arguments.push_back(win32::Narrow(split[i]));
  LocalFree(split);
  return arguments;
}

}  // namespace oru
