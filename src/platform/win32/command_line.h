#pragma once
// Windows passes a program one command line, which the C runtime of the
// program splits again (CommandLineToArgvW's rules). These build lines that
// split back into exactly the arguments given. Only win32/*.cpp include it.

#include <string>
#include <vector>

namespace oru::win32 {

// Appends one argument as the C runtime reads it back: quoted when it holds
// a blank, a tab, a quote or is empty; backslashes doubled only where a
// quote follows them.
void AppendQuotedArgument(std::wstring& line, const std::wstring& argument);

// The quoted program path followed by the arguments. argv[0] is never
// parsed for escapes, so the program is quoted only (a path holds no quote).
std::wstring BuildCommandLine(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace oru::win32
