#pragma once
// The program's own command line as UTF-8 arguments, the program first.

#include <string>
#include <vector>

namespace oru {

// On Linux the shell has split the line already: `argv` as it is. On
// Windows `argv` is in the ANSI code page and loses characters, so the line
// is read again as UTF-16 and split with the shell's rules.
std::vector<std::string> ProgramArguments(int argc, char** argv);

}  // namespace oru
