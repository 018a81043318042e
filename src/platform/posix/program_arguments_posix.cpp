/*
 * Copies the argc entries of argv, in order, into owned strings.
 */
#include "platform/program_arguments.h"

namespace oru {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace oru
